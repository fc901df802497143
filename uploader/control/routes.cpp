/*
 * Builds the local API's request handler, where every request first passes the admission guard and
 * only then reaches route. route strips the query, matches the path against fixed GET and POST
 * routes, and answers unknown paths with 404 and wrong methods with 405 plus Allow. GET routes
 * serve the status document, the event stream, or one save's converted data. POST routes go
 * through command with a body reader and an operation, which is either awaited or queued.
 */
#include "control/routes.h"

#include "control/answers.h"
#include "control/commands.h"
#include "control/guard.h"
#include "control/status.h"
#include "common/digest.h"
#include "site/link.h"
#include "records/upload.h"
#include "service/daemon.h"
#include "control/daemon_steps.h"

namespace vellik {

namespace {

// The save's id is the rest of the path, which must be non-empty and hold no further slash.
constexpr std::string_view savesPrefix = "/v1/saves/";

// Only {} and null: the commands without parameters.
Status emptyObject(const Json& value) {
    if (value.is_null()) return {};
    if (!value.is_object()) return makeError("the body must be a JSON object");
    // Only one unknown key is named, the first the object iterates, even when there are several.
    if (!value.empty()) return makeError("unknown field " + quote(value.begin().key()));
    return {};
}

// The returned reader writes into the caller's patch by reference, so the patch must outlive every
// call to it.
BodyReader settingsReader(SettingsPatch& patch) {
    return [&patch](const Json& value) -> Status {
        if (value.is_null()) return {};
        if (!value.is_object()) return makeError("the body must be a JSON object");
        for (const auto& [name, field] : value.items()) {
            // Maps each known field to its slot in the patch, and any other name to nullptr, which
            // is refused.
            std::optional<bool>* slot = name == "paused"         ? &patch.paused
                                        : name == "autoUpdate"   ? &patch.autoUpdate
                                        : name == "startAtLogin" ? &patch.startAtLogin
                                                                 : nullptr;
            if (slot == nullptr) return makeError("unknown field " + quote(name));
            // A null field leaves its optional empty, so {"paused": null} changes nothing.
            if (field.is_null()) continue;
            if (!field.is_boolean()) return makeError("field " + quote(name) + " must be true, false or null");
            *slot = field.get<bool>();
        }
        return {};
    };
}

// {} or null, or {"replace": true|false|null}.
BodyReader linkReader(bool& replace) {
    // The reader writes into the caller's flag, and a later field overrides an earlier one.
    return [&replace](const Json& value) -> Status {
        if (value.is_null()) return {};
        if (!value.is_object()) return makeError("the body must be a JSON object");
        for (const auto& [name, field] : value.items()) {
            if (name != "replace") return makeError("unknown field " + quote(name));
            if (field.is_null()) continue;
            if (!field.is_boolean()) return makeError("field \"replace\" must be true, false or null");
            replace = field.get<bool>();
        }
        return {};
    };
}

// A link while a key is stored would move this computer's uploads to
// whichever account approves it, so it needs the body's "replace": true.
// The refusal is answered here, with its reason, before the common handling;
// a body that does not fit still gets that handling's answer.
void linkCommand(Daemon& d, const ApiRequest& request, Reply& reply) {
    bool replace = false;
    // Parsed without exceptions: invalid JSON gives a discarded value, skips the early refusal and
    // leaves command to answer it.
    Json body = Json::parse(request.body(), nullptr, false);
    auto type = request.find(http::field::content_type);
    bool json = type != request.end() && std::string_view(type->value().data(), type->value().size()).starts_with("application/json");
    // Refused only when the body reads cleanly, replace stays false and a key is stored: {} gives
    // 409, while {"replace": true} goes on.
    if (json && !body.is_discarded() && linkReader(replace)(body) && !replace && !d.s.readKey().empty()) {
        d.s.log("link result=refused: " + std::string(errAlreadyLinked.message));
        return writeJSON(reply, 409, errorObject("This computer is already linked to an Ambrel account. To link it to "
                                                 "another account instead, send the link command with "
                                                 "{\"replace\": true}."));
    }
    // Cleared because the first read may have set it, and command reads the body again into the
    // same flag.
    replace = false;
    command(d, request, reply, linkReader(replace), [&] { return Outcome{202, startLink(d, replace)}; });
}

// The POST routes: each reads its body and runs its operation.
void post(Daemon& d, std::string_view path, const ApiRequest& request, Reply& reply) {
    if (path == "/v1/send") {
        command(d, request, reply, emptyObject, [&] {
            d.s.log("send now result=requested");
            sendNow(d);
            return Outcome{202, {}};
        });
    } else if (path == "/v1/settings") {
        SettingsPatch patch;
        // The job captures its own copy of the patch, so it does not depend on this frame staying
        // alive.
        command(d, request, reply, settingsReader(patch), [&] { return await(d, "", [&d, patch] { return applySettings(d, patch); }); });
    } else if (path == "/v1/folder") {
        command(d, request, reply, emptyObject, [&] { return await(d, "folder", [&d] { return chooseFolder(d); }); });
    } else if (path == "/v1/addon") {
        command(d, request, reply, emptyObject, [&] { return await(d, "addon", [&d] { return installAddon(d); }); });
    } else if (path == "/v1/update") {
        // Queued with start, so the client gets 202 at once rather than waiting for the update to
        // finish.
        command(d, request, reply, emptyObject, [&] { return start(d, "update", [&d] { return updateNow(d); }); });
    } else if (path == "/v1/link") {
        linkCommand(d, request, reply);
    } else if (path == "/v1/uninstall") {
        // The answer reaches the client before the process ends.
        bool accepted = command(d, request, reply, emptyObject, [] { return Outcome{202, {}}; });
        // uninstall runs only after command has written its reply, and only if the body was
        // accepted.
        if (accepted) uninstall(d);
    }
}

void route(Daemon& d, const ApiRequest& request, Reply& reply) {
    std::string_view target(request.target().data(), request.target().size());
    // The query is ignored, so "/v1/status?x=1" matches /v1/status.
    std::string_view path = target.substr(0, target.find('?'));
    // HEAD is accepted wherever GET is.
    bool get = request.method() == http::verb::get || request.method() == http::verb::head;
    bool isPost = request.method() == http::verb::post;

    std::string id;
    // "/v1/saves/abc" yields the id "abc", while "/v1/saves/" and "/v1/saves/a/b" are not routes
    // and get 404.
    bool saves = path.starts_with(savesPrefix) && path.size() > savesPrefix.size() &&
                 path.find('/', savesPrefix.size()) == std::string_view::npos;
    if (saves) id = path.substr(savesPrefix.size());
    bool getRoute = path == "/v1/status" || path == "/v1/events" || saves;
    bool postRoute = path == "/v1/send" || path == "/v1/settings" || path == "/v1/folder" || path == "/v1/addon" ||
                     path == "/v1/update" || path == "/v1/link" || path == "/v1/uninstall";

    // An unknown path gets 404 whatever its method.
    if (!getRoute && !postRoute) return plain(reply, 404, "404 page not found");
    if (getRoute && !get) {
        reply.set("Allow", "GET, HEAD");
        return plain(reply, 405, "Method Not Allowed");
    }
    if (postRoute && !isPost) {
        reply.set("Allow", "POST");
        return plain(reply, 405, "Method Not Allowed");
    }
    if (path == "/v1/status") return writeJSON(reply, 200, status(d));
    if (path == "/v1/events") return events(d, reply);
    if (saves) return saveData(d, id, reply);
    // Only matched POST routes with POST reach this line.
    post(d, path, request, reply);
}

}  // namespace

void events(Daemon& d, Reply& reply) {
    reply.set("Content-Type", "text/event-stream");
    reply.set("Cache-Control", "no-store");
    // Subscribed before the first status is computed, so no change falls between.
    auto queue = subscribe(d);
    // The first event is built from the current status, and the stream's end unsubscribes the
    // queue.
    reply.stream(200, queue, [&d] { return statusEvent(status(d)); }, [&d, queue] { unsubscribe(d, queue); });
}

void saveData(Daemon& d, const std::string& id, Reply& reply) {
    // A linear scan in which the id is compared with each save path's digest, so clients only ever
    // see digests.
    for (const auto& save : allSaves(installs(gameFolder(d)))) {
        if (digest(save.path) != id) continue;
        Converted converted;
        // A failed conversion answers 422 with the error's message, without its path.
        if (auto read = convert(d.s, save, converted); !read) {
            return writeJSON(reply, 422, errorObject(pathless(read.error()).message));
        }
        reply.set("Content-Type", "application/json");
        reply.send(200, converted.data);
        return;
    }
    // No save's digest matched the id.
    plain(reply, 404, "404 page not found");
}

RequestHandler routes(Daemon& d) {
    // The admission is copied into the handler, so a later change to d.origin or d.token does not
    // reach a handler already built.
    Admission admission{d.origin, siteOrigins(), d.token};
    return [&d, admission](const ApiRequest& request, Reply& reply) {
        // guard answers every request it turns away, so route runs only for admitted ones.
        if (guard(request, reply, admission)) route(d, request, reply);
    };
}

Privileged tokenHolder(const Daemon& d) {
    Admission admission{d.origin, siteOrigins(), d.token};
    // It uses the same admission data as routes, so the server's privileged lane and guard's token
    // check agree on a request.
    return [admission](const ApiRequest& request) { return carriesToken(request, admission); };
}

}  // namespace vellik
