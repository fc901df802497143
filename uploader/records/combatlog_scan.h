// Finding the fields of a combat-log line quickly: the separators of 64
// bytes at a time become one bit mask, quoting included, and a field is cut
// out only when a rule asks for it. Used by the file reader; logFields is
// the plain byte-by-byte statement of the same splitting.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellik::scan {

// The event name and the arguments up to the end of the longest advanced
// block (3 + 8 + 19), with room to spare; later fields are only counted.
inline constexpr size_t keptFields = 32;

// Bytes past the end of a line that the scanner may load (and ignore):
// whoever hands it text keeps that much readable memory behind it.
inline constexpr size_t padding = 64;

// Bit i of each mask: byte i of the 64 at p is a comma, a double quote.
[[gnu::always_inline]] inline void blockMasks(const char* p, uint64_t& commas, uint64_t& quotes) {
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"');
    uint64_t c = 0, q = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        c |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << (16 * k);
        q |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << (16 * k);
    }
    commas = c;
    quotes = q;
#else
    uint64_t c = 0, q = 0;
    for (int i = 0; i < 64; ++i) {
        c |= static_cast<uint64_t>(p[i] == ',') << i;
        q |= static_cast<uint64_t>(p[i] == '"') << i;
    }
    commas = c;
    quotes = q;
#endif
}

// Bit i: byte i of the 16 at p is a double quote.
[[gnu::always_inline]] inline uint32_t quoteBits16(const char* p) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
#else
    uint32_t q = 0;
    for (int i = 0; i < 16; ++i) q |= static_cast<uint32_t>(p[i] == '"') << i;
    return q;
#endif
}

// The position of the lowest bit set; 63 when none is (the caller then
// ignores it), which spares the test for zero.
[[gnu::always_inline]] inline size_t lowestBit(uint64_t x) {
    return static_cast<size_t>(__builtin_ctzll(x | (uint64_t{1} << 63)));
}

// The number of bits set, without relying on a population-count
// instruction that the baseline instruction set lacks.
[[gnu::always_inline]] inline size_t bitCount(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
}

// Bit i: an odd number of bits 0..i of x are set, i.e. byte i lies after
// an opening quote and before its closing one (the opening quote counts).
[[gnu::always_inline]] inline uint64_t prefixXor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The fields of one line, found as far as they are asked for: the ends of
// the first keptFields, and whether there are more.
struct Line {
    const char* text = nullptr;
    size_t size = 0;
    size_t found = 0;  // separators found so far; may run past keptFields
    // ends[i]: the separator after field i. A block's separators are all
    // written at once, eight at a time, hence the room behind the kept ones.
    std::array<size_t, keptFields + 64> ends{};
    size_t next = 0;       // start of the next block to scan
    uint64_t inside = 0;   // all ones when the next block starts inside quotes
    std::string scratch;   // fields that lost quote characters in their middle
    bool scratchReady = false;

    // Starts on text, which must be followed by padding readable bytes.
    void start(std::string_view line) {
        text = line.data();
        size = line.size();
        found = 0;
        next = 0;
        inside = 0;
        scratchReady = false;
    }

    // Scans on, a block at a time, until want separators are known or the
    // text ends.
    void scanTo(size_t want) {
        // In locals: the stores into ends would otherwise make the compiler
        // reload every member after each of them.
        size_t n = found, at = next;
        uint64_t in = inside;
        const size_t length = size;
        while (n < want && at < length) {
            uint64_t commas, quoteBits;
            blockMasks(text + at, commas, quoteBits);
            if (length - at < 64) {
                const uint64_t valid = (uint64_t{1} << (length - at)) - 1;
                commas &= valid;
                quoteBits &= valid;
            }
            if ((quoteBits | in) != 0) {
                const uint64_t quoted = prefixXor(quoteBits) ^ in;
                commas &= ~quoted;
                in = static_cast<uint64_t>(static_cast<int64_t>(quoted) >> 63);
            }
            // Twelve without a test per separator: a block of a line
            // rarely holds more, and an unforeseen branch per block costs
            // more than the extra stores.
            const size_t here = bitCount(commas);
            size_t* out = ends.data() + n;
#pragma GCC unroll 12
            for (size_t k = 0; k < 12; ++k) {
                out[k] = at + lowestBit(commas);
                commas &= commas - 1;
            }
            if (here > 12) [[unlikely]] {
                for (size_t k = 12; k < here; ++k) {
                    out[k] = at + lowestBit(commas);
                    commas &= commas - 1;
                }
            }
            n += here;
            at += 64;
        }
        found = n;
        next = at;
        inside = in;
    }

    // The number of fields, counted up to one past keptFields.
    size_t count() {
        scanTo(keptFields);
        return std::min(found, keptFields) + 1;
    }

    // Field i without its quote characters. Its end must be known: i below
    // found, or the whole text scanned (i below count() and keptFields).
    [[gnu::always_inline]] std::string_view field(size_t i) {
        const size_t from = i == 0 ? 0 : ends[i - 1] + 1;
        const size_t to = i < found ? ends[i] : size;
        std::string_view raw(text + from, to - from);
        if (!quoted(from, to)) [[likely]] return raw;
        return unquoted(raw, from, to);
    }

    std::string_view unquoted(std::string_view raw, size_t from, size_t to) {
        // The usual quoted field: "text".
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && !quoted(from + 1, to - 1)) {
            return raw.substr(1, raw.size() - 2);
        }
        if (!scratchReady) {
            // Every field cut out of this line fits, so views stay valid.
            scratch.clear();
            if (scratch.capacity() < size) scratch.reserve(size);
            scratchReady = true;
        }
        const size_t at = scratch.size();
        for (char c : raw) {
            if (c != '"') scratch.push_back(c);
        }
        return std::string_view(scratch.data() + at, scratch.size() - at);
    }

    // Whether bytes [from, to) hold a double quote; fields are short, and
    // the padding lets the last step look past the line's end.
    bool quoted(size_t from, size_t to) const {
        for (; from < to; from += 16) {
            uint32_t bits = quoteBits16(text + from);
            if (to - from < 16) bits &= (uint32_t{1} << (to - from)) - 1;
            if (bits != 0) return true;
        }
        return false;
    }
};

}  // namespace vellik::scan
