// The tokens of the SavedVariables reader, and the byte-level checks that it
// and the JSON writer share.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vellik {

namespace luachars {

template <class Pred>
constexpr std::array<bool, 256> byteTable(Pred pred) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = pred(c);
    return table;
}

constexpr bool asciiLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool digit(int c) { return c >= '0' && c <= '9'; }
constexpr auto nameStart = byteTable([](int c) { return asciiLetter(c) || c == '_'; });
constexpr auto nameChar = byteTable([](int c) { return asciiLetter(c) || digit(c) || c == '_'; });
constexpr auto numberChar = byteTable([](int c) { return asciiLetter(c) || digit(c) || c == '_' || c == '.'; });

enum SpaceClass : uint8_t { other, blank, lineFeed, dash };
constexpr std::array<uint8_t, 256> space = [] {
    std::array<uint8_t, 256> t{};
    t[' '] = t['\t'] = t['\r'] = blank;
    t['\n'] = lineFeed;
    t['-'] = dash;
    return t;
}();

}  // namespace luachars

struct RunFlags;

struct Token {
    char kind = 0;         // 0 end of input, 'i' name, 's' string, 'n' number, or the punctuation itself
    bool escaped = false;  // a string whose JSON form needs escapes
    uint32_t at = 0;       // offset of the name, decoded string or number text in the source
    uint32_t size = 0;
    uint32_t line = 0;     // the line the token starts on
};

// One per file. Strings are decoded in place: a decoded string is never
// longer than its source text and the lexer never reads bytes behind it.
// The text of every name, string and number is then moved down to kept, so
// that the file's front holds all the texts the tree refers to, one after
// the other, and the rest of the file can be given back once it is read.
//
// A file may be read in two parts on two threads: one lexer stops at a
// limit, where the other starts. The one behind the limit never writes at
// or beyond it; the one beyond never writes into the file at all, it copies
// its texts out instead.
struct Lexer {
    static constexpr char atLimit = 'S';  // the kind of the token that would start at or pass the limit
    static constexpr uint32_t copySlack = 16;

    char* src = nullptr;  // the whole file, followed by a NUL byte
    uint32_t end = 0;
    uint32_t pos = 0;   // the next unread byte
    uint32_t kept = 0;  // the end of the texts kept so far; never beyond pos (unless copied out)
    uint32_t line = 1;  // raised by line feeds outside strings and escaped ones inside
    uint32_t limit = UINT32_MAX;  // no token is read that would start at or pass this byte
    char* copies = nullptr;       // when set, texts are kept here, kept counting within it;
                                  // it has room for the input after pos and copySlack bytes more
    Error error;        // set when a function returns false

    bool next(Token& tok);

    bool skipSpace();
    bool comment();
    bool str(Token& tok);
    uint32_t plainRun(uint32_t p, char quote, RunFlags& flags) const;
    bool endsBeforeLimit(uint32_t p, char quote) const;
    bool stopAt(Token& tok, uint32_t at);
    bool escape(uint32_t& p, unsigned char& out);
    bool decimalEscape(uint32_t& p, unsigned char& out);
    bool number(Token& tok);
    bool plainNumber(Token& tok);
    uint32_t skipTabs(uint32_t p) const;
    bool unexpectedChar();
    bool fail(const std::string& message);
    void keep(Token& tok);
};

// Moves the token's text down to the kept texts (or out to the copies).
// Punctuation has no text to keep: its kind is its text. Most texts are
// short and lie well behind the kept end, so they go sixteen bytes at a
// time, front to back, which is safe for a move downwards: each block is
// read before anything at or after it is written. The last block may write
// past the text's end, into room that is free: before the unread input, or
// the copies' slack.
inline void Lexer::keep(Token& tok) {
    const uint32_t from = tok.at, size = tok.size;
    char* const to = copies != nullptr ? copies + kept : src + kept;
    if (to != src + from) {
        const uint32_t rounded = (size + 15) & ~15u;
        if (rounded <= 128 && from + rounded <= end && (copies != nullptr || from - kept >= 16)) {
            for (uint32_t i = 0; i < rounded; i += 16) {
                char block[16];
                std::memcpy(block, src + from + i, 16);
                std::memcpy(to + i, block, 16);
            }
        } else {
            std::memmove(to, src + from, size);
        }
    }
    tok.at = kept;
    kept += size;
}

// The lexer's hottest functions are inline, for the parser. They work on
// local copies of the position and the line: stores through the char
// pointer could otherwise alias them and force a reload at every byte.

