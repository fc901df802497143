// The scanner's build for processors with AVX-512 (foundation, byte and
// second byte-manipulation instructions), BMI, BMI2, POPCNT and PCLMUL: a
// block's masks come from one comparison each, and its separators are
// packed by the processor. As with the AVX2 build, only this file is built
// with those instructions.
#include "records/combatlog_scan_state.h"
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VBMI2__) && defined(__BMI2__)
#include <immintrin.h>

// GCC 12 takes the deliberately undefined fill inside some AVX-512
// intrinsics for an uninitialized variable (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vellik::scan {

namespace {
#include "records/combatlog_scan_blocks.h"
}  // namespace

extern const Scanner avx512Build{scanBlocks, findGapBlocks, findFeedBlocks};

}  // namespace vellik::scan
#endif
