// The addon: its table-of-contents rules, the package read from its archive
// (hostile ones refused), its placement into real client folders, and the
// refresh and installation against the stand-in site.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "discovery/game_folder.h"
#include "common/digest.h"
#include "common/files.h"
#include "installation/addon.h"
#include "installation/dir.h"
#include "records/upload.h"
#include "support/release_site.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::ArchiveEntry;
using testing::Sandbox;
using testing::exists;
using testing::listDir;
using testing::readText;

const std::string packageTOC = "## Title: Quillmere\r\n## Interface: 110000\r\n## Version: 1.8.0\r\ncore.lua\r\n";

std::vector<ArchiveEntry> packageEntries(const std::string& toc = packageTOC) {
    return {
        {"Quillmere/", "", S_IFDIR | 0755},
        {"Quillmere/Quillmere.toc", toc, S_IFREG | 0644},
        {"Quillmere/core.lua", "print('core')\n", S_IFREG | 0644},
        {"Quillmere/media/icon.tga", std::string(3000, '\x7f'), 0},   // its folder only implied
        {"README.txt", "not part of the addon\n", S_IFREG | 0644},
    };
}

// The bytes of an archive written with the given entries.
std::string archiveBytes(const std::vector<ArchiveEntry>& entries) {
    Sandbox box;
    testing::writeArchive(box / "a.zip", entries);
    return readText(box / "a.zip");
}

void putLE32At(std::string& bytes, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

// Changes a 4-byte field of the named entry in both its local header and its
// central directory record (field offsets after each record's start).
void patchEntry(std::string& bytes, const std::string& name, size_t localField, size_t centralField, std::uint32_t v) {
    for (auto [signature, nameAt, field] : {std::tuple{std::string("PK\x03\x04", 4), size_t(30), localField},
                                            std::tuple{std::string("PK\x01\x02", 4), size_t(46), centralField}}) {
        for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
            if (bytes.compare(at + nameAt, name.size(), name) == 0) putLE32At(bytes, at + field, v);
        }
    }
}
void declareSize(std::string& bytes, const std::string& name, std::uint32_t size) { patchEntry(bytes, name, 22, 24, size); }
void declareCRC(std::string& bytes, const std::string& name, std::uint32_t crc) { patchEntry(bytes, name, 14, 16, crc); }

Result<AddonArchive> openBytes(const Sandbox& box, const std::string& bytes) {
    return openArchive(box.write("package.zip", bytes));
}

TEST(TableOfContents, ProgramTOC) {
    const std::string i = "110200, 110205";
    const std::string replaced = "## Interface: 110200, 110205\n## X-Program: Quillmere\n";
    struct Case {
        std::string toc;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"## Title: Q\n## Interface: 1\ncore.lua\n", "## Title: Q\n" + replaced + "core.lua\n"},
             // Two interface lines give two pairs; an earlier program line goes.
             {"## Interface: 1\n## X-Program: Other\n## Interface: 2\n", replaced + replaced},
             // Without an interface line no program line is added.
             {"## Title: Q\n## X-Program: Other\ncore.lua", "## Title: Q\ncore.lua"},
             // Carriage returns stay on copied lines; the new lines end in a bare line feed.
             {"## Title: Q\r\n## Interface: 1\r\ncore.lua\r\n", "## Title: Q\r\n" + replaced + "core.lua\r\n"},
             // The beginning is exact and case-sensitive.
             {" ## Interface: 1\n##Interface: 1\n## interface: 1\n ## X-Program: x\n",
              " ## Interface: 1\n##Interface: 1\n## interface: 1\n ## X-Program: x\n"},
             // A last line without a line feed.
             {"core.lua\n## Interface: 1", "core.lua\n" + replaced},
             {"", ""},
         }) {
        EXPECT_EQ(programTOC(c.toc, i), c.want) << c.toc;
    }
}

TEST(TableOfContents, TocVersion) {
    struct Case {
        std::string toc;
        std::string version;
    };
    for (const auto& c : std::vector<Case>{
             {"## Title: Q\n   ## Version:  1.8.0 \r\n", "1.8.0"},
             {"## Version: 2\n## Version: 3\n", "2"},
             {"## Title: Q\n", ""},
             {"## Version:\n", ""},
             {"\t## Version: 1.7.7", "1.7.7"},
             {"## version: 1\n", ""},
         }) {
        EXPECT_EQ(tocVersion(c.toc), c.version) << c.toc;
    }
}

