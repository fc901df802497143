// The program archive's unpacking on arbitrary archives: everything it writes
// stays inside the fresh folder, holds nothing but folders and plain files,
// and stays within the archive bounds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "../memory_file.h"
#include "installation/addon.h"
#include "installation/dir.h"
#include "installation/extract.h"

namespace {

// Only folders and plain files under dir; their sizes added up.
bool onlyFoldersAndFiles(const std::string& dir, std::uintmax_t& total) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        auto type = it->symlink_status(ec).type();
        if (type == std::filesystem::file_type::regular) {
            total += it->file_size(ec);
        } else if (type != std::filesystem::file_type::directory) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const int fd = memoryFile("fuzz_program_archive");
    static const std::string work = [] {
        char folder[] = "/tmp/fuzz_program_archive.XXXXXX";
        return std::string(::mkdtemp(folder) ? folder : "");
    }();
    if (work.empty() || !refill(fd, data, size)) return 0;
    std::string out = work + "/out/inner";
    std::filesystem::create_directories(out);

    auto done = vellik::extractZip("/proc/self/fd/" + std::to_string(fd), out);
    if (!done && done.error().message.empty()) __builtin_trap();   // a refusal always says why

    // Nothing beside the target folder, nothing but folders and files in it.
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(work + "/out", ec)) {
        if (entry.path().filename() != "inner") __builtin_trap();
    }
    if (!onlyFoldersAndFiles(work, total)) __builtin_trap();
    if (total > vellik::archiveTotalLimit) __builtin_trap();
    (void)vellik::removeAll(work + "/out");
    return 0;
}
