/*
 * Runs a local API command and writes its answer. command() requires a JSON media type, parses one
 * value, lets readBody check it, then calls run and answers with the daemon's status or an error
 * object. await() and start() are the run functions: both submit the work under a busy label;
 * await blocks for the result and reports 200, start answers 202 at once and leaves a detached
 * thread to log a failure.
 */
#include <sstream>
#include <thread>

#include "control/answers.h"
#include "control/routes.h"
#include "control/status.h"
#include "service/daemon.h"

namespace vellik {

namespace {

// The media type without parameters, in lower case.
std::string mediaType(std::string_view value) {
    // Parameters and blanks are dropped, so "Application/JSON; charset=utf-8" becomes
    // "application/json".
    value = value.substr(0, value.find(';'));
    std::string type;
    for (char c : value) {
        if (c != ' ' && c != '\t') type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return type;
}

// The reader's message without the library's bracketed prefix.
std::string readerMessage(const std::string& what) {
    if (what.starts_with("[json.exception.")) {
        size_t end = what.find("] ");
        if (end != std::string::npos) return what.substr(end + 2);
    }
    return what;
}

}  // namespace

bool command(Daemon& d, const ApiRequest& request, Reply& reply, const BodyReader& readBody,
             const std::function<Outcome()>& run) {
    auto type = request.find(http::field::content_type);
    // A missing Content-Type gets the same 415 as a wrong one.
    if (type == request.end() || mediaType(std::string_view(type->value().data(), type->value().size())) != "application/json") {
        plain(reply, 415, "commands are JSON");
        return false;
    }
    // One value is read; whatever follows it is left alone.
    Json value;
    try {
        std::istringstream in(request.body());
        in >> value;
    } catch (const Json::exception& e) {
        writeJSON(reply, 400, errorObject(readerMessage(e.what())));
        return false;
    }
    if (auto fits = readBody(value); !fits) {
        writeJSON(reply, 400, errorObject(fits.error().message));
        return false;
    }
    Outcome outcome = run();
    unsigned code = outcome.code;
    // A false outcome.error means run failed: cancelled and busy become 409 but still answer with
    // the status document; any other failure is a 500 with the message from pathless().
    if (!outcome.error) {
        if (is(outcome.error.error(), errCancelled) || is(outcome.error.error(), errBusy)) {
            code = 409;
        } else {
            writeJSON(reply, 500, errorObject(pathless(outcome.error.error()).message));
            return true;
        }
    }
    writeJSON(reply, code, status(d));
    return true;
}

Outcome await(Daemon& d, const std::string& busy, std::function<Status()> run) {
    auto done = submit(d, busy, std::move(run));
    // A refused submission carries the same 200 code; command() turns its error into 409 or 500.
    if (!done) return {200, done.error()};
    return {200, (*done)->wait()};
}

Outcome start(Daemon& d, const std::string& busy, std::function<Status()> run) {
    auto done = submit(d, busy, std::move(run));
    if (!done) return {202, done.error()};
    // The thread takes the daemon by reference, so the Daemon must outlive the job.
    std::thread([&d, busy, job = *done] {
        if (Status failed = job->wait(); !failed) {
            d.s.log(busy + " result=failed: " + pathless(failed.error()).message);
        }
    }).detach();
    return {202, {}};
}

}  // namespace vellik