TEST(AddonArchive, ATreeOfFoldersAndFiles) {
    Sandbox box;
    auto archive = openBytes(box, archiveBytes(packageEntries()));
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(archive->names(), (std::vector<std::string>{"Quillmere/", "Quillmere/Quillmere.toc", "Quillmere/core.lua",
                                                          "Quillmere/media/", "Quillmere/media/icon.tga", "README.txt"}));
    auto toc = archive->read(addonTOCName);
    ASSERT_TRUE(toc) << toc.error().message;
    EXPECT_EQ(*toc, packageTOC);
    EXPECT_EQ(*archive->read("Quillmere/media/icon.tga"), std::string(3000, '\x7f'));
    auto missing = archive->read("Quillmere/none.lua");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(notExist(missing.error()));
    EXPECT_FALSE(archive->read("Quillmere"));

    // A name that stays inside once "." and ".." are resolved is taken.
    auto dotted = openBytes(box, archiveBytes({{"Quillmere/./x/../Quillmere.toc", "t", 0}}));
    ASSERT_TRUE(dotted) << dotted.error().message;
    EXPECT_EQ(*dotted->read(addonTOCName), "t");

    EXPECT_FALSE(openBytes(box, "PK\x03\x04 not an archive"));
}

TEST(AddonArchive, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string what;
        std::vector<ArchiveEntry> entries;
        std::string refused;   // the entry named in the refusal
        std::uint32_t declared = 0;
    };
    std::vector<Case> cases = {
        {"climbs out", {{"../evil.lua", "x", 0}}, "../evil.lua"},
        {"climbs out from inside", {{"Quillmere/../../evil.lua", "x", S_IFREG | 0644}}, "Quillmere/../../evil.lua"},
        {"absolute", {{"/tmp/evil.lua", "x", 0}}, "/tmp/evil.lua"},
        {"a link", {{"Quillmere/link", "/etc/passwd", S_IFLNK | 0777}}, "Quillmere/link"},
        {"an entry through a link",
         {{"Quillmere/out", "../../..", S_IFLNK | 0777}, {"Quillmere/out/evil.lua", "x", S_IFREG | 0644}},
         "Quillmere/out"},
        {"a pipe", {{"Quillmere/pipe", "", S_IFIFO | 0644}}, "Quillmere/pipe"},
        {"a file where a folder stands",
         {{"Quillmere/a", "x", S_IFREG | 0644}, {"Quillmere/a/b", "y", S_IFREG | 0644}},
         "Quillmere/a/b"},
        {"a huge declared size", {{"Quillmere/big.lua", std::string(100, 'x'), S_IFREG | 0644}}, "Quillmere/big.lua",
         0xffffff00u},
    };
    for (const auto& c : cases) {
        Sandbox box;
        std::string bytes = archiveBytes(c.entries);
        if (c.declared != 0) declareSize(bytes, "Quillmere/big.lua", c.declared);
        box.write("package.zip", bytes);
        auto archive = openArchive(box / "package.zip");
        ASSERT_FALSE(archive) << c.what;
        EXPECT_TRUE(is(archive.error(), errUnexpectedEntry)) << c.what << ": " << archive.error().message;
        EXPECT_EQ(archive.error().message, "unexpected archive entry " + quote(c.refused)) << c.what;
        EXPECT_EQ(listDir(box.path()), std::vector<std::string>{"package.zip"}) << c.what;
    }
}

struct Placement : ::testing::Test {
    Sandbox box;
    std::string addons = box / "client/Interface/AddOns";

    AddonArchive package(const std::vector<ArchiveEntry>& entries) {
        auto archive = openArchive(box.write("packages/" + std::to_string(count++) + ".zip", archiveBytes(entries)));
        EXPECT_TRUE(archive) << archive.error().message;
        return std::move(archive).value();
    }
    int count = 0;
};

