#include "records/lua_lexer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellik {

// What a run of string bytes holds, beside the bytes that end it.
struct RunFlags {
    bool escaped = false;  // a control byte or a double quote: its JSON form needs escapes
    bool high = false;     // a byte beyond ASCII: the text must be checked as UTF-8
};

using luachars::asciiLetter;
using luachars::byteTable;
using luachars::digit;
using luachars::numberChar;

namespace {

#if defined(__SSE2__)
// A block of sixteen string bytes: which end the plain run (the closing
// quote, a backslash, a line feed), and which need a note.
struct Block {
    unsigned stop, escaped, high;
};

inline Block scanBlock(const char* at, __m128i quote) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    // Below 0x20 as a signed byte is a control byte or one beyond ASCII.
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i dq = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    return {static_cast<unsigned>(_mm_movemask_epi8(stop)),
            (static_cast<unsigned>(_mm_movemask_epi8(low)) & ~high) | static_cast<unsigned>(_mm_movemask_epi8(dq)), high};
}

inline void note(RunFlags& flags, const Block& b, unsigned mask) {
    flags.escaped |= (b.escaped & mask) != 0;
    flags.high |= (b.high & mask) != 0;
}
#endif

inline void note(RunFlags& flags, unsigned char c) {
    flags.escaped |= c < 0x20 || c == '"' || c == '\\';
    flags.high |= c >= 0x80;
}

}  // namespace

size_t utf8Char(const unsigned char* p, const unsigned char* e, uint32_t& cp) {
    unsigned char c = *p;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(e - p) < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return n;
}

bool validUTF8(std::string_view text, bool& separator) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* e = p + text.size();
    while (p < e) {
#if defined(__SSE2__)
        while (e - p >= 16) {
            const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            if (high != 0) {
                p += std::countr_zero(static_cast<unsigned>(high));
                break;
            }
            p += 16;
        }
#endif
        while (e - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == e) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        // The two- and three-byte characters of European and Asian names,
        // checked where they stand; the rest by utf8Char.
        if (e - p >= 3 && (p[1] & 0xC0) == 0x80) {
            if (*p >= 0xC2 && *p <= 0xDF) {
                p += 2;
                continue;
            }
            if ((*p & 0xF0) == 0xE0 && (p[2] & 0xC0) == 0x80) {
                const uint32_t cp = (*p & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
                if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
                if (cp == 0x2028 || cp == 0x2029) separator = true;
                p += 3;
                continue;
            }
        }
        uint32_t cp;
        size_t n = utf8Char(p, e, cp);
        if (n == 0) return false;
        if (cp == 0x2028 || cp == 0x2029) separator = true;
        p += n;
    }
    return true;
}

bool jsonNumber(std::string_view t) {
    size_t i = 0, n = t.size();
    auto digitAt = [&](size_t k) { return k < n && digit(t[k]); };
    if (i < n && t[i] == '-') ++i;
    if (!digitAt(i)) return false;
    if (t[i] == '0') {
        ++i;
    } else {
        while (digitAt(i)) ++i;
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (!digitAt(i)) return false;
        while (digitAt(i)) ++i;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digitAt(i)) return false;
        while (digitAt(i)) ++i;
    }
    return i == n;
}

std::string printedChar(std::string_view rest) {
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    if (rest.empty()) return "";
    if (*p >= 0x20 && *p < 0x7f) return std::string(1, static_cast<char>(*p));
    uint32_t cp;
    if (size_t n = utf8Char(p, p + rest.size(), cp); n > 1) return std::string(rest.substr(0, n));
    return "\xEF\xBF\xBD";
}

std::string quotedChar(std::string_view rest) {
    if (rest.empty()) return "''";
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    std::string body;
    switch (*p) {
        case '\a': body = "\\a"; break;
        case '\b': body = "\\b"; break;
        case '\f': body = "\\f"; break;
        case '\n': body = "\\n"; break;
        case '\r': body = "\\r"; break;
        case '\t': body = "\\t"; break;
        case '\v': body = "\\v"; break;
        case '\\': body = "\\\\"; break;
        case '\'': body = "\\'"; break;
        default: {
            uint32_t cp;
            size_t n = utf8Char(p, p + rest.size(), cp);
            if ((*p >= 0x20 && *p < 0x7f) || n > 1) {
                body = std::string(rest.substr(0, n));
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", *p);
                body = buf;
            }
        }
    }
    return "'" + body + "'";
}

