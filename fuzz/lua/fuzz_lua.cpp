// The SavedVariables reader on arbitrary bytes. A file it accepts must give
// valid JSON, and writing its tree back as Lua text and reading that again
// must give the same JSON text. A file it refuses must say where and why.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frame/json.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string source(reinterpret_cast<const char*>(data), size);
    auto vars = vellik::parseSavedVariables(source);
    if (!vars) {
        if (!wellFormedMessage(vars.error().message)) std::abort();
        return 0;
    }
    auto text = vellik::encodeJSON(*vars);
    if (!text) std::abort();
    auto json = vellik::parseJSON(*text);
    if (!json || !json->is_object()) std::abort();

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