// The indentation after a line feed, eight tabs at a time.
inline uint32_t Lexer::skipTabs(uint32_t p) const {
    constexpr uint64_t tabs = 0x0909090909090909ull;
    for (uint64_t word; p + 8 <= end; p += 8) {
        std::memcpy(&word, src + p, 8);
        if (uint64_t other = word ^ tabs; other != 0) {
            int bits = std::endian::native == std::endian::little ? std::countr_zero(other) : std::countl_zero(other);
            return p + static_cast<uint32_t>(bits >> 3);
        }
    }
    return p;
}

// The common numbers, -?(0|[1-9][0-9]*)(\.[0-9]+)? ending where no number
// can go on, are exact JSON numbers as written. Anything else is left to
// number(), which reads the whole token first.
inline bool Lexer::plainNumber(Token& tok) {
    using luachars::digit;
    const char* const s = src;
    uint32_t q = pos + (s[pos] == '-' ? 1 : 0);
    if (!digit(s[q])) return false;
    if (s[q] == '0') {
        ++q;
    } else {
        while (digit(s[q])) ++q;
    }
    if (s[q] == '.') {
        if (!digit(s[++q])) return false;
        while (digit(s[q])) ++q;
    }
    if (luachars::numberChar[static_cast<unsigned char>(s[q])]) return false;
    tok.kind = 'n';
    tok.size = q - pos;
    pos = q;
    return true;
}

// White space, line comments and long comments, counting line feeds. The
// loops need no bound check: the byte at end is the string's terminating NUL.
[[gnu::always_inline]] inline bool Lexer::skipSpace() {
    const char* const s = src;
    uint32_t p = pos, ln = line;
    for (;;) {
        switch (luachars::space[static_cast<unsigned char>(s[p])]) {
            case luachars::other:
                pos = p;
                line = ln;
                return true;
            case luachars::blank:
                ++p;
                break;
            case luachars::lineFeed:
                ++ln;
                p = skipTabs(p + 1);
                break;
            case luachars::dash:
                if (s[p + 1] != '-') {
                    pos = p;
                    line = ln;
                    return true;
                }
                if (s[p + 2] != '[') {
                    // A line comment, such as the game's "-- [12]" after a positional entry.
                    p += 2;
                    while (p < end && s[p] != '\n') ++p;
                    break;
                }
                pos = p;
                line = ln;
                if (!comment()) return false;
                p = pos;
                ln = line;
                break;
        }
    }
}

// The token that would start at or pass the limit is not read: pos goes
// back to its first byte, and nothing has been written for it.
inline bool Lexer::stopAt(Token& tok, uint32_t at) {
    tok.kind = atLimit;
    tok.at = at;
    tok.size = 0;
    pos = at;
    return true;
}

[[gnu::always_inline]] inline bool Lexer::next(Token& tok) {
    if (!skipSpace()) return false;
    const uint32_t p = pos;
    tok.line = line;
    tok.at = p;
    tok.escaped = false;
    tok.size = 0;
    if (p >= limit) return stopAt(tok, p);
    if (p >= end) {
        tok.kind = 0;
        return true;
    }
    const unsigned char c = static_cast<unsigned char>(src[p]);
    switch (c) {
        case '{':
        case '}':
        case '[':
        case ']':
        case '=':
        case ',':
        case ';':
            tok.kind = static_cast<char>(c);
            pos = p + 1;
            return true;
        case '"':
        case '\'':
            return str(tok);
        default:
            break;
    }
    if (c == '-' || luachars::digit(c)) {
        if (!plainNumber(tok) && !number(tok)) return false;
        if (pos > limit) return stopAt(tok, p);
        keep(tok);
        return true;
    }
    if (luachars::nameStart[c]) {
        uint32_t q = p + 1;
        while (luachars::nameChar[static_cast<unsigned char>(src[q])]) ++q;
        if (q > limit) return stopAt(tok, p);
        tok.kind = 'i';
        tok.size = q - p;
        pos = q;
        keep(tok);
        return true;
    }
    return unexpectedChar();
}

// Whether text is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF). separator is set when it holds U+2028 or U+2029.
bool validUTF8(std::string_view text, bool& separator);

// The length of the valid UTF-8 character that starts at p (0 if there is
// none before e) and its code point.
size_t utf8Char(const unsigned char* p, const unsigned char* e, uint32_t& cp);

// The length of text as a JSON string, quotes and escapes included.
size_t jsonStringSize(std::string_view text);

// "^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$"
bool jsonNumber(std::string_view text);

// A character for a message: printable ASCII and whole UTF-8 characters as
// themselves, anything else as U+FFFD, so that messages stay valid UTF-8.
std::string printedChar(std::string_view rest);

// A character as a single-quoted literal with escapes ('x', '\t', '\x01').
std::string quotedChar(std::string_view rest);

}  // namespace vellik