bool Lexer::fail(const std::string& message) {
    error = makeError("line " + std::to_string(line) + ": " + message);
    return false;
}

// comment = "--" long-bracket ... closing-bracket | "--" up to the line feed
// The game writes long comments itself ("nil --[[ skipped userdata ]]"), so
// they are skipped like white space; the value beside them is nil anyway.
bool Lexer::comment() {
    uint32_t p = pos + 2;
    if (p < end && src[p] == '[') {
        uint32_t q = p + 1;
        while (q < end && src[q] == '=') ++q;
        if (q < end && src[q] == '[') {
            uint32_t level = q - p - 1;
            for (uint32_t s = q + 1; s < end;) {
                auto* close = static_cast<char*>(std::memchr(src + s, ']', end - s));
                if (close == nullptr) break;
                uint32_t c = static_cast<uint32_t>(close - src);
                uint32_t k = c + 1;
                while (k < end && k - c - 1 < level && src[k] == '=') ++k;
                if (k - c - 1 == level && k < end && src[k] == ']') {
                    line += static_cast<uint32_t>(std::count(src + pos, src + k, '\n'));
                    pos = k + 1;
                    return true;
                }
                s = c + 1;
            }
            return fail("unterminated long comment");
        }
    }
    auto* lf = static_cast<char*>(std::memchr(src + p, '\n', end - std::min(p, end)));
    pos = lf != nullptr ? static_cast<uint32_t>(lf - src) : end;
    return true;
}

bool Lexer::unexpectedChar() {
    return fail("unexpected character " + quotedChar(std::string_view(src + pos, end - pos)));
}

// The plain run of a string from p: up to the closing quote, a backslash
// or a line feed (or the end of input), noting what it holds. Bytes beyond
// ASCII and control bytes do not end it: most strings with them need no
// decoding, only a check.
uint32_t Lexer::plainRun(uint32_t p, char quote, RunFlags& flags) const {
#if defined(__SSE2__)
    const __m128i q = _mm_set1_epi8(quote);
    for (; p + 16 <= end; p += 16) {
        const Block b = scanBlock(src + p, q);
        if (b.stop != 0) {
            const unsigned k = static_cast<unsigned>(std::countr_zero(b.stop));
            note(flags, b, (1u << k) - 1);
            return p + k;
        }
        note(flags, b, 0xffff);
    }
#endif
    for (; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(src[p]);
        if (c == static_cast<unsigned char>(quote) || c == '\\' || c == '\n') break;
        note(flags, c);
    }
    return p;
}

// string = quote { byte | "\" escape } quote, the same quote at both ends
bool Lexer::str(Token& tok) {
    const char quoteChar = src[pos];
    const uint32_t start = pos + 1;
    RunFlags flags;
    uint32_t p = plainRun(start, quoteChar, flags);
    tok.kind = 's';
    tok.at = start;
    if (p < end && src[p] == quoteChar) {
        if (p >= limit) return stopAt(tok, start - 1);
        tok.size = p - start;
        pos = p + 1;
        if (flags.high) {
            bool separator = false;
            if (!validUTF8(std::string_view(src + start, tok.size), separator)) return fail("string is not UTF-8");
            flags.escaped = flags.escaped || separator;
        }
        tok.escaped = flags.escaped;
        keep(tok);
        return true;
    }
    if (limit != UINT32_MAX && !endsBeforeLimit(p, quoteChar)) return stopAt(tok, start - 1);
    // The rest is decoded in place, where the writing position never passes
    // the reading one, or straight into the copies.
    char* const out = copies != nullptr ? copies + kept : src + start;
    if (copies != nullptr) std::memcpy(out, src + start, p - start);
    uint32_t w = p - start;
    for (;;) {
#if defined(__SSE2__)
        // Plain stretches between escapes, sixteen bytes at a time. A whole
        // block is stored as it is; it lands behind the bytes still to be
        // read (in place, w lies behind p). Of a part block only its plain
        // bytes are moved, as storing all sixteen could reach bytes unread.
        const __m128i q = _mm_set1_epi8(quoteChar);
        while (p + 16 <= end) {
            const Block b = scanBlock(src + p, q);
            if (b.stop == 0) {
                note(flags, b, 0xffff);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + p)));
                p += 16;
                w += 16;
                continue;
            }
            const unsigned k = static_cast<unsigned>(std::countr_zero(b.stop));
            note(flags, b, (1u << k) - 1);
            std::memmove(out + w, src + p, k);
            p += k;
            w += k;
            break;
        }
