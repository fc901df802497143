#include "installation/extract.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/installation.h"
#include "frame/files.h"

namespace vellik {

namespace {

Error zipError(const std::string& op, zip_error_t* error) {
    return makeError(op + ": " + zip_error_strerror(error));
}

Error archiveError(const std::string& op, zip_t* archive) { return zipError(op, zip_get_error(archive)); }

std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Copies the entry's content into a new file at path.
Status writeEntry(zip_t* archive, zip_uint64_t index, const std::string& path, mode_t mode) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return archiveError("open archive entry", archive);
    // Never through a link: the folder is fresh, and nothing in it may point elsewhere.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return pathError("open", path, errno);
    Status copied;
    char buffer[65536];
    for (;;) {
        zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
        if (n < 0) {
            // Also a content whose checksum does not match its header.
            copied = zipError("read archive entry", zip_file_get_error(entry.get()));
            break;
        }
        if (n == 0) break;
        copied = writeAll(fd, std::string_view(buffer, static_cast<size_t>(n)), path);
        if (!copied) break;
    }
    int closed = ::close(fd);
    if (!copied) return copied;
    if (closed != 0) return pathError("close", path, errno);
    return {};
}

}  // namespace

bool localName(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    std::string clean = cleanPath(name);
    return clean != ".." && clean.rfind("../", 0) != 0;
}

mode_t entryMode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return 0;
    if (system != ZIP_OPSYS_UNIX) return 0;
    return static_cast<mode_t>(attributes >> 16);
}

Status extractFile(zip_t* archive, zip_uint64_t index, const std::string& folder) {
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return archiveError("read archive entry name", archive);
    std::string name = raw;
    mode_t mode = entryMode(archive, index);
    if (!localName(name) || S_ISLNK(mode)) return makeError("unexpected archive entry " + quote(name));

    std::string path = join(folder, cleanPath(name));
    if (name.back() == '/' || S_ISDIR(mode)) return makeDirs(path, 0755);
    if (auto made = makeDirs(parentOf(path), 0755); !made) return made;
    // Archives made elsewhere carry no permission bits; their files are plain data.
    mode_t bits = (mode & 0777) != 0 ? (mode & 0777) : 0644;
    return writeEntry(archive, index, path, bits | 0600);
}

Status extractZip(const std::string& archive, const std::string& folder) {
    int code = 0;
    zip_t* opened = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (opened == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        Error err = zipError("open archive", &error);
        zip_error_fini(&error);
        return err;
    }
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(opened, zip_discard);
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (auto done = extractFile(zip.get(), static_cast<zip_uint64_t>(i), folder); !done) return done;
    }
    return {};
}

}  // namespace vellik
