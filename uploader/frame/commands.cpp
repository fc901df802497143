/*
 * Implements the run and status commands. run only reports which mode is not yet available. status
 * prints the install id, whether a key is stored, why the game folder was rejected when no install
 * is found, and a numbered line for each save of every install found.
 */
#include "frame/commands.h"

#include <cstdio>

#include "frame/files.h"

namespace vellik {

Status runCommand(State&, const Options& options) {
    // Both modes fail for now; the message names the mode that was asked for.
    if (!options.once) return notAvailable("background service (run without --once)");
    return notAvailable("upload pass (run --once)");
}

std::string saveStatus(const State&, const Save& save) {
    // Until saves are converted and uploaded, a readable save is simply not sent.
    auto text = readFile(save.path);
    // Only a read failure is reported; any save that reads is listed as not sent.
    if (!text) return "unreadable: " + pathless(text.error()).message;
    return "not sent";
}

Status statusCommand(State& state, const std::string& wow) {
    std::printf("install id: %s\n", state.install.c_str());
    std::printf("linked: %s\n", state.readKey().empty() ? "no" : "yes");
    auto found = installs(wow);
    if (found.empty()) {
        // The reason is printed only when no install was found and folderReason itself reports an
        // error.
        if (auto reason = folderReason(wow); !reason) std::printf("game folder: %s\n", reason.error().message.c_str());
    }
    std::vector<Save> saves;
    for (const auto& install : found) {
        auto more = flavorSaves(install.root, install.folder);
        saves.insert(saves.end(), more.begin(), more.end());
    }
    if (saves.empty()) std::printf("no Quillmere saves found\n");
    for (size_t i = 0; i < saves.size(); ++i) {
        // Numbering starts at 1, in install order and then in each install's save order.
        std::printf("%zu. %s: %s\n", i + 1, saves[i].flavor.c_str(), saveStatus(state, saves[i]).c_str());
    }
    std::fflush(stdout);
    return {};
}

}  // namespace vellik