TEST_F(Placement, TheAddonFolderIsBuiltBesideAndSwappedIn) {
    ::umask(022);
    box.write("client/Interface/AddOns/Quillmere/stale.lua", "from the previous release");
    box.write("client/Interface/AddOns/Other/Other.toc", "another addon");
    ASSERT_TRUE(placeAddon(package(packageEntries()), addons, "110200"));

    std::string placed = addons + "/Quillmere";
    EXPECT_EQ(listDir(addons), (std::vector<std::string>{"Other", "Quillmere"}));
    EXPECT_EQ(listDir(placed), (std::vector<std::string>{"Quillmere.toc", "core.lua", "media"}));
    EXPECT_EQ(readText(placed + "/Quillmere.toc"), programTOC(packageTOC, "110200"));
    EXPECT_EQ(readText(placed + "/media/icon.tga"), std::string(3000, '\x7f'));
    struct stat st {};
    ASSERT_EQ(::stat((placed + "/Quillmere.toc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Placement, AFailedPlacementLeavesThePreviousCopyAndNoHiddenFolder) {
    box.write("client/Interface/AddOns/Quillmere/Quillmere.toc", "previous");
    std::string damaged = archiveBytes(packageEntries());
    declareCRC(damaged, "Quillmere/core.lua", 0x12345678);
    auto broken = openArchive(box.write("damaged.zip", damaged));
    ASSERT_TRUE(broken) << broken.error().message;

    std::vector<ArchiveEntry> noTOC = packageEntries();
    noTOC.erase(noTOC.begin() + 1);
    for (const AddonArchive& files : {*broken, package(noTOC)}) {
        auto placed = placeAddon(files, addons, "110200");
        EXPECT_FALSE(placed);
        EXPECT_EQ(listDir(addons), std::vector<std::string>{"Quillmere"});
        EXPECT_EQ(listDir(addons + "/Quillmere"), std::vector<std::string>{"Quillmere.toc"});
        EXPECT_EQ(readText(addons + "/Quillmere/Quillmere.toc"), "previous");
    }
    auto missing = placeAddon(package(noTOC), addons, "1");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(notExist(missing.error()));
}

// A game folder with its two usual clients, a state folder, and the stand-in
// site serving a signed release whose addon package the test built.
struct AddonSite : ::testing::Test {
    Sandbox box;
    std::unique_ptr<testing::SignedSite> site;
    testing::ScopedContract contract{testing::usualContract()};
    std::string game = testing::usualGame(box);
    State state;
    std::string retail = game + "/_retail_";
    std::string classic = game + "/_classic_era_";

    void SetUp() override { start(archiveBytes(packageEntries())); }

    void start(const std::string& addon, const std::string& version = "1.8.0") {
        site = std::make_unique<testing::SignedSite>(testing::Assets{{"addon.zip", addon}}, version);
        auto opened = openStateAt(box / "state");
        ASSERT_TRUE(opened) << opened.error().message;
        state = *opened;
    }
    std::vector<Install> found() {
        auto clients = clientsIn(game);
        EXPECT_TRUE(clients) << clients.error().message;
        return clients ? *clients : std::vector<Install>{};
    }
    std::string log() const { return exists(state.path("uploader.log")) ? readText(state.path("uploader.log")) : ""; }
    std::string seen() const { return readText(state.path("clients-seen.json")); }
    static std::string tocOf(const std::string& client) {
        return readText(client + "/Interface/AddOns/Quillmere/Quillmere.toc");
    }
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> out;
        for (const auto& r : site->site->requests()) out.push_back(r["path"].get<std::string>());
        return out;
    }
};

TEST_F(AddonSite, RefreshKeepsTheRecordOfClientsItHandled) {
    box.write("game/_retail_/Interface/AddOns/Quillmere/Quillmere.toc", "## Interface: 100000\n## Version: 1.0\n");
    box.write("game/_retail_/Interface/AddOns/Quillmere/old.lua", "gone after the update");

    // First refresh: the outdated copy is updated, the client without the
    // addon stays without it, and both are recorded.
    refreshAddons(state, site->site->endpoint(), found());
    EXPECT_EQ(tocOf(retail), programTOC(packageTOC, "110200, 110205"));
    EXPECT_FALSE(exists(retail + "/Interface/AddOns/Quillmere/old.lua"));
    EXPECT_FALSE(exists(classic + "/Interface/AddOns/Quillmere"));
    EXPECT_EQ(seen(), fileJSON(Json::array({retail, classic})));
    EXPECT_NE(log().find(" addon client=_retail_ interface=110200, 110205 result=installed\n"), std::string::npos) << log();
    EXPECT_EQ(readText(state.path("addon.zip")), readText(site->box / "assets/addon.zip"));
    EXPECT_EQ(*parseRelease(readText(state.path("addon.json"))), *fetchRelease(site->site->base()));

    // Nothing to do: the kept package serves without asking the site.
    site->site->reset();
    refreshAddons(state, site->site->endpoint(), found());
    EXPECT_TRUE(requestedPaths().empty());

    // A client that appeared since receives the addon and joins the record.
    box.write("game/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}, {"wow_classic_era", "1.15.7.61582"},
                                                      {"wow_classic", "5.5.0.62000"}}));
    testing::makeClient(game, "_classic_", "wow_classic");
    auto clients = testing::usualContract();
    clients.push_back(testing::contractClient("wow_classic", "_classic_", {"5.5."}, {50500}));
    replaceKnownClients(clients);
    refreshAddons(state, site->site->endpoint(), found());
    std::string mists = game + "/_classic_";
    EXPECT_EQ(tocOf(mists), programTOC(packageTOC, "50500"));
    EXPECT_EQ(seen(), fileJSON(Json::array({retail, classic, mists})));

    // The user removed it from a recorded client: it is not put back.
    ASSERT_TRUE(removeAll(retail + "/Interface/AddOns/Quillmere"));
    refreshAddons(state, site->site->endpoint(), found());
    EXPECT_FALSE(exists(retail + "/Interface/AddOns/Quillmere"));

    // New interface numbers replace that client's copy.
    clients.back().interfaces = {50500, 50501};
    replaceKnownClients(clients);
    refreshAddons(state, site->site->endpoint(), found());
    EXPECT_NE(tocOf(mists).find("## Interface: 50500, 50501\n## X-Program: Quillmere\n"), std::string::npos);
    EXPECT_EQ(seen(), fileJSON(Json::array({retail, classic, mists})));
}

