// The SavedVariables reader on arbitrary bytes. A file it accepts must give
// valid JSON, and writing its tree back as Lua text and reading that again
// must give the same JSON text. A file it refuses must say where and why.
// Read in two parts on two threads, or written by two, it must give the
// same either way.
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "records/lua.h"

namespace {

using vellik::LuaEntry;
using vellik::LuaKey;
using vellik::LuaKind;
using vellik::SavedVariables;

// A Lua string literal of any bytes: printable ASCII as it is, the rest as
// three-digit decimal escapes.
void luaString(std::string_view bytes, std::string& out) {
    out += '"';
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                           static_cast<char>('0' + c % 10), 0};
            out += buf;
        }
    }
    out += '"';
}

std::string keyText(const SavedVariables& vars, const LuaEntry& e) {
    if (e.keyKind == LuaKey::position) return std::to_string(e.keyAt);
    const std::string& base = e.keyKind == LuaKey::extra ? vars.extra : vars.source;
    return base.substr(e.keyAt, e.keySize);
}

void luaValue(const SavedVariables& vars, const LuaEntry& e, std::string& out) {
    switch (e.kind) {
        case LuaKind::false_: out += "false"; break;
        case LuaKind::true_: out += "true"; break;
        case LuaKind::number: out += vars.source.substr(e.at, e.size); break;
        case LuaKind::text:
        case LuaKind::escapedText: luaString(std::string_view(vars.source).substr(e.at, e.size), out); break;
        case LuaKind::array:
        case LuaKind::object:
            out += "{\n";
            for (uint32_t i = e.at; i < e.at + e.size; ++i) {
                const LuaEntry& child = vars.entry(i);
                if (e.kind == LuaKind::object) {
                    out += "[";
                    luaString(keyText(vars, child), out);
                    out += "] = ";
                }
                luaValue(vars, child, out);
                out += ", -- [n]\n";
            }
            out += "}";
            break;
        case LuaKind::nil:
        case LuaKind::json: std::abort();
    }
}

// A strict reader of the compact JSON form, independent of the encoder: no
// white space, strings without raw control bytes, U+2028 or U+2029, valid
// UTF-8, numbers by the JSON grammar (of any size: a JSON library would
// refuse a float that overflows, the grammar does not).
struct JsonCheck {
    const unsigned char* p;
    const unsigned char* e;

    bool digits() {
        if (p == e || *p < '0' || *p > '9') return false;
        while (p != e && *p >= '0' && *p <= '9') ++p;
        return true;
    }
    bool number() {
        if (*p == '-') ++p;
        if (p != e && *p == '0') {
            ++p;
        } else if (!digits()) {
            return false;
        }
        if (p != e && *p == '.' && (++p, !digits())) return false;
        if (p != e && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != e && (*p == '+' || *p == '-')) ++p;
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        ++p;
        while (p != e && *p != '"') {
            unsigned char c = *p;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++p == e) return false;
                if (*p == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (++p == e || !std::isxdigit(*p)) return false;
                    }
                } else if (std::strchr("\"\\/bfnrt", *p) == nullptr || *p == 0) {
                    return false;
                }
                ++p;
                continue;
            }
            int n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            if (n == 0 || e - p < n) return false;
            uint32_t cp = n == 1 ? c : c & (0x7F >> n);
            for (int i = 1; i < n; ++i) {
                if ((p[i] & 0xC0) != 0x80) return false;
                cp = cp << 6 | (p[i] & 0x3F);
            }
            if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
                return false;
            }
            if (cp == 0x2028 || cp == 0x2029) return false;
            p += n;
        }
        if (p == e) return false;
        ++p;
        return true;
    }
    bool word(const char* w) {
        size_t n = std::strlen(w);
        if (static_cast<size_t>(e - p) < n || std::memcmp(p, w, n) != 0) return false;
        p += n;
        return true;
    }
    bool value() {
        if (p == e) return false;
        switch (*p) {
            case '{':
            case '[': {
                const char close = *p == '{' ? '}' : ']';
                const bool object = close == '}';
                ++p;
                if (p != e && *p == close) return ++p, true;
                for (;;) {
                    if (object && (p == e || *p != '"' || !string() || p == e || *p++ != ':')) return false;
                    if (!value()) return false;
                    if (p == e) return false;
                    if (*p == close) return ++p, true;
                    if (*p++ != ',') return false;
                }
            }
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            default: return number();
        }
    }
};

bool strictJSONObject(const std::string& text) {
    JsonCheck check{reinterpret_cast<const unsigned char*>(text.data()),
                    reinterpret_cast<const unsigned char*>(text.data() + text.size())};
    return !text.empty() && text[0] == '{' && check.value() && check.p == check.e;
}

bool wellFormedMessage(const std::string& message) {
    if (message.rfind("parsing \"", 0) == 0) return true;
    if (message.rfind("line ", 0) != 0) return false;
    size_t colon = message.find(": ");
    if (colon == std::string::npos || colon == 5) return false;
    for (size_t i = 5; i < colon; ++i) {
        if (message[i] < '0' || message[i] > '9') return false;
    }
    return true;
}

std::string outcome(const vellik::Result<SavedVariables>& vars) {
    if (!vars) return "failed: " + vars.error().message;
    auto text = vellik::encodeJSON(*vars);
    return text ? *text : "not encoded";
}

// Read in two parts, split where a line's indentation (if any) ends (a few
// such places spread over the input) and in the middle of the input, the
// input gives what one thread gives.
void sameInTwoParts(const std::string& source, const std::string& want) {
    std::vector<uint32_t> starts;
    for (size_t at = 1; at < source.size(); ++at) {
        if (source[at] != '\t' && (source[at - 1] == '\t' || source[at - 1] == '\n')) {
            starts.push_back(static_cast<uint32_t>(at));
        }
    }
    if (source.size() > 1) starts.insert(starts.begin(), static_cast<uint32_t>(source.size() / 2));
    const size_t step = std::max<size_t>(1, starts.size() / 3);
    for (size_t i = 0; i < starts.size(); i += step) {
        vellik::LuaSplit how{vellik::LuaSplit::at, starts[i]};
        if (outcome(vellik::parseSavedVariables(source, how)) != want) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string source(reinterpret_cast<const char*>(data), size);
    auto vars = vellik::parseSavedVariables(source, vellik::LuaSplit{vellik::LuaSplit::none});
    sameInTwoParts(source, outcome(vars));
    if (!vars) {
        if (!wellFormedMessage(vars.error().message)) std::abort();
        return 0;
    }
    auto text = vellik::encodeJSON(*vars, vellik::JsonThreads::one);
    if (!text) std::abort();
    auto byTwo = vellik::encodeJSON(*vars, vellik::JsonThreads::two);
    if (!byTwo || *byTwo != *text) std::abort();
    if (!strictJSONObject(*text)) std::abort();

    std::string lua;
    for (const LuaEntry& g : vars->globals) {
        lua += keyText(*vars, g) + " = ";
        luaValue(*vars, g, lua);
        lua += "\n";
    }
    auto again = vellik::parseSavedVariables(lua);
    if (!again) std::abort();
    auto second = vellik::encodeJSON(*again);
    if (!second || *second != *text) std::abort();
    return 0;
}
