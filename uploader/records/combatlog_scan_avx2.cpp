// The scanner's build for processors with AVX2, BMI and POPCNT; the build
// gives this file alone those instructions, and the scanner chooses it at
// run time. Nothing but the scanning loop is here, so that no shared code
// is built with instructions that other processors lack.
#include <cstddef>
#include <cstdint>
#if defined(__AVX2__)
#include <immintrin.h>

namespace vellik::scan {

namespace {
#include "records/combatlog_scan_blocks.h"
}  // namespace

void scanBlocksAvx2(const char* text, size_t size, size_t* ends, size_t want, size_t* found, size_t* next,
                    uint64_t* inside) {
    scanBlocks(text, size, ends, want, found, next, inside);
}

}  // namespace vellik::scan
#endif
