/*
 * Builds errors and inspects their cause chains. An error carries a message plus an optional tag,
 * errno code, operation and path, or HTTP status. wrap() links an outer message to its cause
 * through a shared pointer. The tag, code and status queries walk that chain from the outer error
 * inward. pathless() rewrites a message to drop its file path while keeping the chain.
 */
#include "common/error.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vellik {

Error makeError(std::string message) {
    Error e;
    e.message = std::move(message);
    return e;
}

Error makeError(const ErrorTag& tag) {
    Error e;
    e.message = tag.message;
    // Tags compare by address, so a tag must outlive every error that points to it.
    e.tag = &tag;
    return e;
}

Error wrap(std::string message, Error cause) {
    Error e;
    e.message = std::move(message);
    // The cause is shared, so copies of the wrapper share one cause rather than each holding its
    // own.
    e.cause = std::make_shared<const Error>(std::move(cause));
    return e;
}

std::string reason(int code) {
    std::string text = std::strerror(code);
    // Lowercases the first letter so the reason reads inside a sentence: "No such file or
    // directory" becomes "no such file or directory".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error pathError(std::string op, std::string path, int code) {
    Error e;
    e.message = op + " " + path + ": " + reason(code);
    e.code = code;
    e.op = std::move(op);
    e.path = std::move(path);
    return e;
}

Error systemError(std::string op, int code) {
    Error e;
    e.message = op + ": " + reason(code);
    e.code = code;
    return e;
}

Error statusError(int status) {
    Error e;
    e.message = "status " + std::to_string(status);
    e.status = status;
    return e;
}

namespace {
template <class Pred>
bool anyInChain(const Error& err, Pred pred) {
    for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
        if (pred(*e)) return true;
    }
    return false;
}
}  // namespace

bool is(const Error& err, const ErrorTag& tag) {
    return anyInChain(err, [&](const Error& e) { return e.tag == &tag; });
}

bool hasStatus(const Error& err, int status) {
    return anyInChain(err, [&](const Error& e) { return e.status == status; });
}

bool hasCode(const Error& err, int code) {
    return anyInChain(err, [&](const Error& e) { return e.code == code; });
}

bool notExist(const Error& err) { return hasCode(err, ENOENT); }

int statusOf(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
        // The outermost non-zero status wins; 0 means no error in the chain has one.
        if (e->status != 0) return e->status;
    }
    return 0;
}

Error pathless(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
        if (!e->op.empty()) {
            // Keep the context of the outer messages where the path error's
            // text stands in them verbatim; only the path goes.
            std::string bare = e->op + ": " + reason(e->code);
            std::string message = err.message;
            // Example: outer "opening state: open /s/x: permission denied" over a path error with
            // op "open" becomes "opening state: open: permission denied". If the path error is the
            // outer error itself, or its text is absent from the outer message, the whole message
            // becomes op and reason.
            if (auto at = message.find(e->message); at != std::string::npos && e != &err) {
                message.replace(at, e->message.size(), bare);
            } else {
                message = bare;
            }
            // The original error stays as the cause, so tag, code and status queries on the result
            // still match.
            return wrap(std::move(message), err);
        }
    }
    return err;
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes and DEL become \x escapes, e.g. 0x01 as \x01; bytes from
                // 0x80 up pass unchanged, so UTF-8 text stays readable.
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace vellik
