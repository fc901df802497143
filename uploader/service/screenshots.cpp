/*
 * Finds lookup packets in new game screenshots and acts on them. LookupRequests::open lists each
 * screenshot folder and reads every new picture through readPacket and findPacket, which let a
 * PacketSearch sample the rows that readPicture decodes. Found packets go to deliver, which
 * deletes the picture and opens the page once per (session, sequence). Pictures that fail are kept
 * in unread and counted in failures, and openLookups copies unread to the daemon and rewatches
 * only when it changed.
 */
#include "service/screenshots.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "site/network.h"
#include "platform/filetime.h"
#include "discovery/discover.h"
#include "discovery/lettercase.h"
#include "platform/platform.h"
#include "service/daemon.h"
#include "service/picture.h"

namespace vellik {

// Every decode failure from findPacket carries this tag, and undecodable counts only errors that
// carry it.
const ErrorTag errUndecodable{"picture cannot be decoded"};

namespace {

std::vector<std::string> entryNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that does not exist, which screenshotFolders may return, gives no names.
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    // Sorted, so pictures are read in name order.
    std::sort(names.begin(), names.end());
    return names;
}

bool pictureName(const std::string& name) {
    // The extension starts at the last dot, so "a.tar.PNG" gives ".png" and matches; a name
    // without a dot never matches.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(screenshotFormats.begin(), screenshotFormats.end(), extension) != screenshotFormats.end();
}

std::chrono::system_clock::time_point modified(const struct stat& info) { return platform::modifiedTime(info); }

bool hexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

void openLookups(Daemon& d) {
    d.lookups->open(d.s, d.origin, screenshotFolders(installs(gameFolder(d))));
    bool changed;
    {
        std::lock_guard lock(d.mu);
        // d.unread is compared and replaced under d.mu, and rewatch runs only after the lock is
        // released.
        changed = d.unread != d.lookups->unread;
        if (changed) d.unread = d.lookups->unread;
    }
    if (changed) rewatch(d);
}

std::vector<std::string> screenshotFolders(const std::vector<Install>& installs) {
    std::vector<std::string> folders;
    // Under Wine the game may have made the folder in another letter case.
    for (const Install& install : installs) folders.push_back(findPath(install.client(), "Screenshots"));
    return folders;
}

Result<std::optional<LookupPacket>> readPacket(const std::string& path) {
    // Not through a link, and never blocked by a pipe put in a picture's place.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return pathError("open", path, errno);
    struct stat info {};
    // The type is checked on the opened descriptor, so it belongs to the very file that is then
    // read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return makeError("picture is not a regular file");
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "rb"), std::fclose);
    if (!file) {
        int code = errno;
        ::close(fd);
        return pathError("open", path, code);
    }
    return findPacket(file.get());
}

Result<std::optional<LookupPacket>> findPacket(std::FILE* picture) {
    std::optional<PacketSearch> search;
    PictureReader reader;
    reader.size = [&search](int width, int height) -> const std::vector<int>* {
        // The product is taken in 64 bits because two sides of 1,000,000 would overflow int. A
        // 2000 by 60000 picture has 120,000,000 pixels and is refused: search stays empty, no
        // packet is returned, and the scan marks the picture read.
        if (width <= 0 || height <= 0 || width > maxPictureSide || height > maxPictureSide ||
            static_cast<std::int64_t>(width) * height > maxPicturePixels) {
            return nullptr;
        }
        search.emplace(width, height);
        return search->done() ? nullptr : &search->columns();
    };
    reader.row = [&search](int y, const SampleRow& row) { return search->row(y, row); };
    Status decoded = readPicture(picture, reader);
    // Any error from readPicture is tagged errUndecodable here.
    if (!decoded) return wrap(decoded.error().message, makeError(errUndecodable));
    if (!search || search->done()) return search ? search->found() : std::nullopt;
    // Decoding ended before the search was done, so finish settles it before found is read.
    search->finish();
    return search->found();
}

