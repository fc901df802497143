// A page on disk that sends the browser on to an address. The browser is
// handed the page's path instead of the address itself, so an address that
// must stay private (the account link's approval page) never shows in a
// process's argument list, which every local user can read.
#pragma once

#include <string>

#include "common/error.h"

namespace vellik {

// The page's file; removed when the value is destroyed.
class RedirectPage {
public:
    RedirectPage() = default;
    explicit RedirectPage(std::string path) : path_(std::move(path)) {}
    RedirectPage(RedirectPage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    RedirectPage& operator=(RedirectPage&& other) noexcept;
    RedirectPage(const RedirectPage&) = delete;
    RedirectPage& operator=(const RedirectPage&) = delete;
    ~RedirectPage();

    const std::string& path() const { return path_; }
    // Removes the file now.
    void remove();

private:
    std::string path_;
};

// Writes a new page for address into folder, readable by this user only
// (mode 0600, created exclusively, never through a link).
Result<RedirectPage> writeRedirectPage(const std::string& folder, const std::string& address);

// The page's HTML: an immediate refresh to address, a script doing the same,
// and a plain link for a browser that does neither.
std::string redirectPageHTML(const std::string& address);

}  // namespace vellik
