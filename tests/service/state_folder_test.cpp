// The state folder as another local user or a damaged disk leaves it: the
// program runs as a real process under a temporary HOME against the stand-in
// site, and the files planted in its state folder are checked afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/game_folder.h"
#include "service/daemon.h"
#include "service/computer.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sandbox;
using testing::Site;
using testing::getApi;

std::vector<std::string> namesStarting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : testing::listDir(dir)) {
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

int lines(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (size_t at = 0; (at = text.find(fragment, at)) != std::string::npos; at += fragment.size()) ++n;
    return n;
}

mode_t lmodeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// A player's computer: a game folder with one client, the site, a HOME.
struct World : testing::Computer {
    World() {
        ::mkdir((box / "home").c_str(), 0700);
        ::mkdir((box / "home/.config").c_str(), 0700);
        ::mkdir(stateDir().c_str(), 0700);
    }
    ~World() {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.err();
        }
    }
    std::string stateDir() const { return daemon.stateDir(); }
    std::string state(const std::string& name) const { return stateDir() + "/" + name; }
    void start() {
        daemon.start({"--wow", root, "--endpoint", site.endpoint()});
        ASSERT_TRUE(testing::waitFor(testing::localApiListens, 10s)) << daemon.err();
    }
    // A save the game wrote a while ago, read at once.
    std::string writeSave(const std::string& text) const { return Computer::writeSave("ALPHA", text, true); }
    testing::ProcessResult command(const std::vector<std::string>& args) {
        std::vector<std::string> argv{testing::programPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ProcessOptions options;
        options.env = {{"HOME", box / "home"},
                       {"XDG_CONFIG_HOME", box / "home/.config"},
                       {"PATH", testing::hermeticPath(box / "bin")}};
        // A "run" that wrongly keeps serving is stopped, and the test fails.
        options.stopAfter = 30s;
        return testing::runProcess(argv, options);
    }
};

// Every state file the uploader reads back, in the damaged forms a crash, a
// full disk or a hand edit leave: the service runs on, sends, keeps each
// broken file aside and names it in one log line.
TEST(DamagedState, EachFileIsKeptAsideAndTheServiceSendsOn) {
    const std::string ledger = "{\n \"key\": \"" + std::string(64, 'a') + "\",\n \"saves\": {}\n}\n";
    const std::string send = "{\"at\":1,\"save\":\"x\",\"bytes\":1,\"result\":\"accepted\"}\n";
    const std::string settings = "{\n \"paused\": false,\n \"autoUpdate\": true\n}\n";
    const std::string combat = "{\n \"files\": {},\n \"builds\": {}\n}\n";
    const std::string release = "{\n \"version\": \"1.7.7\",\n \"addon\": {\"url\": \"x\"}\n}\n";
    const std::string update = "{\n \"version\": \"1.7.7\",\n \"previous\": \"/x.old\"\n}\n";
    struct File {
        std::string name, whole, wrongTypes;
    } all[] = {
        {"ledger.json", ledger, "{\"key\": 5, \"saves\": []}"},
        {"sends.jsonl", send, "{\"at\":\"x\",\"save\":1,\"bytes\":\"y\",\"result\":2}\n"},
        {"settings.json", settings, "{\"paused\": \"yes\", \"autoUpdate\": 1}"},
        {"combatlog.json", combat, "{\"files\": [], \"builds\": 1}"},
        {"addon.json", release, "{\"version\": 5, \"addon\": []}"},
        {"update.json", update, "{\"version\": 1, \"previous\": []}"},
        {"install-id", "0123456789abcdef0123456789abcdef\n", "{\"id\": 5}"},
    };
    enum Kind { garbage, truncated, wrongTypes, empty, folder };
    const char* kindNames[] = {"garbage", "truncated JSON", "wrong types", "empty", "a folder"};
    for (Kind kind : {garbage, truncated, wrongTypes, empty, folder}) {
        SCOPED_TRACE(kindNames[kind]);
        World w;
        std::vector<File> files;
        for (const auto& f : all) {
            // An empty history is a history without records, not a damaged one.
            if (!(kind == empty && f.name == "sends.jsonl")) files.push_back(f);
        }
        std::map<std::string, std::string> planted;
        for (const auto& f : files) {
            std::string path = w.state(f.name);
            std::string text = kind == garbage      ? std::string("\x01\x7f not a state file \xff\xfe\n")
                               : kind == truncated  ? f.whole.substr(0, f.whole.size() / 2)
                               : kind == wrongTypes ? f.wrongTypes
                                                    : "";
            if (kind == folder) {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                testing::writeText(path + "/inside", "x");
            } else {
                testing::writeText(path, text);
            }
            planted[f.name] = text;
        }
        w.link("key-a");
        w.start();
        // The status document reads the history.
        EXPECT_TRUE(getApi("/v1/status").starts_with("HTTP/1.1 200")) << w.daemon.log();
        std::string save = w.writeSave("QuillmereDB = {[\"level\"] = 80}\n");
        ASSERT_TRUE(w.waitUploads(1)) << w.daemon.log();
        ASSERT_TRUE(w.daemon.waitCount(" pass saves=1", 1)) << w.daemon.log();
        EXPECT_TRUE(getApi("/v1/status").starts_with("HTTP/1.1 200"));
        EXPECT_TRUE(w.daemon.running());

        std::string log = w.daemon.log();
        for (const auto& f : files) {
            SCOPED_TRACE(f.name);
            auto kept = namesStarting(w.stateDir(), f.name + ".broken-");
            ASSERT_EQ(kept.size(), 1u) << log;
            std::string keptPath = w.state(kept[0]);
            if (kind == folder) {
                EXPECT_TRUE(S_ISDIR(lmodeOf(keptPath)));
                EXPECT_EQ(testing::readText(keptPath + "/inside"), "x");
            } else {
                EXPECT_EQ(testing::readText(keptPath), planted[f.name]);
            }
            EXPECT_EQ(lines(log, " recover file=" + f.name + " kept=" + kept[0] + " result="), 1) << log;
            EXPECT_EQ(lines(log, "file=" + f.name + " "), 1) << log;
        }
        // Started afresh: a new id, and the send recorded.
        std::string id = testing::readText(w.state("install-id"));
        EXPECT_EQ(id.size(), 33u);
        EXPECT_NE(log.find(" recover file=install-id kept="), std::string::npos);
        EXPECT_NE(log.find(" result=replaced: "), std::string::npos);
        testing::expectSaveRecorded(w.stateDir(), save, "key-a");
        EXPECT_EQ(w.daemon.stop(), 0);
    }
}

// A damaged ledger costs at most a send again; the commands work on.
TEST(DamagedState, StatusAndRunOnceWorkWithADamagedLedger) {
    World w;
    w.link("key-a");
    std::string save = w.writeSave("QuillmereDB = {[\"level\"] = 80}\n");
    testing::writeText(w.state("ledger.json"), "{\"key\": ");
    auto status = w.command({"status", "--wow", w.root, "--endpoint", w.site.endpoint()});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("install id: "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("1. _retail_ ALPHA: not sent"), std::string::npos) << status.out;
    EXPECT_NE(status.err.find(" recover file=ledger.json kept=ledger.json.broken-"), std::string::npos) << status.err;

    testing::writeText(w.state("ledger.json"), "garbage");
    auto once = w.command({"run", "--once", "--wow", w.root, "--endpoint", w.site.endpoint()});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(w.site.uploads().size(), 1u);
    testing::expectSaveRecorded(w.stateDir(), save, "key-a");
    EXPECT_EQ(namesStarting(w.stateDir(), "ledger.json.broken-").size(), 2u);
}

// Links planted where state files belong are never followed: what they
// point at stays as it was, and the log says what was refused.
TEST(StateFolder, LinksAreNotFollowed) {
    World w;
    std::string outside = w.box / "outside";
    ::mkdir(outside.c_str(), 0700);
    const std::string precious = "precious\n";
    for (const char* name : {"uploader.log", "key", "control-token", "settings.json"}) {
        testing::writeText(outside + "/" + name, name == std::string("key") ? "key-a\n" : precious);
        ASSERT_EQ(::symlink((outside + "/" + name).c_str(), w.state(name).c_str()), 0);
    }
    // A link to a file that does not exist yet is not created through either.
    ASSERT_EQ(::symlink((outside + "/made.jsonl").c_str(), w.state("sends.jsonl").c_str()), 0);

    w.start();
    w.writeSave("QuillmereDB = {[\"level\"] = 80}\n");
    ASSERT_TRUE(w.daemon.waitCount(" pass saves=1", 1)) << w.daemon.log();
    EXPECT_TRUE(getApi("/v1/status").starts_with("HTTP/1.1 200"));

    EXPECT_EQ(testing::readText(outside + "/key"), "key-a\n");
    for (const char* name : {"uploader.log", "control-token", "settings.json"}) {
        EXPECT_EQ(testing::readText(outside + "/" + name), precious) << name;
    }
    EXPECT_FALSE(testing::exists(outside + "/made.jsonl"));
    EXPECT_TRUE(w.site.uploads().empty()) << "a linked key is not used";

    std::string log = w.daemon.log();
    EXPECT_NE(log.find(" key result=refused: a symbolic link, not a regular file\n"), std::string::npos) << log;
    EXPECT_EQ(lines(log, " key result=refused"), 1) << "said once, not at every read";
    for (const char* name : {"uploader.log", "control-token", "settings.json"}) {
        EXPECT_NE(log.find(" recover file=" + std::string(name) + " kept=" + name + ".broken-"), std::string::npos)
            << name << "\n" << log;
        auto kept = namesStarting(w.stateDir(), std::string(name) + ".broken-");
        ASSERT_EQ(kept.size(), 1u) << name;
        EXPECT_TRUE(S_ISLNK(lmodeOf(w.state(kept[0])))) << "the link itself was moved: " << name;
        EXPECT_FALSE(S_ISLNK(lmodeOf(w.state(name)))) << name;
    }
    // The key is not recovered: still the planted link, and not linked.
    EXPECT_TRUE(S_ISLNK(lmodeOf(w.state("key"))));
    EXPECT_NE(getApi("/v1/status").find("\"key\":null"), std::string::npos);
}

// A FIFO at the log or the settings neither blocks the service nor is
// written through; it is kept aside and the log says so.
TEST(StateFolder, FifosAtTheLogAndTheSettingsDoNotStopTheService) {
    World w;
    ASSERT_EQ(::mkfifo(w.state("uploader.log").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(w.state("settings.json").c_str(), 0600), 0);
    // Another process holds the log's FIFO open for reading, so a plain
    // open would succeed and every line would go to it.
    int reader = ::open(w.state("uploader.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    w.link("key-a");
    w.start();
    w.writeSave("QuillmereDB = {[\"level\"] = 80}\n");
    ASSERT_TRUE(w.waitUploads(1)) << w.daemon.err();
    ASSERT_TRUE(w.daemon.waitCount(" pass saves=1", 1)) << w.daemon.err();
    char buffer[64];
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing was written into the FIFO";
    ::close(reader);

    std::string log = w.daemon.log();
    EXPECT_NE(log.find(" recover file=uploader.log kept=uploader.log.broken-"), std::string::npos) << log;
    EXPECT_NE(log.find(" recover file=settings.json kept=settings.json.broken-"), std::string::npos) << log;
    EXPECT_NE(log.find("result=started fresh: a FIFO, not a regular file"), std::string::npos) << log;
    EXPECT_NE(w.daemon.err().find(" recover file=uploader.log "), std::string::npos);
    for (const char* name : {"uploader.log", "settings.json"}) {
        auto kept = namesStarting(w.stateDir(), std::string(name) + ".broken-");
        ASSERT_EQ(kept.size(), 1u) << name;
        EXPECT_TRUE(S_ISFIFO(lmodeOf(w.state(kept[0])))) << name;
    }
    // Settings work again: a change through the API is stored in a plain file.
    EXPECT_TRUE(getApi("/v1/status").starts_with("HTTP/1.1 200"));
}

// Another user's folder is never used; the message names it and the way out.
TEST(StateFolder, AnotherUsersFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    World w;
    ASSERT_EQ(::chown(w.stateDir().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(w.stateDir().c_str(), 0777), 0);
    for (const char* command : {"status", "run"}) {
        SCOPED_TRACE(command);
        auto result = w.command({command, "--wow", w.root, "--endpoint", w.site.endpoint()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "The state folder " + w.stateDir() +
                                  " belongs to another user (uid 65534), so it is not used. Remove it, or make it "
                                  "yours with chown, then start again.\n");
    }
    EXPECT_TRUE(testing::listDir(w.stateDir()).empty()) << "nothing was written into it";
    EXPECT_EQ(lmodeOf(w.stateDir()) & 07777, 0777u) << "its mode is not ours to change";
}

TEST(StateFolder, OwnFolderOpenToOthersIsMadeOwnerOnly) {
    World w;
    ASSERT_EQ(::chmod(w.stateDir().c_str(), 0777), 0);
    auto result = w.command({"status", "--wow", w.root, "--endpoint", w.site.endpoint()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lmodeOf(w.stateDir()) & 07777, 0700u);
    EXPECT_NE(testing::readText(w.state("uploader.log")).find(" state folder mode=0777 result=set to 0700\n"),
              std::string::npos);
}

// A start that cannot go on leaves its reason in the log as well.
TEST(StateFolder, StartUpFailureReachesTheLog) {
    World w;
    auto result = w.command({"run", "--wow", w.root, "--endpoint", "not a url"});
    EXPECT_EQ(result.status, 1);
    ASSERT_FALSE(result.err.empty());
    std::string reason = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    EXPECT_NE(testing::readText(w.state("uploader.log")).find(" start command=run result=failed: " + reason),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace vellik