Result<std::string> lookupAddress(const std::string& origin, const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string address = origin;
    bool fragment = false;
    for (size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            // A "%" is kept only when two hex digits follow it; "%4" at the end of the path is
            // refused.
            if (i + 2 >= path.size() || !hexDigit(path[i + 1]) || !hexDigit(path[i + 2])) {
                return makeError("invalid URL escape " + quote(path.substr(i, 3)));
            }
        }
        bool plain = c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
        // Only the first "#" starts the fragment and any later one is encoded, so "/a b#x#y"
        // becomes "/a%20b#x%23y".
        if (c == '#' && fragment) plain = false;
        if (c == '#') fragment = true;
        if (plain) {
            address.push_back(static_cast<char>(c));
        } else {
            address += '%';
            address += hex[c >> 4];
            address += hex[c & 0xf];
        }
    }
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    char* text = nullptr;
    // curl parses and rebuilds the address and keeps dot segments as written. If either step
    // fails, the result is an error, and text is freed with curl_free.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return makeError("address " + quote(address) + " is not a URL");
    }
    std::string parsed = text;
    curl_free(text);
    return parsed;
}

bool LookupRequests::undecodable(const std::string& path, const struct stat& info, const Error& err) {
    // A file that cannot be opened now may be opened later; only its content counts.
    if (!is(err, errUndecodable)) {
        failures.erase(path);
        return false;
    }
    // The record restarts at the first failure or when the size or modification time has changed.
    // Because the count then rises, an unchanged file returns false on its first failure and true
    // on its second.
    Failure& f = failures[path];
    auto size = static_cast<std::int64_t>(info.st_size);
    if (f.count == 0 || f.size != size || f.modified != modified(info)) f = Failure{size, modified(info), 0};
    return ++f.count >= undecodableAfter;
}

bool LookupRequests::givenUp(const std::string& path, const struct stat& info) const {
    auto f = failures.find(path);
    return f != failures.end() && f->second.count >= undecodableAfter &&
           f->second.size == static_cast<std::int64_t>(info.st_size) && f->second.modified == modified(info);
}

void LookupRequests::open(const State& state, const std::string& origin, const std::vector<std::string>& folders) {
    unread.clear();
    std::set<std::string> seen;
    for (const std::string& folder : folders) {
        for (const std::string& name : entryNames(folder)) {
            std::string path = join(folder, name);
            struct stat info {};
            // lstat is used, so links and anything other than a regular file are skipped.
            if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            // read is checked before decoding, so a picture that has been read once is never
            // decoded again.
            if (!pictureName(name) || read.contains(path) || modified(info) < since) continue;
            seen.insert(path);
            // Still watched, so that a change wakes the daemon, but not
            // decoded again until it changes.
            if (givenUp(path, info)) {
                unread.push_back(path);
                continue;
            }
            auto packet = readPacket(path);
            if (!packet) {
                // This is logged only when undecodable returns true, that is, when the file is
                // given up.
                if (undecodable(path, info, packet.error())) {
                    state.log("lookup result=unreadable name=" + name + ": " + packet.error().message);
                }
                unread.push_back(path);
                continue;
            }
            // A success clears the failure record and marks the picture read, whether or not it
            // held a packet.
            failures.erase(path);
            read.insert(path);
            if (*packet) deliver(state, origin, path, **packet);
        }
    }
    // Pictures gone from the folders are forgotten.
    std::erase_if(failures, [&](const auto& f) { return !seen.contains(f.first); });
}

void LookupRequests::deliver(const State& state, const std::string& origin, const std::string& picture,
                             const LookupPacket& packet) {
    (void)removeFile(picture);
    // Only the first delivery of a (session, sequence) pair opens the page.
    if (!opened.insert({packet.session, packet.sequence}).second) return;
    Status shown = [&]() -> Status {
        auto address = lookupAddress(origin, packet.path);
        if (!address) return address.error();
        return platform::openBrowser(site(*address));
    }();
    if (shown) {
        state.log("lookup result=opened path=" + packet.path);
    } else {
        state.log("lookup result=failed path=" + packet.path + ": " + pathless(shown.error()).message);
    }
}

}  // namespace vellik
