/*
 * Routes a command name to its handler. uninstall runs before the state is opened, so it works
 * even when that state cannot be opened. Every other command opens the state, refreshes clients (a
 * no-op here), then dispatches; unknown names give a quoted error.
 */
#include "frame/commands.h"
#include "platform/platform.h"

namespace vellik {

Error notAvailable(const std::string& command) {
    return makeError("The " + command + " command is not available in this version yet.");
}

namespace {

// The contract refresh; it never fails the command.
void refreshClients(State&, const std::string&) {}

}  // namespace

Status dispatch(const std::string& command, Options options) {
    if (command == "uninstall") return platform::unregisterAgent();

    auto opened = openState();
    if (!opened) return pathless(opened.error());
    State& state = *opened;

    // Runs before any command is chosen, including those that only report they are not available.
    refreshClients(state, options.endpoint);

    if (command == "setup" || command == "install" || command == "link") return notAvailable(command);
    if (command == "run") return runCommand(state, options);
    if (command == "status") return statusCommand(state, options.wow);
    return makeError("unknown command " + quote(command));
}

}  // namespace vellik
