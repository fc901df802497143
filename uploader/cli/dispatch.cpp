#include <cstdio>
#include <vector>

#include "discovery/choice.h"
#include "discovery/clients.h"
#include "installation/guard.h"
#include "control/launch.h"
#include "installation/setup.h"
#include "platform/self.h"
#include "cli/commands.h"
#include "site/link.h"
#include "state/log_writer.h"
#include "platform/platform.h"

namespace vellik {

namespace {

// Who writes the log's lines: the service, or the command by its name.
void markWriter(const ParsedArgs& parsed) {
    markLogWriter(parsed.command == "run" && !parsed.options.once ? "service" : parsed.command);
}

}  // namespace

Status dispatch(const std::string& command, RunConfig options) {
    if (command == "uninstall") return uninstallCommand();

    auto dir = stateFolder();
    if (!dir) return dir.error();
    auto opened = openStateAt(*dir);
    if (!opened) {
        // Standard error gets it from the caller; the log too, so that a
        // service started at login leaves the reason where the player looks.
        Error err = pathless(opened.error());
        recordFailure(*dir, "start command=" + command + " result=failed: " + err.message);
        return err;
    }
    State& state = *opened;

    if (command == "check") return checkCommand(state);

    // Before every command but uninstall and check; never fails.
    readClients(state, options.endpoint);

    if (command == "setup" || command == "install") {
        bool dialog = command == "setup";
        // install runs from scripts and terminals: it names the problem instead of asking.
        auto root = chooseInstall(options.wow, savedGameFolder(), dialog ? Asking::picker : Asking::never);
        if (!root) {
            if (dialog && !is(root.error(), errSelectionCancelled)) platform::showDialog(root.error().message, true);
            return root.error();
        }
        options.args = withWow(options.args, *root);
        options.wow = *root;
        return setup(state, options, dialog, [&state](const std::string& program, const std::string& origin) {
            return openControl(state, program, origin);
        });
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
    if (command == "run") {
        Status ran = runCommand(state, options);
        // The service returns only when it could not start.
        if (!ran && !options.once) recordFailure(state.dir, "start command=run result=failed: " + ran.error().message);
        return ran;
    }
    if (command == "status") return statusCommand(state, options.wow);
    return makeError("unknown command " + quote(command));
}

void guardStart(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseArgs(arguments, arguments.empty() && platform::hasTerminal());
    if (parsed.exitStatus >= 0 || parsed.command != "run" || parsed.options.once) return;
    markWriter(parsed);
    auto opened = openState();
    auto exe = platform::runningProgram();
    if (!opened || !exe) return;
    // Kept for the guard's timer, which lives as long as the process.
    static State* kept = new State(std::move(*opened));
    guardUpdate(*kept, *exe);
}

int runCommandLine(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseArgs(arguments, arguments.empty() && platform::hasTerminal());
    if (parsed.exitStatus >= 0) {
        // What was asked for (help, version) goes to standard output.
        std::fputs(parsed.message.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
        return parsed.exitStatus;
    }
    markWriter(parsed);
    beginLogRound();
    bool chosen = arguments.empty() || arguments[0].starts_with("-");
    if (chosen && parsed.command == "run" && !parsed.options.once && platform::hasTerminal()) {
        std::fputs("orvane-vellik is serving in the foreground; press Ctrl+C to stop it.\n"
                   "\"orvane-vellik setup\" makes it start in the background at every login instead.\n",
                   stderr);
    }
    auto result = dispatch(parsed.command, std::move(parsed.options));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace vellik
