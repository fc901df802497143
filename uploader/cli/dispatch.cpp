#include "discovery/choice.h"
#include "discovery/clients.h"
#include "installation/setup.h"
#include "cli/commands.h"
#include "frame/link.h"
#include "platform/platform.h"

namespace vellik {

Error notAvailable(const std::string& command) {
    return makeError("The " + command + " command is not available in this version yet.");
}

Status dispatch(const std::string& command, Options options) {
    if (command == "uninstall") return platform::unregisterAgent();

    auto opened = openState();
    if (!opened) return pathless(opened.error());
    State& state = *opened;

    // Before every command but uninstall, misspelt ones included; never fails.
    readClients(state, options.endpoint);

    if (command == "setup" || command == "install") {
        bool dialog = command == "setup";
        auto root = chooseInstall(options.wow, savedGameFolder());
        if (!root) {
            if (dialog && !is(root.error(), errSelectionCancelled)) platform::showDialog(root.error().message, true);
            return root.error();
        }
        options.args = withWow(options.args, *root);
        options.wow = *root;
        return setup(state, options, dialog);
    }
    if (command == "link") {
        Interrupt watch = interrupted();
        Status linked = link(state, watch.stop(), options.endpoint);
        watch.release();
        return linked;
    }
    if (command == "run") return runCommand(state, options);
    if (command == "status") return statusCommand(state, options.wow);
    return makeError("unknown command " + quote(command));
}

}  // namespace vellik
