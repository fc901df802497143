#include "cli/commands.h"

#include <cstdio>

#include "frame/settings.h"
#include "manifest/manifest.h"
#include "records/upload.h"
#include "service/daemon.h"

namespace vellik {

Status checkCommand(State& state) {
    (void)readSettings(state);
    std::printf("%s\n", runningVersion().c_str());
    std::fflush(stdout);
    return {};
}

Status runCommand(State& state, const Options& options) {
    if (!options.once) return serve(state, options);
    auto outcome = pass(state, options.wow, options.endpoint);
    size_t notSent = 0;
    for (const auto& r : outcome.results) notSent += r.state != "sent";
    if (outcome.error) return *outcome.error;
    if (notSent == 0) return {};
    return makeError(std::to_string(notSent) + " save(s) not sent");
}

std::string saveStatus(const State& state, const Save& save) {
    Converted c;
    if (auto converted = convert(state, save, c); !converted) return "unreadable: " + converted.error().message;
    return state.sent(save.path, state.readKey(), c.hash) ? "sent" : "not sent";
}

Status statusCommand(State& state, const std::string& wow) {
    std::printf("install id: %s\n", state.install.c_str());
    std::printf("linked: %s\n", state.readKey().empty() ? "no" : "yes");
    auto found = installs(wow);
    if (found.empty()) {
        if (auto reason = folderReason(wow); !reason) std::printf("game folder: %s\n", reason.error().message.c_str());
    }
    auto saves = allSaves(found);
    if (saves.empty()) std::printf("no Quillmere saves found\n");
    for (size_t i = 0; i < saves.size(); ++i) {
        std::printf("%zu. %s: %s\n", i + 1, saves[i].flavor.c_str(), saveStatus(state, saves[i]).c_str());
    }
    std::fflush(stdout);
    return {};
}

}  // namespace vellik
