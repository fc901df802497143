/*
 * Validates a Mach-O program from its headers alone. checkMachO reads the first word big-endian
 * and sends a universal header to checkFat, or else checks a single image spanning the whole file.
 * checkFat reads the architecture table and validates each listed image with checkImage. It
 * requires each (cpu, subtype) pair to be distinct, each cpu to match its image's header, and all
 * images to share one file type. Every read goes through File::readAt, which checks bounds against
 * the size from fstat, so a damaged offset fails instead of reading past the end.
 */
#include "discovery/macho.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vellik {

namespace {

// The thin magics are tried in both byte orders; the universal magics are compared big-endian
// only.
constexpr std::uint32_t magic32 = 0xfeedface;
constexpr std::uint32_t magic64 = 0xfeedfacf;
constexpr std::uint32_t magicFat = 0xcafebabe;
constexpr std::uint32_t magicFat64 = 0xcafebabf;

// The 32-bit header holds seven 4-byte words; the 64-bit one adds a reserved word. A fat_arch has
// five 4-byte fields, and a fat_arch_64 widens offset and size to 8 bytes and adds a reserved
// word.
constexpr std::uint64_t header32Size = 28;
constexpr std::uint64_t header64Size = 32;
constexpr std::uint64_t fatArchSize = 20;
constexpr std::uint64_t fatArch64Size = 32;
// Far above any real program's; keeps a damaged count from costing much.
constexpr std::uint32_t maxArches = 64;

// Borrows fd without owning it; checkMachO closes it. size comes from fstat.
struct File {
    int fd;
    std::uint64_t size;

    bool readAt(std::uint64_t offset, std::uint64_t length, std::string& out) const {
        // Written as a subtraction so that offset + length cannot overflow. With size 100 and
        // offset 96, a length of 8 fails because 8 > 4.
        if (offset > size || length > size - offset) return false;
        out.resize(length);
        std::uint64_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
            // An interrupted read is retried and a short one continues; end of file or an error
            // fails the read.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::uint64_t>(n);
        }
        return true;
    }
};

// Callers guarantee four bytes at at. big selects the byte order.
std::uint32_t u32(std::string_view b, size_t at, bool big) {
    auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    if (big) return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    return byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0);
}

std::uint64_t u64(std::string_view b, size_t at, bool big) {
    // In big-endian order the high word comes first; in little-endian it is the second word.
    std::uint64_t hi = u32(b, at + (big ? 0 : 4), big), lo = u32(b, at + (big ? 4 : 0), big);
    return hi << 32 | lo;
}

struct Image {
    std::uint32_t cpu = 0;
    std::uint32_t type = 0;
};

// One Mach-O image at [offset, offset+length) of the file: a complete header
// and load commands that fit in it.
Result<Image> checkImage(const File& file, std::uint64_t offset, std::uint64_t length) {
    std::string head;
    // The slice must at least hold the magic.
    if (length < 4 || !file.readAt(offset, 4, head)) return makeError("truncated header");
    bool big;
    std::uint64_t headerSize;
    if (std::uint32_t m = u32(head, 0, false); m == magic32 || m == magic64) {
        big = false;
        headerSize = m == magic64 ? header64Size : header32Size;
    } else if (m = u32(head, 0, true); m == magic32 || m == magic64) {
        big = true;
        headerSize = m == magic64 ? header64Size : header32Size;
    } else {
        return makeError("invalid magic number");
    }
    // The header is read again at its full size now that the width is known.
    if (length < headerSize || !file.readAt(offset, headerSize, head)) return makeError("truncated header");
    // cputype is at offset 4 and filetype at 12; ncmds and sizeofcmds follow at 16 and 20.
    Image image{u32(head, 4, big), u32(head, 12, big)};
    std::uint32_t commands = u32(head, 16, big);
    std::uint64_t commandBytes = u32(head, 20, big);
    std::string block;
    // length >= headerSize was checked above, so this subtraction cannot wrap.
    if (commandBytes > length - headerSize || !file.readAt(offset + headerSize, commandBytes, block)) {
        return makeError("load commands past the end");
    }
    std::string_view rest = block;
    for (std::uint32_t i = 0; i < commands; ++i) {
        if (rest.size() < 8) return makeError("command block too small");
        std::uint32_t commandSize = u32(rest, 4, big);
        // Each cmdsize must be at least 8 and fit in what remains. For example, with 2 commands in
        // 16 bytes and a first cmdsize of 16, the second command finds 0 bytes and fails. Bytes
        // left after the last command are allowed.
        if (commandSize < 8 || commandSize > rest.size()) return makeError("invalid command block size");
        rest.remove_prefix(commandSize);
    }
    return image;
}

// fat header = magic count { arch }, all big-endian; each arch names an image.
Status checkFat(const File& file, bool wide) {
    std::string head;
    if (!file.readAt(4, 4, head)) return makeError("invalid fat header");
    std::uint32_t count = u32(head, 0, true);
    if (count < 1) return makeError("file contains no images");
    // The cap keeps count * entrySize at most 2048 bytes.
    if (count > maxArches) return makeError("too many images");
    std::uint64_t entrySize = wide ? fatArch64Size : fatArchSize;
    std::string table;
    if (!file.readAt(8, count * entrySize, table)) return makeError("invalid fat header");
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    std::uint32_t firstType = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        size_t at = i * entrySize;
        std::uint32_t cpu = u32(table, at, true), subtype = u32(table, at + 4, true);
        std::uint64_t offset = wide ? u64(table, at + 8, true) : u32(table, at + 8, true);
        std::uint64_t size = wide ? u64(table, at + 16, true) : u32(table, at + 12, true);
        if (!seen.insert({cpu, subtype}).second) return makeError("duplicate architecture");
        // This is the same overflow-safe bound as readAt.
        if (offset > file.size || size > file.size - offset) return makeError("image past the end");
        auto image = checkImage(file, offset, size);
        if (!image) return image.error();
        if (image->cpu != cpu) return makeError("architecture does not match its image");
        // Every image's file type must equal the first image's.
        if (i == 0) firstType = image->type;
        else if (image->type != firstType) return makeError("image types differ");
    }
    return {};
}

}  // namespace

Status checkMachO(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    struct stat st {};
    Status result;
    if (::fstat(fd, &st) != 0) {
        result = pathError("stat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
        result = makeError("not a regular file");
    } else {
        File file{fd, static_cast<std::uint64_t>(st.st_size)};
        std::string head;
        if (!file.readAt(0, 4, head)) {
            result = makeError("truncated header");
        } else if (std::uint32_t m = u32(head, 0, true); m == magicFat || m == magicFat64) {
            result = checkFat(file, m == magicFat64);
        } else if (auto image = checkImage(file, 0, file.size); !image) {
            result = image.error();
        }
    }
    ::close(fd);
    // result stays an empty success unless a check fails; the descriptor is closed on every path
    // after a successful open.
    return result;
}

}  // namespace vellik
