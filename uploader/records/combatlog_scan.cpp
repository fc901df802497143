// The scanner's baseline build, and the choice of the build to run.
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records/combatlog_scan.h"

namespace vellik::scan {

namespace {
#include "records/combatlog_scan_blocks.h"
}  // namespace

void scanBlocksPlain(ScanState& state, size_t want) { scanBlocks(state, want); }

std::vector<Scanner> scanners() {
    std::vector<Scanner> out;
#if defined(VELLIK_SCAN_AVX2)
    __builtin_cpu_init();
    const bool bits =
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
    // The check for AVX-512 includes the system's support for its registers.
    if (bits && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi2")) {
        out.push_back(scanBlocksAvx512);
    }
    if (bits && __builtin_cpu_supports("avx2")) out.push_back(scanBlocksAvx2);
#endif
    out.push_back(scanBlocksPlain);
    return out;
}

Scanner activeScanner = scanners().front();

}  // namespace vellik::scan
