// The private page that hands the browser an address: written for this user
// alone, the address escaped so that it cannot break out of the page, and
// removed with its value.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "site/redirect_page.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;

TEST(RedirectPage, PrivateEscapedAndRemoved) {
    Sandbox box;
    // No mask to narrow the mode: the page's own mode is all there is.
    mode_t mask = ::umask(0);
    const std::string address = "https://a.example/link?vellik=a&b=\"><script>x</script>'";
    std::string path;
    {
        auto page = writeRedirectPage(box.path(), address);
        ::umask(mask);
        ASSERT_TRUE(page) << page.error().message;
        path = page->path();
        EXPECT_EQ(path.rfind(box.path() + "/quillmere-link-", 0), 0u) << path;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        std::string html = testing::readText(path);
        EXPECT_EQ(html, redirectPageHTML(address));
        const std::string escaped = "https://a.example/link?vellik=a&amp;b=&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#39;";
        EXPECT_NE(html.find("content=\"0;url=" + escaped + "\""), std::string::npos) << html;
        EXPECT_NE(html.find("href=\"" + escaped + "\""), std::string::npos) << html;
        EXPECT_EQ(html.find("<script>x"), std::string::npos);

        // Two links never share a page.
        auto other = writeRedirectPage(box.path(), address);
        ASSERT_TRUE(other);
        EXPECT_NE(other->path(), path);
    }
    EXPECT_FALSE(testing::exists(path));
    EXPECT_EQ(testing::listDir(box.path()), std::vector<std::string>{});

    auto nowhere = writeRedirectPage(box / "missing", address);
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(notExist(nowhere.error()));
}

}  // namespace
}  // namespace vellik
