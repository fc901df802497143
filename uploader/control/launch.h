// The control app carried inside the uploader: written beside the program
// when missing or different, and started with the uploader's settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "state/state.h"

namespace vellik {

struct Daemon;

// The control app's executable, byte for byte, as the build embedded it.
std::string_view controlFile();

// Whether contents are the carried copy, or a universal (fat) Mach-O file
// that holds it as one of its slices.
bool sameControl(std::string_view contents);

// Makes sure the control app beside exe (build::controlProgram) is the carried copy (written with
// mode 0755 when missing or different) and returns its path.
Result<std::string> controlApp(const std::string& exe);

// The control app's command line after its program name: "--api", address,
// "--state", folder, "--origin", origin, "--program", exe, then "--tray"
// in tray mode.
std::vector<std::string> controlArguments(const std::string& stateDir, const std::string& origin,
                                          const std::string& exe, bool tray);

// The daemon starts the control app in tray mode each time its API server
// starts; a failure is logged and the daemon runs on.
void startControl(Daemon& d);

// Opens the control app's window, after setup on a linked computer.
Status openControl(const State& state, const std::string& exe, const std::string& origin);

}  // namespace vellik
