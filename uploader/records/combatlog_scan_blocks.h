// The scanner's inner loops, built once for the baseline processor and once
// each for processors with AVX2 and with AVX-512 (and their bit
// instructions): each build includes this file inside its own unnamed
// namespace, after combatlog_scan_state.h and the vector intrinsics it may
// use, so that no build's code can stand in for another's.

// Bit i of each mask: byte i of the 64 at p is a comma, a double quote, a
// line feed.
[[gnu::always_inline]] inline void blockMasks(const char* p, uint64_t& commas, uint64_t& quotes, uint64_t& feeds) {
#if defined(__AVX512BW__)
    const __m512i v = _mm512_loadu_si512(p);
    commas = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(','));
    quotes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    feeds = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
#elif defined(__AVX2__)
    const __m256i comma = _mm256_set1_epi8(','), quote = _mm256_set1_epi8('"'), feed = _mm256_set1_epi8('\n');
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    auto bits = [](__m256i v) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v))); };
    commas = bits(_mm256_cmpeq_epi8(lo, comma)) | bits(_mm256_cmpeq_epi8(hi, comma)) << 32;
    quotes = bits(_mm256_cmpeq_epi8(lo, quote)) | bits(_mm256_cmpeq_epi8(hi, quote)) << 32;
    feeds = bits(_mm256_cmpeq_epi8(lo, feed)) | bits(_mm256_cmpeq_epi8(hi, feed)) << 32;
#elif defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"'), feed = _mm_set1_epi8('\n');
    uint64_t c = 0, q = 0, f = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        c |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << (16 * k);
        q |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << (16 * k);
        f |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)))) << (16 * k);
    }
    commas = c;
    quotes = q;
    feeds = f;
#else
    uint64_t c = 0, q = 0, f = 0;
    for (int i = 0; i < 64; ++i) {
        c |= static_cast<uint64_t>(p[i] == ',') << i;
        q |= static_cast<uint64_t>(p[i] == '"') << i;
        f |= static_cast<uint64_t>(p[i] == '\n') << i;
    }
    commas = c;
    quotes = q;
    feeds = f;
#endif
}

// The number of bits set; without a population-count instruction, by
// adding neighbouring bit counts.
[[gnu::always_inline]] inline size_t bitCount(uint64_t x) {
#if defined(__POPCNT__)
    return static_cast<size_t>(__builtin_popcountll(x));
#else
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
#endif
}

// The position of the lowest bit set; 63 or 64 when none is (the caller
// then ignores it), which spares the test for zero.
[[gnu::always_inline]] inline size_t lowestBit(uint64_t x) {
#if defined(__BMI__)
    return static_cast<size_t>(_tzcnt_u64(x));  // 64 for none
#else
    return static_cast<size_t>(__builtin_ctzll(x | (uint64_t{1} << 63)));
#endif
}

// Writes the positions of the count bits of x, each plus at, to out. Up
// to 64 entries of out may be written whatever x holds.
[[gnu::always_inline]] inline void writePositions(uint64_t x, size_t count, size_t at, uint32_t* out) {
#if defined(__AVX512VBMI2__)
    // The processor packs the bits' offsets as bytes; they are widened and
    // written sixteen at a time, the first two steps without a test.
    const __m512i offsets = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44,
                                            43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24,
                                            23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i packed = _mm512_maskz_compress_epi8(x, offsets);
    const __m512i base = _mm512_set1_epi32(static_cast<int>(at));
    auto write = [&](__m128i sixteen, uint32_t* to) {
        _mm512_storeu_si512(to, _mm512_add_epi32(_mm512_cvtepu8_epi32(sixteen), base));
    };
    write(_mm512_castsi512_si128(packed), out);
    write(_mm512_extracti32x4_epi32(packed, 1), out + 16);
    if (count > 32) [[unlikely]] {
        write(_mm512_extracti32x4_epi32(packed, 2), out + 32);
        write(_mm512_extracti32x4_epi32(packed, 3), out + 48);
    }
#else
    // Twelve without a test per bit: a block of a line rarely holds more,
    // and an unforeseen branch per block costs more than the extra stores.
#pragma GCC unroll 12
    for (size_t k = 0; k < 12; ++k) {
        out[k] = static_cast<uint32_t>(at + lowestBit(x));
        x &= x - 1;
    }
    if (count > 12) [[unlikely]] {
        for (size_t k = 12; k < count; ++k) {
            out[k] = static_cast<uint32_t>(at + lowestBit(x));
            x &= x - 1;
        }
    }
#endif
}

// Bit i: an odd number of bits 0..i of x are set, i.e. byte i lies after
// an opening quote and before its closing one (the opening quote counts).
[[gnu::always_inline]] inline uint64_t prefixXor(uint64_t x) {
#if defined(__PCLMUL__)
    // A carry-less product with all ones: one instruction instead of a
    // chain of six shifts.
    const __m128i bits = _mm_cvtsi64_si128(static_cast<int64_t>(x));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(bits, _mm_set1_epi8(-1), 0)));
#else
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
#endif
}

