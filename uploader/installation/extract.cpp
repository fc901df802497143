/*
 * Checks that archive entry names stay inside the unpack folder, reads an entry's Unix mode from
 * its external attributes, and unpacks an archive file by opening it with openArchive and calling
 * unpackTo with the folder.
 */
#include "installation/extract.h"

#include "discovery/installation.h"
#include "common/files.h"
#include "installation/addon.h"

namespace vellik {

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
    // Unix archivers keep st_mode in the upper 16 bits, so 0x81ED0000 gives 0100755.
    return static_cast<mode_t>(attributes >> 16);
}

Status extractZip(const std::string& archive, const std::string& folder) {
    auto opened = openArchive(archive);
    if (!opened) return opened.error();
    return opened->unpackTo(folder);
}

}  // namespace vellik
