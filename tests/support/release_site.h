// The stand-in site signing its release manifest with a key it made for one
// test, and this process trusting that key. The private key lives only in
// the test's temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik::testing {

using Assets = std::vector<std::pair<std::string, std::string>>;

struct SignedSite {
    Sandbox box;
    std::unique_ptr<Site> site;

    // assets: file name ("addon.zip", "darwin.zip", ...) and content.
    explicit SignedSite(const Assets& assets,
                        const std::string& version = "1.8.0") {
        auto made = runProcess({sitePython(), siteScript(), "keygen", box / "release.key"});
        EXPECT_EQ(made.status, 0) << made.err;
        auto key = decodeReleaseKey(made.out.substr(0, made.out.find('\n')));
        EXPECT_TRUE(key);
        if (key) useReleaseKey(*key);
        ::mkdir((box / "assets").c_str(), 0755);
        for (const auto& [name, content] : assets) box.write("assets/" + name, content);
        site = std::make_unique<Site>(SiteOptions{
            {"--release-key", box / "release.key", "--assets", box / "assets", "--release-version", version, "--quiet"},
            ""});
    }
};

}  // namespace vellik::testing