TEST_F(AddonSite, OneClientFailingLeavesTheOthersHandledAndIsTriedAgain) {
    // Not the first refresh: both clients are new and get the addon.
    ASSERT_TRUE(state.writeJSON("clients-seen.json", Json::array()));
    box.write("game/_retail_/Interface/AddOns", "a file where the AddOns folder belongs");
    refreshAddons(state, site->site->endpoint(), found());
    EXPECT_EQ(tocOf(classic), programTOC(packageTOC, "11507"));
    EXPECT_EQ(seen(), fileJSON(Json::array({classic})));
    EXPECT_NE(log().find(" addon result=failed: mkdir: "), std::string::npos) << log();
    EXPECT_EQ(log().find(box.path()), std::string::npos) << "no paths in the log";

    ASSERT_TRUE(removeFile(retail + "/Interface/AddOns"));
    refreshAddons(state, site->site->endpoint(), found());
    EXPECT_EQ(tocOf(retail), programTOC(packageTOC, "110200, 110205"));
    EXPECT_EQ(seen(), fileJSON(Json::array({classic, retail})));
}

TEST_F(AddonSite, TheUploadPassRefreshesTheAddonBeforeItReadsSaves) {
    ASSERT_TRUE(state.writeJSON("clients-seen.json", Json::array()));
    testing::setAge(box.write("game/_retail_/WTF/Account/ONE/SavedVariables/Quillmere.lua", "QuillmereDB = {}\n"), 60);
    auto outcome = pass(state, game, site->site->endpoint(), nullptr, addonSteps(state, site->site->endpoint()));
    ASSERT_EQ(outcome.results.size(), 1u);
    // The pass takes the site's contract first; the placed copies follow it.
    for (const auto& install : found()) EXPECT_EQ(tocOf(install.client()), programTOC(packageTOC, install.interfaces));
    std::string lines = log();
    auto installed = lines.find(" addon client=_classic_era_ interface=");
    ASSERT_NE(installed, std::string::npos) << lines;
    EXPECT_LT(installed, lines.find(" pass saves=1 ")) << lines;
}

