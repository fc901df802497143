/*
 * Writes a page file that forwards the browser to an address, and removes it when its RedirectPage
 * owner goes away. writeRedirectPage picks a random name, creates the file exclusively with mode
 * 0600 and fills it with redirectPageHTML. The moves pass the path on and leave the source empty,
 * so only one value unlinks the file.
 */
#include "site/redirect_page.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/own_writes.h"

namespace vellik {

namespace {

// The address lands in an attribute and in the refresh content, so both quote kinds are escaped
// along with markup characters; for example a&b becomes a&amp;b.
std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

RedirectPage& RedirectPage::operator=(RedirectPage&& other) noexcept {
    if (this != &other) {
        // The file this value held is unlinked before the other's path is taken, so it is not left
        // behind.
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

RedirectPage::~RedirectPage() { remove(); }

void RedirectPage::remove() {
    if (path_.empty()) return;
    {
        // The page may lie in the watched state folder: its removal is ours.
        OwnWrite own(path_);
        ::unlink(path_.c_str());
    }
    path_.clear();
}

std::string redirectPageHTML(const std::string& address) {
    std::string at = htmlEscape(address);
    return "<!DOCTYPE html>\n"
           "<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" + at + "\">\n"
           "<title>Quillmere</title></head>\n"
           "<body><p><a id=\"next\" href=\"" + at + "\">Continue to Ambrel</a></p>\n"
           "<script>location.replace(document.getElementById(\"next\").href);</script></body></html>\n";
}

Result<RedirectPage> writeRedirectPage(const std::string& folder, const std::string& address) {
    auto name = randomHex(8);
    if (!name) return name.error();
    std::string path = join(folder, "quillmere-link-" + *name + ".html");
    OwnWrite own(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return pathError("open", path, errno);
    // The page is owned before anything is written, so any failure below removes the half-written
    // file when page goes out of scope.
    RedirectPage page(path);
    // The mode given to open is narrowed by the umask only, never widened;
    // set it outright all the same.
    Status written = ::fchmod(fd, 0600) == 0 ? writeAll(fd, redirectPageHTML(address), path) : pathError("chmod", path, errno);
    if (::close(fd) != 0 && written) written = pathError("close", path, errno);
    if (!written) return written.error();
    return page;
}

}  // namespace vellik
