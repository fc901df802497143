#include <cstdio>
#include <vector>

#include "discovery/choice.h"
#include "discovery/clients.h"
#include "installation/guard.h"
#include "installation/setup.h"
#include "platform/self.h"
#include "cli/commands.h"
#include "frame/link.h"
#include "platform/platform.h"

namespace vellik {


Status dispatch(const std::string& command, Options options) {
    if (command == "uninstall") return platform::unregisterAgent();

    auto opened = openState();
    if (!opened) return pathless(opened.error());
    State& state = *opened;

    if (command == "check") return checkCommand(state);

    // Before every command but uninstall and check, misspelt ones included; never fails.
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

void guardStart(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseArgs(arguments, arguments.empty() && platform::hasTerminal());
    if (parsed.exitStatus >= 0 || parsed.command != "run" || parsed.options.once) return;
    auto opened = openState();
    auto exe = platform::runningProgram();
    if (!opened || !exe) return;
    // Kept for the guard's timer, which lives as long as the process.
    guardUpdate(*new State(std::move(*opened)), *exe);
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