TEST_F(AddonSite, InstallPlacesTheAddonIntoEveryClientOfTheFolders) {
    auto placed = installAddon(state, site->site->endpoint(), {game});
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, (std::vector<std::string>{retail + "/Interface/AddOns", classic + "/Interface/AddOns"}));
    EXPECT_EQ(tocOf(classic), programTOC(packageTOC, "11507"));
    EXPECT_EQ(installedAddon(game), std::optional<std::string>("1.8.0"));
    EXPECT_EQ(installedAddon(box / "nowhere"), std::nullopt);

    // A folder without a usable client: its own reason, and nothing further placed.
    ASSERT_TRUE(removeAll(retail + "/Interface"));
    std::string empty = box / "empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
    auto refused = installAddon(state, site->site->endpoint(), {empty, game});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, clientsIn(empty).error().message);
    EXPECT_FALSE(exists(retail + "/Interface"));

    auto none = installAddon(state, site->site->endpoint(), {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "WoW Forever was not found on this computer. Install it with the Battle.net app, then open Quillmere again.");
}

TEST_F(AddonSite, ADamagedKeptPackageIsFetchedAgain) {
    ASSERT_TRUE(installAddon(state, site->site->endpoint(), {game}));
    testing::writeText(state.path("addon.zip"), "damaged");
    auto kept = keptAddon(state);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, "the kept addon does not match its SHA-256");

    site->site->reset();
    ASSERT_TRUE(installAddon(state, site->site->endpoint(), {game}));
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/assets/quillmere/release.json", "/assets/quillmere/addon.zip"}));
    EXPECT_TRUE(keptAddon(state));

    // A kept manifest that does not verify is no kept addon either.
    testing::writeText(state.path("addon.json"), "{\"version\":\"9.9.9\"}\n");
    kept = keptAddon(state);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, "no kept addon of this release");
}

TEST_F(AddonSite, ReleasesThatCannotBeUsedLeaveNothingBehind) {
    const std::string failed = "The Quillmere addon could not be downloaded from Ambrel: ";
    auto nothingKept = [&] {
        for (const auto& name : listDir(state.dir)) {
            EXPECT_FALSE(name.starts_with("addon.") || name.starts_with("download-")) << name;
        }
        EXPECT_FALSE(exists(retail + "/Interface/AddOns"));
    };

    // The site names a digest the file does not have.
    Json manifest = releaseJSON(*fetchRelease(site->site->base()));
    manifest["addon"]["sha256"] = digest("something else");
    manifest.erase("signature");
    site->site->control({{"manifest", manifest}});
    auto mismatch = installAddon(state, site->site->endpoint(), {game});
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, failed + "addon.zip does not match its SHA-256.");
    nothingKept();

    // An unsigned manifest.
    site->site->control({{"manifest", manifest}, {"signManifest", false}});
    auto unsigned_ = installAddon(state, site->site->endpoint(), {game});
    ASSERT_FALSE(unsigned_);
    EXPECT_EQ(unsigned_.error().message,
              failed + "release.json of version \"1.8.0\" is unsigned or its signature does not match; it is refused.");
    nothingKept();

    // The site cannot be reached: the refresh logs it and goes on.
    testing::RefusedPort closed;
    std::string offline = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/contrib/vellik";
    auto unreachable = installAddon(state, offline, {game});
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message.starts_with(failed)) << unreachable.error().message;
    refreshAddons(state, offline, found());
    EXPECT_NE(log().find(" addon result=failed: " + failed), std::string::npos) << log();
    nothingKept();

    // No clients: no request at all.
    site->site->reset();
    refreshAddons(state, site->site->endpoint(), {});
    EXPECT_TRUE(requestedPaths().empty());
}

TEST_F(AddonSite, AnOlderReleaseIsRefused) {
    start(archiveBytes(packageEntries()), "1.7.0");
    auto older = installAddon(state, site->site->endpoint(), {game});
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().message, "Ambrel serves the Quillmere addon 1.7.0, older than this program's 1.7.7.");
    EXPECT_FALSE(exists(state.path("addon.zip")));
}

TEST_F(AddonSite, AHostilePackageWritesNothing) {
    auto entries = packageEntries();
    entries.push_back({"Quillmere/out", "../../../../..", S_IFLNK | 0777});
    entries.push_back({"Quillmere/out/evil.lua", "x", S_IFREG | 0644});
    start(archiveBytes(entries));
    auto before = listDir(box.path());
    auto refused = installAddon(state, site->site->endpoint(), {game});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unexpected archive entry \"Quillmere/out\"");
    EXPECT_FALSE(exists(retail + "/Interface"));
    EXPECT_FALSE(exists(classic + "/Interface"));
    EXPECT_EQ(listDir(box.path()), before);
}

}  // namespace
}  // namespace vellik
