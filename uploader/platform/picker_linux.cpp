// Linux: zenity, else kdialog. Both print the chosen folder and end with
// status 1 when the user cancels.
#include "platform/picker.h"
#include "platform/process.h"

#include <cstdlib>

namespace vellik::platform {

namespace {

Result<std::string> answer(const std::string& program, const Result<ProgramRun>& run) {
    if (!run) return run.error();
    if (run->exitStatus == 1) return std::string();
    if (run->exitStatus != 0) return exitError(program, *run);
    return run->output;
}

}  // namespace

Result<std::string> pickFolder(const std::string& prompt, const std::string& initial) {
    // Without a display zenity ends with status 1, which would read as the
    // player's cancel (kdialog aborts).
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        return makeError("there is no desktop display to show it on (DISPLAY and WAYLAND_DISPLAY are not set)");
    }
    if (onPath("zenity")) {
        std::vector<std::string> argv{"zenity", "--file-selection", "--directory", "--title=" + prompt};
        // A trailing slash opens the folder itself rather than selecting it in its parent.
        if (!initial.empty()) argv.push_back("--filename=" + (initial.back() == '/' ? initial : initial + "/"));
        return answer("zenity", runProgramStatus(argv));
    }
    if (onPath("kdialog")) {
        std::vector<std::string> argv{"kdialog", "--title", prompt, "--getexistingdirectory"};
        if (!initial.empty()) argv.push_back(initial);
        return answer("kdialog", runProgramStatus(argv));
    }
    return makeError("no folder chooser (zenity or kdialog) is installed");
}

}  // namespace vellik::platform
