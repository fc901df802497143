#include "control/answers.h"

namespace vellik {

namespace {

// Compact JSON; invalid UTF-8 in a text (a folder name, say) is replaced
// rather than failing the whole document.
bool encode(const Json& value, std::string& out) {
    try {
        out = wireJSON(value);
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

}  // namespace

void plain(Reply& reply, unsigned status, std::string_view message) {
    reply.set("Content-Type", "text/plain; charset=utf-8");
    reply.set("X-Content-Type-Options", "nosniff");
    reply.send(status, std::string(message) + "\n");
}

Json errorObject(std::string_view message) {
    Json error = Json::object();
    error["error"] = message;
    return error;
}

void writeJSON(Reply& reply, unsigned status, const Json& value) {
    std::string body;
    if (!encode(value, body)) {
        status = 500;
        body = R"({"error":"encoding failed"})";
    }
    reply.set("Content-Type", "application/json");
    reply.send(status, body);
}

std::string statusEvent(const Json& status) {
    std::string body;
    if (!encode(status, body)) return "";
    std::string line;
    line.reserve(body.size() + 32);
    for (char c : body) {
        // Only inside JSON strings can these occur, where the escapes mean the same.
        if (c == '<') line += "\\u003c";
        else if (c == '>') line += "\\u003e";
        else if (c == '&') line += "\\u0026";
        else line += c;
    }
    return "event: status\ndata: " + line + "\n\n";
}

}  // namespace vellik
