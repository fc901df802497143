/*
 * Decides whether a client folder holds a Windows game program. Entries whose names pass
 * isWindowsClientName are sorted, and head() reads up to headLimit bytes of each.
 * checkPortableExecutable then requires an "MZ" start whose PE offset field points at a "PE\0\0"
 * signature with a full COFF header after it. The first name that passes gives true.
 */
#include "discovery/windows_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/files.h"

namespace vellik {

namespace {

// The DOS header's field with the PE header's offset, and how far the check
// reads: a real client's PE header lies within its first few hundred bytes.
constexpr size_t peOffsetField = 0x3c;
constexpr size_t headLimit = 64 * 1024;
// "PE\0\0" and the COFF file header that follows it.
constexpr size_t peHeaderSize = 4 + 20;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::uint32_t le32(std::string_view bytes, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// At most headLimit bytes from the start of a regular file (links followed).
Result<std::string> head(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO, which fstat then rejects.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return pathError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return makeError("not a regular file");
    }
    std::string out(headLimit, '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Errors or end of file stop reading, so a short file gives fewer bytes rather than an
        // error.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

}  // namespace

// Case is ignored: "WowClassicT.exe" leaves middle "t" and passes, "wow.exe" leaves it empty and
// passes, and "Wow-64.exe" fails.
bool isWindowsClientName(std::string_view name) {
    std::string n = lowered(name);
    if (!n.starts_with("wow") || !n.ends_with(".exe")) return false;
    std::string_view middle(n);
    middle = middle.substr(3, middle.size() - 3 - 4);
    if (middle.starts_with("classic")) middle.remove_prefix(7);
    return middle.empty() || (middle.size() == 1 && middle[0] >= 'a' && middle[0] <= 'z');
}

Status checkPortableExecutable(std::string_view bytes) {
    // The bytes must reach past the 4-byte offset field at 0x3c.
    if (bytes.size() < peOffsetField + 4 || !bytes.starts_with("MZ")) return makeError("no DOS header");
    std::uint32_t at = le32(bytes, peOffsetField);
    // The offset must lie past that field and leave 24 bytes. For example, with 200 bytes and
    // offset 128, 72 bytes remain and the check passes.
    if (at < peOffsetField + 4 || at > bytes.size() || bytes.size() - at < peHeaderSize) {
        return makeError("PE header out of range");
    }
    if (bytes.substr(at, 4) != std::string_view("PE\0\0", 4)) return makeError("no PE signature");
    return {};
}

bool hasWindowsClient(const std::string& client) {
    std::vector<std::string> names;
    DIR* d = ::opendir(client.c_str());
    if (d == nullptr) return false;
    while (dirent* entry = ::readdir(d)) {
        if (isWindowsClientName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(d);
    // Sorting makes the result independent of the order readdir lists entries in.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        auto bytes = head(join(client, name));
        // Unreadable or non-regular candidates are skipped, not fatal.
        if (bytes && checkPortableExecutable(*bytes)) return true;
    }
    return false;
}

}  // namespace vellik
