/*
 * Installs the uploader: finds the game clients, installs the addon, records the game folder,
 * copies the running program or the bundle around it to its installed place, registers it as a
 * login agent, then links the computer to an account and runs a first pass. bundle picks the unit
 * that is copied: a macOS .app, a portable tree with bin, lib and plugins folders, or the bare
 * executable. setup runs installAll and then prints the report to stdout or, in dialog mode, shows
 * the error or opens a window or browser page.
 */
#include "installation/setup.h"

#include <cstdio>
#include <sys/stat.h>

#include "discovery/installation.h"
#include "common/build_config.h"
#include "common/files.h"
#include "site/link.h"
#include "site/network.h"
#include "installation/addon.h"
#include "installation/dir.h"
#include "platform/platform.h"
#include "platform/self.h"
#include "records/upload.h"

namespace vellik {

namespace {

// Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is returned.
std::string baseOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "/usr" gives "" as well, since the slash is at 0; bundle's name checks then fail.
    if (slash == std::string::npos) return "";
    return path.substr(0, slash);
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    // {"a", "b"} with " and " gives "a and b"; no parts give "".
    for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? separator : "") + parts[i];
    return out;
}

// The agent starts the service with the forwarded options.
std::vector<std::string> agentArguments(const std::vector<std::string>& args) {
    // {"--x"} becomes {"run", "--x"}.
    std::vector<std::string> out{"run"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

}  // namespace

Bundle bundle(const std::string& exe) {
    std::string macos = parentOf(exe);
    std::string contents = parentOf(macos);
    std::string app = parentOf(contents);
    // "/A/X.app/Contents/MacOS/x" gives source "/A/X.app" and inner "Contents/MacOS/x"; a folder
    // named just ".app" is refused.
    if (baseOf(macos) == "MacOS" && baseOf(contents) == "Contents" && endsWith(baseOf(app), ".app") &&
        baseOf(app) != ".app") {
        return {app, "Quillmere.app", "Contents/MacOS/" + baseOf(exe)};
    }
    std::string bin = parentOf(exe);
    std::string root = parentOf(bin);
    // "/opt/v/bin/p" with "/opt/v/lib" and "/opt/v/plugins" as folders gives source "/opt/v",
    // inner "bin/p" and the portable flag.
    if (baseOf(bin) == "bin" && !root.empty() && isFolder(join(root, "lib")) && isFolder(join(root, "plugins"))) {
        return {root, portableBundleName, "bin/" + baseOf(exe), true};
    }
    // The executable alone, with no inner path.
    return {exe, "orvane-vellik", ""};
}

Result<std::string> portableHome() {
    std::string data = platform::userFolders().data;
    if (data.empty()) return makeError("neither $XDG_DATA_HOME nor $HOME names a folder");
    return join(data, "orvane-vellik");
}

std::string bundleTarget(const std::string& exe) { return bundle(exe).source; }

Result<std::string> installSelf(const std::string& dir) {
    auto exe = platform::runningProgram();
    if (!exe) return exe.error();
    if (platform::packagedProgram(*exe)) {
        // The package's program runs where it is and is upgraded by the
        // package; a copy from an earlier setup would only be a stale twin.
        (void)removeFile(join(dir, "orvane-vellik"));
        (void)removeFile(join(dir, build::controlProgram));
        return *exe;
    }
    Bundle b = bundle(*exe);
    std::string target = join(dir, b.name);
    // A portable tree is installed into the user's data folder, not into dir.
    if (b.portable) {
        auto home = portableHome();
        if (!home) return home.error();
        target = *home;
    }
    // When same reports source and target as one place, nothing is copied and the running path is
    // returned.
    bool installed = same(b.source, target);
    if (!installed) {
        if (auto replaced = replace(b.source, target); !replaced) return replaced.error();
    }
    if (b.portable) {
        // The menu entry and icons come from the installed copy.
        if (auto placed = platform::writeDesktopEntry(target); !placed) return placed.error();
    }
    if (installed) return *exe;
    // An installed bundle's program sits at its inner path, e.g. target "/d/X.app" gives
    // "/d/X.app/Contents/MacOS/x".
    return b.inner.empty() ? target : join(target, b.inner);
}

InstallOutcome installAll(State& state, const RunConfig& options) {
    InstallOutcome out;
    auto found = clientsIn(options.wow);
    if (!found) {
        out.error = found.error();
        return out;
    }
    // The first client's root is the game folder used for the arguments, the addon and the saved
    // setting.
    std::string root = found->front().root;
    std::vector<std::string> args = withWow(options.args, root);

    auto addons = installAddon(state, options.endpoint, {root});
    if (!addons) {
        out.error = addons.error();
        return out;
    }
    out.report.push_back("The Quillmere addon is installed in " + joined(*addons, " and ") + ".");

    // Read before the write, so the log can compare the old folder with the new one.
    std::string before = savedGameFolder();
    if (auto saved = state.write("game-folder", root + "\n"); !saved) {
        out.error = pathless(saved.error());
        return out;
    }
    if (before != root) {
        state.log("game folder old=" + (before.empty() ? "(none)" : before) + " new=" + root + " result=changed");
    }

    auto exe = installSelf(state.dir);
    // A failed installSelf takes the same path as a failed registration and gets the same message.
    Status registered = exe ? platform::registerAgent(*exe, agentArguments(args)) : Status(exe.error());
    if (!registered) {
        Error cause = pathless(registered.error());
        out.error = wrap("The uploader could not be installed: " + cause.message, cause);
        return out;
    }
    out.program = *exe;
    out.report.push_back("The uploader starts at login and sends your records to Ambrel.");

    // With a stored key, linking and the first pass are skipped.
    if (!state.readKey().empty()) {
        out.report.push_back("This computer is linked to your Ambrel account.");
        return out;
    }
    Interrupt watch = interrupted();
    if (auto linked = link(state, watch.stop(), options.endpoint); !linked) {
        out.error = wrap("This computer is not linked to an Ambrel account yet (" + linked.error().message +
                             "). Open Quillmere again to link it.",
                         linked.error());
        return out;
    }
    out.report.push_back("This computer is now linked to your Ambrel account.");
    // A failure of the first pass is recorded while the report gathered so far is kept.
    auto first = pass(state, root, options.endpoint, nullptr, addonSteps(state, options.endpoint));
    if (first.error) out.error = *first.error;
    return out;
}

Status setup(State& state, const RunConfig& options, bool dialog, const OpenWindow& openWindow) {
    // Asked before anything is installed: a key the site rejects is dropped,
    // so that the steps below link the computer again.
    bool linked = keyAccepted(state, options.endpoint);
    InstallOutcome done = installAll(state, options);

    if (!dialog) {
        // Without a dialog the report is printed even after an error; the error is still returned
        // below.
        std::fputs((joined(done.report, "\n") + "\n").c_str(), stdout);
        std::fflush(stdout);
    } else if (done.error) {
        platform::showDialog(done.error->message, true);
    } else if (linked) {
        if (auto origin = siteBase(options.endpoint); origin) {
            if (auto opened = openWindow(done.program, *origin); !opened) {
                (void)platform::openBrowser(site(*origin + "/account/quillmere"));
            }
        }
    }
    if (done.error) return *done.error;
    return {};
}

}  // namespace vellik
