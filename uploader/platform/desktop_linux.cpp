// Linux: the menu entry and icons of a portable bundle that setup installed
// in the user's data folder, as the desktop's menus look for them.
#include <cerrno>
#include <string>

#include "common/files.h"
#include "platform/platform.h"

namespace vellik::platform {

namespace {

constexpr const char* entryName = "quillmere.desktop";
constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
// The icons are a few kilobytes; anything larger is no icon of ours.
constexpr size_t iconLimit = 1 << 20;

// The icon files as (path below share/icons, the same below $XDG_DATA_HOME/icons).
std::vector<std::string> iconFiles() {
    std::vector<std::string> files;
    for (int size : iconSizes) {
        files.push_back("hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/quillmere.png");
    }
    files.push_back("hicolor/scalable/apps/quillmere.svg");
    return files;
}

Result<std::string> dataHome() {
    std::string data = userFolders().data;
    if (data.empty()) return makeError("neither $XDG_DATA_HOME nor $HOME names a folder");
    return data;
}

// One Exec argument: quoted, the characters reserved inside quotes escaped
// with a backslash that the value's own escaping doubles again, and "%"
// doubled for the field codes.
std::string execArgument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\') out += "\\\\\\";
        else if (c == '"' || c == '`' || c == '$') out += "\\\\";
        else if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

Status writeDesktopEntry(const std::string& root) {
    auto data = dataHome();
    if (!data) return data.error();
    for (const auto& icon : iconFiles()) {
        auto content = readPlain(join(root, "share/icons/" + icon), iconLimit);
        if (!content) continue;  // a bundle without this size
        std::string target = join(*data, "icons/" + icon);
        if (auto made = makeDirs(target.substr(0, target.find_last_of('/')), 0755); !made) return made.error();
        if (auto written = writeAtomic(target, *content, 0644); !written) return written.error();
    }
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillmere\n"
        "GenericName=Game record uploader\n"
        "Comment=Shows the uploader's status and sends your World of Warcraft records to Ambrel\n"
        "Exec=" + execArgument(join(root, "bin/quillmere")) + "\n"
        "Icon=quillmere\n"
        "Terminal=false\n"
        "Categories=Game;\n"
        "Keywords=World of Warcraft;WoW;addon;upload;\n"
        "StartupNotify=false\n"
        "StartupWMClass=Quillmere\n";
    std::string folder = join(*data, "applications");
    if (auto made = makeDirs(folder, 0755); !made) return made.error();
    return writeAtomic(join(folder, entryName), entry, 0644);
}

Status removeDesktopEntry() {
    auto data = dataHome();
    if (!data) return data.error();
    if (auto removed = removeFile(join(*data, std::string("applications/") + entryName)); !removed) return removed;
    for (const auto& icon : iconFiles()) {
        if (auto removed = removeFile(join(*data, "icons/" + icon)); !removed) return removed;
    }
    return {};
}

}  // namespace vellik::platform
