// The addon package's reading on arbitrary archives: the zip library's
// entries through this program's checks, then the tree copied out into a
// fresh folder, which must then hold nothing but folders and plain files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "../memory_file.h"
#include "installation/addon.h"
#include "installation/dir.h"

namespace {

// Every name stays inside the tree.
bool localNames(const vellik::AddonArchive& archive) {
    for (const auto& name : archive.names()) {
        if (name.empty() || name.front() == '/') return false;
        for (size_t start = 0; start <= name.size();) {
            size_t slash = name.find('/', start);
            std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (part == "..") return false;
            start = slash == std::string::npos ? name.size() + 1 : slash + 1;
        }
    }
    return true;
}

bool onlyFoldersAndFiles(const std::string& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        auto type = it->symlink_status(ec).type();
        if (type != std::filesystem::file_type::directory && type != std::filesystem::file_type::regular) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const int fd = memoryFile("fuzz_addon_archive");
    static const std::string work = [] {
        char folder[] = "/tmp/fuzz_addon_archive.XXXXXX";
        return std::string(::mkdtemp(folder) ? folder : "");
    }();
    if (work.empty() || !refill(fd, data, size)) return 0;
    auto archive = vellik::openArchive(fd, size);
    if (!archive) {
        if (archive.error().message.empty()) __builtin_trap();   // a refusal always says why
        return 0;
    }
    if (!localNames(*archive)) __builtin_trap();
    for (const auto& name : archive->names()) {
        if (name.back() != '/') (void)archive->read(name);
    }
    std::string target = work + "/tree";
    (void)archive->copyTo(target);
    if (!onlyFoldersAndFiles(work)) __builtin_trap();
    (void)vellik::removeAll(target);
    return 0;
}