// Scans the line on from state.next, a block of 64 bytes at a time, until
// want separators are known or the line ends. While its end is not known,
// the first line feed ends it: size becomes its position. Every separator
// of a block is written to ends, so ends has room for 64 more than want.
// Commas inside quotes are no separators. Reads whole blocks: the text
// must be followed by 64 readable bytes.
inline void scanBlocks(ScanState& state, size_t want) {
    // In locals: the stores into ends would otherwise make the compiler
    // reload the counters after each of them.
    const char* const text = state.text;
    uint32_t* const ends = state.ends;
    size_t n = state.found, at = state.next, size = state.size;
    uint64_t in = state.inside;
    uint64_t quotedFields = state.quotedFields;
    bool ended = state.ended;
    while (n < want && at < size) {
        uint64_t commas, quoteBits, feeds;
        blockMasks(text + at, commas, quoteBits, feeds);
        uint64_t valid = size - at < 64 ? (uint64_t{1} << (size - at)) - 1 : ~uint64_t{0};
        if (!ended && (feeds & valid) != 0) {
            const size_t feed = lowestBit(feeds & valid);
            size = at + feed;
            ended = true;
            valid = (uint64_t{1} << feed) - 1;
        }
        commas &= valid;
        quoteBits &= valid;
        // Opening quotes: a quoted stretch holds no separator, so its
        // closing quote lies in the same field. With a carry-less product
        // the quoting is cheaper than a branch on whether there is any.
        uint64_t opening = 0;
#if !defined(__PCLMUL__)
        if ((quoteBits | in) != 0)
#endif
        {
            const uint64_t quoted = prefixXor(quoteBits) ^ in;
            commas &= ~quoted;
            opening = quoteBits & quoted;
            in = static_cast<uint64_t>(static_cast<int64_t>(quoted) >> 63);
        }
        const size_t here = bitCount(commas);
        if (n >= state.skipFrom && n + here <= state.skipTo) {
            n += here;
            at += 64;
            continue;
        }
        // The fields that the block's quote characters belong to: a field
        // without one is handed out as it stands, unchecked.
#if defined(__BMI2__)
        // Without a loop: adding the opening quotes to the non-separators
        // carries each into the separator that ends its field (or out of
        // the block, for the field that goes on), and the marked
        // separators are gathered in field order.
        uint64_t carried;
        const bool onward = __builtin_add_overflow(~commas, opening, &carried);
        const uint64_t fields = _pext_u64(carried & commas, commas) | static_cast<uint64_t>(onward) << (here & 63);
        if (n < 64) quotedFields |= fields << n;
#else
        for (uint64_t q = opening; q != 0; q &= q - 1) {
            const size_t field = n + bitCount(commas & ((q & -q) - 1));
            if (field < 64) quotedFields |= uint64_t{1} << field;
        }
#endif
        writePositions(commas, here, at, ends + n);
        n += here;
        at += 64;
    }
    state.found = n;
    state.next = at;
    state.size = size;
    state.ended = ended;
    state.inside = in;
    state.quotedFields = quotedFields;
}

#if defined(__AVX2__)
// Bit i of each mask: byte i of the 64 at p is a space, a line feed.
[[gnu::always_inline]] inline void gapMasks(const char* p, uint64_t& spaces, uint64_t& feeds) {
#if defined(__AVX512BW__)
    const __m512i v = _mm512_loadu_si512(p);
    spaces = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(' '));
    feeds = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
#else
    const __m256i space = _mm256_set1_epi8(' '), feed = _mm256_set1_epi8('\n');
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    auto bits = [](__m256i v) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v))); };
    spaces = bits(_mm256_cmpeq_epi8(lo, space)) | bits(_mm256_cmpeq_epi8(hi, space)) << 32;
    feeds = bits(_mm256_cmpeq_epi8(lo, feed)) | bits(_mm256_cmpeq_epi8(hi, feed)) << 32;
#endif
}

// The time stamp's end: see Scanner::gap. Steps of 63 bytes, so that a
// pair of spaces across two steps lies within one of them; a time stamp
// takes one.
inline size_t findGapBlocks(const char* p, size_t avail, size_t* feed) {
    constexpr uint64_t first63 = ~uint64_t{0} >> 1;
    for (size_t i = 0; i < avail; i += 63) {
        uint64_t spaces, feeds;
        gapMasks(p + i, spaces, feeds);
        if (avail - i < 64) {
            const uint64_t valid = (uint64_t{1} << (avail - i)) - 1;
            spaces &= valid;
            feeds &= valid;
        }
        const uint64_t pairs = spaces & (spaces >> 1) & first63;
        feeds &= first63;
        if ((pairs | feeds) == 0) continue;
        if (pairs != 0 && (feeds == 0 || lowestBit(pairs) < lowestBit(feeds))) {
            *feed = SIZE_MAX;
            return i + lowestBit(pairs);
        }
        *feed = i + lowestBit(feeds);
        return SIZE_MAX;
    }
    *feed = SIZE_MAX;
    return SIZE_MAX;
}

// The first line feed: see Scanner::feed.
inline size_t findFeedBlocks(const char* text, size_t from, size_t size) {
    for (size_t i = from; i < size; i += 64) {
        uint64_t spaces, feeds;
        gapMasks(text + i, spaces, feeds);
        if (size - i < 64) feeds &= (uint64_t{1} << (size - i)) - 1;
        if (feeds != 0) return i + lowestBit(feeds);
    }
    return size;
}
#endif
