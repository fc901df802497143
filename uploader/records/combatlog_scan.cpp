// The scanner's baseline build, and the choice of the build to run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records/combatlog_scan.h"

namespace vellik::scan {

namespace {
#include "records/combatlog_scan_blocks.h"
}  // namespace

#if defined(VELLIK_SCAN_AVX2)
// The other builds, each in its own file.
extern const Scanner avx2Build;
extern const Scanner avx512Build;
#endif

namespace {

void scanBlocksPlain(ScanState& state, size_t want) { scanBlocks(state, want); }

// The time stamp's end: see Scanner::gap. The time stamp before the
// spaces is short: one or two steps of sixteen bytes.
size_t findGapPlain(const char* p, size_t avail, size_t* feed) {
    *feed = SIZE_MAX;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' '), lineFeed = _mm_set1_epi8('\n');
    for (; i + 17 <= avail; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const unsigned pairs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space))) &
                               static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, space)));
        const unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lineFeed)));
        if ((pairs | feeds) == 0) continue;
        const unsigned gap = pairs != 0 ? static_cast<unsigned>(__builtin_ctz(pairs)) : 32;
        const unsigned end = feeds != 0 ? static_cast<unsigned>(__builtin_ctz(feeds)) : 32;
        if (gap < end) return i + gap;
        *feed = i + end;
        return SIZE_MAX;
    }
#endif
    for (; i < avail; ++i) {
        if (p[i] == '\n') {
            *feed = i;
            return SIZE_MAX;
        }
        if (p[i] == ' ' && i + 1 < avail && p[i + 1] == ' ') return i;
    }
    return SIZE_MAX;
}

size_t findFeedPlain(const char* text, size_t from, size_t size) {
    auto at = static_cast<const char*>(std::memchr(text + from, '\n', size - from));
    return at == nullptr ? size : static_cast<size_t>(at - text);
}

}  // namespace

std::vector<Scanner> scanners() {
    std::vector<Scanner> out;
#if defined(VELLIK_SCAN_AVX2)
    __builtin_cpu_init();
    const bool bits =
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
    // The check for AVX-512 includes the system's support for its registers.
    if (bits && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2")) {
        out.push_back(avx512Build);
    }
    if (bits && __builtin_cpu_supports("avx2")) out.push_back(avx2Build);
#endif
    out.push_back({scanBlocksPlain, findGapPlain, findFeedPlain});
    return out;
}

Scanner activeScanner = scanners().front();

}  // namespace vellik::scan
