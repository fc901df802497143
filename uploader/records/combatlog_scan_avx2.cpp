// The scanner's build for processors with AVX2, BMI, POPCNT and PCLMUL; the
// build gives this file alone those instructions, and the scanner chooses it at
// run time. Nothing but the scanning loop is here, so that no shared code
// is built with instructions that other processors lack.
#include "records/combatlog_scan_state.h"
#if defined(__AVX2__)
#include <immintrin.h>

namespace vellik::scan {

namespace {
#include "records/combatlog_scan_blocks.h"
}  // namespace

void scanBlocksAvx2(ScanState& state, size_t want) { scanBlocks(state, want); }
size_t findGapAvx2(const char* p, size_t avail, size_t* feed) { return findGapBlocks(p, avail, feed); }
size_t findFeedAvx2(const char* text, size_t from, size_t size) { return findFeedBlocks(text, from, size); }

}  // namespace vellik::scan
#endif