#endif
        if (p >= end) return fail("unterminated string");
        unsigned char c = static_cast<unsigned char>(src[p]);
        if (c == static_cast<unsigned char>(quoteChar)) break;
        if (c == '\n') return fail("unescaped newline in string");
        ++p;
        if (c == '\\' && !escape(p, c)) return false;
        note(flags, c);
        out[w++] = static_cast<char>(c);
    }
    pos = p + 1;
    tok.size = w;
    if (flags.high) {
        bool separator = false;
        if (!validUTF8(std::string_view(out, w), separator)) return fail("string is not UTF-8");
        flags.escaped = flags.escaped || separator;
    }
    tok.escaped = flags.escaped;
    if (copies != nullptr) {
        tok.at = kept;
        kept += w;
    } else {
        keep(tok);
    }
    return true;
}

// Whether the string whose unread part starts at p ends (or fails) before
// the limit. It only reads: the string is decoded once this is known.
bool Lexer::endsBeforeLimit(uint32_t p, char quote) const {
    const uint32_t stop = std::min(end, limit);
    while (p < stop) {
#if defined(__SSE2__)
        // Sixteen bytes at a time up to the next byte that matters.
        if (p + 16 <= stop) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + p));
            const auto marks = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(quote)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))))));
            if (marks == 0) {
                p += 16;
                continue;
            }
            p += static_cast<uint32_t>(std::countr_zero(marks));
        }
#endif
        const char c = src[p];
        if (c == quote || c == '\n') return true;
        p += c == '\\' ? 2 : 1;
    }
    return false;
}

// escape = digit [digit [digit]] | one of a b f n r t v \ " ' and the line feed
bool Lexer::escape(uint32_t& p, unsigned char& out) {
    // A backslash at the very end leaves the string without its closing quote.
    if (p >= end) return fail("unterminated string");
    unsigned char c = static_cast<unsigned char>(src[p]);
    if (digit(c)) return decimalEscape(p, out);
    switch (c) {
        case 'a': out = 7; break;
        case 'b': out = 8; break;
        case 'f': out = 12; break;
        case 'n': out = 10; break;
        case 'r': out = 13; break;
        case 't': out = 9; break;
        case 'v': out = 11; break;
        case '\\':
        case '"':
        case '\'': out = c; break;
        case '\n':
            out = '\n';
            ++line;
            break;
        default:
            return fail("unknown escape \\" + printedChar(std::string_view(src + p, end - p)));
    }
    ++p;
    return true;
}

bool Lexer::decimalEscape(uint32_t& p, unsigned char& out) {
    unsigned value = 0;
    for (int k = 0; k < 3 && p < end && digit(src[p]); ++k, ++p) value = value * 10 + (src[p] - '0');
    if (value > 255) return fail("escape \\" + std::to_string(value) + " is above 255");
    out = static_cast<unsigned char>(value);
    return true;
}

// number = ("-" | digit) { digit | letter | "_" | "." | ("+" | "-") after "e" or "E" },
// kept only when it is exactly a JSON number
bool Lexer::number(Token& tok) {
    uint32_t p = pos + 1;
    for (;;) {
        unsigned char c = static_cast<unsigned char>(src[p]);
        if (numberChar[c] || ((c == '+' || c == '-') && (src[p - 1] | 0x20) == 'e')) {
            ++p;
        } else {
            break;
        }
    }
    tok.kind = 'n';
    tok.size = p - pos;
    std::string_view text(src + pos, p - pos);
    pos = p;
    if (!jsonNumber(text)) return fail("number " + quote(std::string(text)) + " has no exact JSON form");
    return true;
}

}  // namespace vellik
