// Finding the fields of a combat-log line quickly: the separators of 64
// bytes at a time become one bit mask, quoting included, and a field is cut
// out only when a rule asks for it. Used by the file reader; logFields is
// the plain byte-by-byte statement of the same splitting.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/combatlog_scan_state.h"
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

// The builds of the scanner that this processor runs, the fastest first.
std::vector<Scanner> scanners();

// The build that lines are scanned with: the fastest, unless a test chose
// another.
extern Scanner activeScanner;

// The fields of one line, found as far as they are asked for: the ends of
// the first keptFields, and whether there are more. The line may be handed
// over before its end is known: the first line feed ends it, and
// complete() tells whether there is one.
struct Line {
    ScanState state;
    size_t feed = 0;  // where the line feed is, once the line is complete
    // ends[i]: the separator after field i. A block's separators are all
    // written at once, hence the room behind the kept ones. Lines lie in a
    // buffer of less than 4 GiB.
    std::array<uint32_t, keptFields + 64> ends{};
    // Fields that lost quote characters in their middle, each in its own
    // text: one cut out later never moves one cut out before.
    std::array<std::string, keptFields> bare;
    bool settled = false;  // the end is known and the carriage returns before it dropped

    // Starts on the avail bytes at text, which must be followed by padding
    // readable bytes. With ended, they are the whole line; else it ends at
    // the first line feed.
    void start(const char* text, size_t avail, bool ended = false) {
        state = ScanState{text, avail, ended, 0, ends.data(), 0, 0, 0, 0, 0};
        settled = ended;
        feed = avail;
    }

    // Scans on, a block at a time, until want separators are known or the
    // line ends.
    void scanTo(size_t want) {
        activeScanner.scan(state, want);
        if (state.ended && !settled) settle();
    }

    // Whether the line has ended within the bytes handed over; finds its
    // line feed where the scan has not come to it.
    bool complete() {
        if (!state.ended) {
            const size_t at = activeScanner.feed(state.text, std::min(state.next, state.size), state.size);
            if (at == state.size) return false;
            state.size = at;
            state.ended = true;
        }
        if (!settled) settle();
        return true;
    }

    // The end is known: the line feed's place is kept, and the line is
    // without the carriage returns before it.
    void settle() {
        feed = state.size;
        while (state.size > 0 && state.text[state.size - 1] == '\r') --state.size;
        settled = true;
    }

    // The number of fields, counted up to one past keptFields.
    size_t count() {
        scanTo(keptFields);
        return std::min(state.found, keptFields) + 1;
    }

    // The number of fields as far as it matters to a rule that looks at
    // no field past want and asks no more than whether there are that
    // many: counted up to want + 1 at least, and none of the fields from
    // skipFrom to skipTo can be cut out.
    size_t countTo(size_t want, size_t skipFrom, size_t skipTo) {
        state.skipFrom = skipFrom;
        state.skipTo = skipTo;
        scanTo(want);
        state.skipFrom = state.skipTo = 0;
        return std::min(state.found, keptFields) + 1;
    }

    // Field i (below keptFields) without its quote characters. Its end must
    // be known: i below found, or the line scanned to its end.
    [[gnu::always_inline]] std::string_view field(size_t i) {
        const size_t from = i == 0 ? 0 : ends[i - 1] + 1;
        const size_t to = i < state.found ? ends[i] : state.size;
        std::string_view raw(state.text + from, to - from);
        if ((state.quotedFields >> i & 1) == 0) [[likely]] return raw;
        return unquoted(i, raw, from, to);
    }

    std::string_view unquoted(size_t i, std::string_view raw, size_t from, size_t to) {
        // The usual quoted field: "text".
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && !quoted(from + 1, to - 1)) {
            return raw.substr(1, raw.size() - 2);
        }
        std::string& out = bare[i];
        out.clear();
        for (char c : raw) {
            if (c != '"') out.push_back(c);
        }
        return out;
    }

    // Whether bytes [from, to) hold a double quote; fields are short, and
    // the padding lets the last step look past the line's end.
    bool quoted(size_t from, size_t to) const {
        for (; from < to; from += 16) {
            uint32_t bits = quoteBits16(state.text + from);
            if (to - from < 16) bits &= (uint32_t{1} << (to - from)) - 1;
            if (bits != 0) return true;
        }
        return false;
    }
};

}  // namespace vellik::scan
