// The tokens of the SavedVariables reader, and the byte-level checks that it
// and the JSON writer share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace vellik {

struct Token {
    char kind = 0;         // 0 end of input, 'i' name, 's' string, 'n' number, or the punctuation itself
    bool escaped = false;  // a string whose JSON form needs escapes
    uint32_t at = 0;       // offset of the name, decoded string or number text in the source
    uint32_t size = 0;
    uint32_t line = 0;     // the line the token starts on
};

// One per file. Strings are decoded in place: a decoded string is never
// longer than its source text and the lexer never reads bytes behind it.
struct Lexer {
    char* src = nullptr;  // the whole file
    uint32_t end = 0;
    uint32_t pos = 0;   // the next unread byte
    uint32_t line = 1;  // raised by line feeds outside strings and escaped ones inside
    Error error;        // set when a function returns false

    bool next(Token& tok);

    bool skipSpace();
    bool comment();
    bool str(Token& tok);
    bool escape(uint32_t& p, unsigned char& out);
    bool decimalEscape(uint32_t& p, unsigned char& out);
    bool number(Token& tok);
    bool fail(const std::string& message);
};

// Whether text is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF). separator is set when it holds U+2028 or U+2029.
bool validUTF8(std::string_view text, bool& separator);

// The length of the valid UTF-8 character that starts at p (0 if there is
// none before e) and its code point.
size_t utf8Char(const unsigned char* p, const unsigned char* e, uint32_t& cp);

// "^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$"
bool jsonNumber(std::string_view text);

// A character for a message: printable ASCII and whole UTF-8 characters as
// themselves, anything else as U+FFFD, so that messages stay valid UTF-8.
std::string printedChar(std::string_view rest);

// A character as a single-quoted literal with escapes ('x', '\t', '\x01').
std::string quotedChar(std::string_view rest);

}  // namespace vellik
