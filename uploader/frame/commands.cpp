#include "frame/commands.h"

#include <cstdio>

namespace vellik {

Status runCommand(State&, const Options& options) {
    if (!options.once) return notAvailable("background service (run without --once)");
    return notAvailable("upload pass (run --once)");
}

Status statusCommand(State& state, const std::string&) {
    std::printf("install id: %s\n", state.install.c_str());
    std::printf("linked: %s\n", state.readKey().empty() ? "no" : "yes");
    std::fflush(stdout);
    return {};
}

}  // namespace vellik
