// Zip archives built by the tests, entry by entry, with the modes and names
// (hostile ones included) that a test needs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

#include "support/support.h"

namespace vellik::testing {

struct ArchiveEntry {
    std::string name;     // a name ending in "/" is a folder
    std::string content;  // a link's target for a symbolic link
    mode_t mode = 0;      // type and permission bits; 0 writes no Unix attributes
    bool stored = false;  // kept uncompressed instead of deflated
};

// Writes the entries, in order, as a new zip archive at path.
inline void writeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries) {
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (zip == nullptr) throw std::runtime_error("zip_open " + path);
    for (const auto& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* source = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
            index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_RAW);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
        if (e.stored && zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            throw std::runtime_error(std::string("zip compression: ") + zip_strerror(zip));
        }
        if (e.mode != 0 &&
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(e.mode) << 16) != 0) {
            throw std::runtime_error(std::string("zip attributes: ") + zip_strerror(zip));
        }
    }
    // The buffers above stay alive until the archive is written here.
    if (zip_close(zip) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(zip));
}

// Rewrites the uncompressed size that the archive at path declares for the
// entry name, in its local and its central header alike, as a hostile
// archive would: the content stays what it was.
inline void declareSize(const std::string& path, const std::string& name, std::uint32_t size) {
    std::string bytes = readText(path);
    auto le16 = [&](size_t at) { return size_t(std::uint8_t(bytes[at])) | size_t(std::uint8_t(bytes[at + 1])) << 8; };
    auto put32 = [&](size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; i++) bytes[at + i] = char((v >> (8 * i)) & 0xff);
    };
    int patched = 0;
    for (size_t at = 0; at + 46 < bytes.size(); at++) {
        if (bytes.compare(at, 4, "PK\x03\x04") == 0 && bytes.compare(at + 30, name.size(), name) == 0 &&
            le16(at + 26) == name.size()) {
            put32(at + 22, size);
            patched++;
        } else if (bytes.compare(at, 4, "PK\x01\x02") == 0 && bytes.compare(at + 46, name.size(), name) == 0 &&
                   le16(at + 28) == name.size()) {
            put32(at + 24, size);
            patched++;
        }
    }
    if (patched != 2) throw std::runtime_error("declareSize: " + name + " not found once in each directory");
    writeText(path, bytes);
}

}  // namespace vellik::testing
