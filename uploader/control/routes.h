// The local API's routes and the handling common to them: admission first,
// then status, events, a save's data, and the commands.
#pragma once

#include <functional>
#include <string>

#include "control/server.h"
#include "common/error.h"
#include "common/json.h"

namespace vellik {

struct Daemon;

// The request handler for the daemon's server, built each time it listens.
RequestHandler routes(Daemon& d);
// Which requests the server treats as the control app's: those that carry
// the valid token and that admission would let in by it.
Privileged tokenHolder(const Daemon& d);

// What a command's operation reports: the success code, or an error that
// the answer turns into 409 or 500.
struct Outcome {
    unsigned code = 200;
    Status error;
};

// A command's body, read from one JSON value; the error text when it does not fit.
using BodyReader = std::function<Status(const Json& value)>;

// The common POST handling: JSON media type, one JSON value read into the
// command's body, the operation, and the status document after it. True when
// the command was accepted (its body was read and the operation ran).
bool command(Daemon& d, const ApiRequest& request, Reply& reply, const BodyReader& readBody,
             const std::function<Outcome()>& run);

// Runs a job and waits for it (200 with its error).
Outcome await(Daemon& d, const std::string& busy, std::function<Status()> run);
// Queues a job and answers 202 at once; its failure is logged.
Outcome start(Daemon& d, const std::string& busy, std::function<Status()> run);

// The event stream: one status event at once, then one per change.
void events(Daemon& d, Reply& reply);
// GET /v1/saves/{id}: the converted data of the save with that id.
void saveData(Daemon& d, const std::string& id, Reply& reply);

}  // namespace vellik
