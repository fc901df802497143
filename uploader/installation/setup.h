// Turning a downloaded copy of the program into a working installation: the
// addon in the game, the game folder saved, the program copied into the
// state folder, the login agent registered, the computer linked, a first pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "state/run_config.h"
#include "common/error.h"
#include "state/state.h"

namespace vellik {

// The portable Linux bundle's folder as released: bin/ with both programs,
// lib/ with their libraries, plugins/ with Qt's.
inline constexpr const char* portableBundleName = "orvane-vellik-linux-x86_64";

// Where the running program's installable unit is.
struct Bundle {
    std::string source;  // the ".app" or portable folder, or the program file itself
    std::string name;    // its name once installed: "Quillmere.app", portableBundleName or "orvane-vellik"
    std::string inner;   // the program's path inside the bundle; empty for a bare program
    bool portable = false;  // the portable Linux bundle, installed in the user's data folder
};

// exe inside "X.app/Contents/MacOS/" is that bundle; exe inside "X/bin/"
// beside "X/lib/" and "X/plugins/" is a portable bundle; any other path is a
// bare program.
Bundle bundle(const std::string& exe);

// Where a portable bundle is installed: $XDG_DATA_HOME/orvane-vellik.
Result<std::string> portableHome();

// The live copy that an update replaces: the bundle folder, or the program file.
std::string bundleTarget(const std::string& exe);

// Copies the running program (its bundle, or its file) into dir unless it
// already runs from there or is the packaged program; returns the installed
// program's path.
Result<std::string> installSelf(const std::string& dir);

// What installAll did: sentences for the user, one per step reached, the
// installed program, and the failure that ended it.
struct InstallOutcome {
    std::vector<std::string> report;
    std::string program;  // empty unless the program was installed and registered
    std::optional<Error> error;
};

// The installation steps after the game folder was chosen (options.wow); a
// failing step ends the sequence and what was done stays done.
InstallOutcome installAll(State& state, const RunConfig& options);

// Opens the control app's window from the installed program, for a computer
// that was already linked; handed in by whoever assembles the commands.
using OpenWindow = std::function<Status(const std::string& program, const std::string& origin)>;

// "setup" (dialog on: failures in a dialog, then the control window or the
// account page) and "install" (dialog off: the report on standard output).
Status setup(State& state, const RunConfig& options, bool dialog, const OpenWindow& openWindow);

}  // namespace vellik
