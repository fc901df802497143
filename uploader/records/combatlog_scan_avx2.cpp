// The scanner's build for processors with AVX2, BMI, POPCNT and PCLMUL; the
// build gives this file alone those instructions, and the scanner chooses
// it at run time. Nothing but the scanner's loops is here, so that no
// shared code is built with instructions that other processors lack.
#include "records/combatlog_scan_state.h"
#if defined(__AVX2__)
#include <immintrin.h>

namespace vellik::scan {

namespace {
#include "records/combatlog_scan_blocks.h"
}  // namespace

extern const Scanner avx2Build{scanBlocks, findGapBlocks, findFeedBlocks};

}  // namespace vellik::scan
#endif
