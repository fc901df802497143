#include <cstdio>
#include <vector>

#include "discovery/choice.h"
#include "discovery/clients.h"
#include "installation/setup.h"
#include "cli/commands.h"
#include "frame/link.h"
#include "platform/platform.h"

namespace vellik {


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
        Status linked = link(state, watch.stop(), options.endpoint, platform::openBrowser, options.replace);
        watch.release();
        if (!linked && is(linked.error(), errAlreadyLinked)) {
            return wrap("This computer is already linked to an Ambrel account. To link it to another account "
                        "instead, run \"orvane-vellik link --replace\".",
                        linked.error());
        }
        return linked;
    }
    if (command == "run") return runCommand(state, options);
    if (command == "status") return statusCommand(state, options.wow);
    return makeError("unknown command " + quote(command));
}

int runCommandLine(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseArgs(arguments, arguments.empty() && platform::hasTerminal());
    if (parsed.exitStatus >= 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitStatus;
    }
    auto result = dispatch(parsed.command, std::move(parsed.options));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace vellik
