/*
 * Settles on one game folder root: a named or saved folder is checked first, otherwise the usual
 * places are searched, and the folder picker is used when that gives no single answer, unless
 * asking is off. pickInstall loops the picker through selectGameFolder, feeding each rejected
 * folder and its reason into the next prompt. orGiveIt adds the --wow hint to any picker failure
 * except a cancellation.
 */
#include "discovery/choice.h"

#include <algorithm>
#include <vector>

#include "discovery/clients.h"
#include "discovery/discover.h"
#include "discovery/installation.h"
#include "platform/picker.h"

namespace vellik {

const ErrorTag errSelectionCancelled{"installation cancelled"};

namespace {

constexpr char giveIt[] = " Give the game folder with --wow=FOLDER.";

// A picker that could not even open leaves the command line as the way.
Result<std::string> orGiveIt(Result<std::string> picked) {
    // Success and a cancellation pass through unchanged, so callers can still test for
    // errSelectionCancelled; any other failure keeps its cause and gains the --wow hint.
    if (picked || is(picked.error(), errSelectionCancelled)) return picked;
    return wrap(picked.error().message + giveIt, picked.error());
}

}  // namespace

Result<std::string> chooseInstall(const std::string& explicitFolder, const std::string& saved, Asking asking) {
    if (!explicitFolder.empty() || !saved.empty()) {
        // An explicit folder wins over the saved one; the saved one is not tried even when the
        // explicit one fails.
        const std::string& folder = explicitFolder.empty() ? saved : explicitFolder;
        auto found = clientsIn(folder);
        if (found && !found->empty()) return found->front().root;
        std::string why = found ? "WoW Forever is not installed in the selected folder." : found.error().message;
        if (asking == Asking::never) {
            return wrap("The game folder " + folder + " cannot be used: " + why + giveIt,
                        found ? makeError(why) : found.error());
        }
        return orGiveIt(pickInstall(folder, why));
    }
    auto found = validInstalls(searchedFolders());
    if (found.size() == 1) return found.front().root;
    if (found.empty()) {
        if (asking == Asking::never) return makeError(std::string("WoW Forever was not found automatically.") + giveIt);
        return orGiveIt(pickInstall("", "WoW Forever was not found automatically."));
    }
    if (asking == Asking::never) {
        std::string roots;
        for (const auto& install : found) {
            // One root holding several clients appears several times but is listed once: installs
            // at /A (two clients) and /B give "/A, /B, ", cut to "/A, /B" below.
            if (roots.find(install.root + ", ") == std::string::npos) roots += install.root + ", ";
        }
        return makeError("More than one WoW Forever installation was found: " + roots.substr(0, roots.size() - 2) +
                         "." + giveIt);
    }
    return orGiveIt(
        pickInstall(found.front().root, "More than one WoW Forever installation was found. Choose the one you play."));
}

Result<std::string> pickInstall(const std::string& initial, const std::string& reason) {
    std::string folder = initial, why = reason;
    // Ends only with a usable root or a picker error, cancellation included; each rejected choice
    // becomes the next starting folder and its reason the next prompt.
    for (;;) {
        auto chosen = selectGameFolder(folder, why);
        if (!chosen) return chosen.error();
        auto found = clientsIn(*chosen);
        if (found && !found->empty()) return found->front().root;
        folder = *chosen;
        why = found ? "WoW Forever is not installed in the selected folder." : found.error().message;
    }
}

Result<std::string> selectGameFolder(const std::string& initial, const std::string& reason) {
    auto picked = platform::pickFolder(reason + " " + pickerHint(), initial);
    if (!picked) return wrap("The game folder picker could not open: " + pathless(picked.error()).message + ".", pathless(picked.error()));
    std::string folder = trimSpace(*picked);
    // A blank answer, spaces alone included, counts as the user cancelling.
    if (folder.empty()) return makeError(errSelectionCancelled);
    return folder;
}

std::string pickerHint() {
    std::vector<std::string> names;
    if (auto clients = knownClients()) {
        for (const auto& client : *clients) {
            // Each flavor once, in contract order: clients _retail_ and _classic_ give "its
            // _retail_ or _classic_ folder".
            if (std::find(names.begin(), names.end(), client.flavor) == names.end()) names.push_back(client.flavor);
        }
    }
    if (names.empty()) return "Select the World of Warcraft folder.";
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? " or " : "") + names[i];
    return "Select the World of Warcraft folder or its " + joined + " folder.";
}

}  // namespace vellik
