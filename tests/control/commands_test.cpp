// The commands of the local API end to end: the uploader's daemon as a
// process, driven over its API as the control app drives it.
#include <thread>

#include "discovery/clients.h"
#include "discovery/installation.h"
#include "uploader_fixture.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Uploader;

// The send command is accepted with 202, and its body carries the same status fields as the status
// call, so the app name and game folder root can be read straight from it. The last post passes an
// explicitly empty body and is refused with 400, while the call without one is accepted.
TEST_F(Uploader, SendAnswersWithTheStatus) {
    start();
    auto sent = post("/v1/send");
    EXPECT_EQ(sent.status, 202);
    EXPECT_EQ(sent.json()["app"], "quillmere");
    EXPECT_EQ(sent.json()["folder"]["root"], root);
    EXPECT_EQ(post("/v1/send", "").status, 400);
}

TEST_F(Uploader, AddonShownAndItsFailureAnswered) {
    // The installed add-on is given a lower version than the bundled one, so the status must
    // report both versions side by side.
    std::filesystem::create_directories(root + "/_retail_/Interface/AddOns/Quillmere");
    testing::writeText(root + "/_retail_/Interface/AddOns/Quillmere/Quillmere.toc", "## Version: 1.6.0\n");
    start();
    // dump() compares the whole addon object as text, so any extra field under it would also fail
    // this check.
    EXPECT_EQ(status()["addon"].dump(), R"({"bundled":"1.7.7","installed":"1.6.0"})");
    // The stand-in site has no signed release to install from.
    auto failed = post("/v1/addon");
    EXPECT_EQ(failed.status, 500);
    ASSERT_TRUE(failed.json()["error"].is_string()) << failed.body;
    // Error texts must not expose the sandbox path, so the message has to be free of local paths.
    EXPECT_EQ(failed.body.find(box.path()), std::string::npos);
    EXPECT_EQ(status()["addon"]["installed"], "1.6.0");
}

TEST_F(Uploader, SettingsLoginItemFirst) {
    start();
    // An unknown key refuses the whole patch.
    auto unknown = post("/v1/settings", R"({"paused":true,"colour":"red"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(unknown.json()["error"].get<std::string>().find("colour"), std::string::npos);
    // A refused patch leaves no settings file at all, so validation runs before anything is
    // written.
    EXPECT_FALSE(testing::exists(state + "/settings.json"));

    // The login item cannot be written (its folder's place is taken by a
    // file): nothing else changes.
    testing::writeText(box / "home/.config/systemd", "in the way");
    // The patch also asks to pause, yet paused stays false afterward. The failing login item
    // therefore aborts the whole patch, and the other keys are not applied.
    auto blocked = post("/v1/settings", R"({"startAtLogin":true,"paused":true})");
    EXPECT_EQ(blocked.status, 500);
    EXPECT_TRUE(blocked.json()["error"].is_string());
    EXPECT_FALSE(testing::exists(state + "/settings.json"));
    EXPECT_FALSE(status()["paused"].get<bool>());

    std::filesystem::remove(box / "home/.config/systemd");
    // "autoUpdate":null is accepted, and it does not turn the setting off: the reply still reports
    // true.
    auto done = post("/v1/settings", R"({"startAtLogin":true,"paused":true,"autoUpdate":null})");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_TRUE(done.json()["startAtLogin"].get<bool>());
    EXPECT_TRUE(done.json()["paused"].get<bool>());
    EXPECT_TRUE(done.json()["autoUpdate"].get<bool>());
    // Each argument on the unit's command line is quoted, and it repeats the endpoint and game
    // folder the daemon was started with.
    EXPECT_NE(testing::readText(unit).find("\"run\" \"--endpoint=" + site.endpoint() + "\" \"--wow=" + root + "\"\n"), std::string::npos)
        << testing::readText(unit);
    EXPECT_NE(log("systemctl.log").find("--user enable"), std::string::npos) << log("systemctl.log");

    // The same value again writes nothing.
    auto written = std::filesystem::last_write_time(state + "/settings.json");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(post("/v1/settings", R"({"paused":true})").status, 200);
    EXPECT_EQ(std::filesystem::last_write_time(state + "/settings.json"), written);

    auto resumed = post("/v1/settings", R"({"paused":false,"startAtLogin":false})");
    EXPECT_EQ(resumed.status, 200);
    EXPECT_FALSE(resumed.json()["paused"].get<bool>());
    EXPECT_FALSE(resumed.json()["startAtLogin"].get<bool>());
    // Turning startAtLogin off removes the unit file again.
    EXPECT_FALSE(testing::exists(unit));
}

// A picker that answers from a list, one line per run ("CANCEL": exit
// status 1), and waits for the file "release" before answering when
// "hold" exists. The service is then in a desktop session.
void fakePicker(Uploader& u, const std::vector<std::string>& answers) {
    u.options.env["DISPLAY"] = ":7";
    // One answer per line; the script's run counter n selects line n with sed, so run 1 gets the
    // first answer and run 2 the second.
    std::string list;
    for (const auto& a : answers) list += a + "\n";
    testing::writeText(u.box / "answers", list);
    // Each run writes its arguments to args.N and the running total to count. Tests read these to
    // learn how many prompts were shown and what each said.
    testing::fakeProgram(u.bin, "zenity",
                         "d='" + u.box.path() + "'\n"
                         "n=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + 1))\n"
                         "echo $n > \"$d/count\"\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.$n\"\n"
                         "if [ -e \"$d/hold\" ]; then while [ ! -e \"$d/release\" ]; do sleep 0.05; done; fi\n"
                         "line=$(sed -n \"${n}p\" \"$d/answers\")\n"
                         "[ \"$line\" = CANCEL ] && exit 1\n"
                         "printf '%s\\n' \"$line\"\n");
}

TEST_F(Uploader, FolderAsksUntilAUsableOneAndKeepsIt) {
    std::string other = box / "Other Game";
    game(other);
    std::string wrong = box / "Downloads";
    std::filesystem::create_directories(wrong);
    // The first answer, Downloads, is not a usable game folder, so the daemon must ask again. The
    // second has a trailing slash, yet the stored root and game-folder file hold it without one.
    fakePicker(*this, {wrong, other + "/"});
    start();
    // The login item is enabled first, so the last check can see it rewritten with the newly
    // chosen folder.
    ASSERT_EQ(post("/v1/settings", R"({"startAtLogin":true})").status, 200);

    auto chosen = post("/v1/folder");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_EQ(chosen.json()["folder"]["root"], other);
    EXPECT_NE(chosen.json()["busy"], "folder");
    EXPECT_EQ(testing::readText(state + "/game-folder"), other + "\n");
    // A count of 2 means exactly two prompts: one rejected folder and one accepted.
    EXPECT_EQ(testing::readText(box / "count"), "2\n");
    EXPECT_NE(testing::readText(box / "args.1").find("--title=Choose the WoW Forever folder Quillmere reads. Select"),
              std::string::npos);
    // The second prompt says what was wrong with the first folder, as the
    // daemon judges it under the site's contract.
    auto contract = fetchClients(site.endpoint());
    ASSERT_TRUE(contract);
    // ScopedContract holds the fetched contract while clientsIn judges the wrong folder, so the
    // expected message is the one the daemon itself would produce.
    testing::ScopedContract known(*contract);
    std::string second = testing::readText(box / "args.2");
    EXPECT_NE(second.find("--title=" + clientsIn(wrong).error().message + " Select"), std::string::npos)
        << second << clientsIn(wrong).error().message;
    // The login item follows the new folder.
    EXPECT_NE(testing::readText(unit).find("\" \"--wow=" + other + "\"\n"), std::string::npos) << testing::readText(unit);
}

TEST_F(Uploader, FolderCancelledOrAlreadyWaiting) {
    fakePicker(*this, {"CANCEL", "CANCEL"});
    start();
    // A cancelled prompt answers 409, leaves the root unchanged and stores no game-folder file.
    auto cancelled = post("/v1/folder");
    EXPECT_EQ(cancelled.status, 409);
    EXPECT_EQ(cancelled.json()["folder"]["root"], root);
    EXPECT_FALSE(testing::exists(state + "/game-folder"));

    // With hold present, the picker's next run waits until release exists, which keeps the first
    // request's prompt open.
    testing::writeText(box / "hold", "");
    testing::Answer first;
    std::thread waiting([&] { first = post("/v1/folder"); });
    // Once count reaches 2, the held picker run has begun, so the folder request is in progress
    // before status is read.
    EXPECT_TRUE(testing::waitFor([&] { return testing::readText(box / "count") == "2\n"; }));
    EXPECT_EQ(status()["busy"], "folder");
    // A second request while one is waiting is refused at once. It starts no picker, since count
    // is still 2 at the end.
    auto again = post("/v1/folder");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json()["busy"], "folder");
    testing::writeText(box / "release", "");
    waiting.join();
    EXPECT_EQ(first.status, 409);
    EXPECT_EQ(testing::readText(box / "count"), "2\n");
}

TEST_F(Uploader, OneLinkAtATime) {
    start();
    ASSERT_TRUE(idle());
    auto started = post("/v1/link");
    EXPECT_EQ(started.status, 202) << started.body;
    EXPECT_NE(started.json()["busy"], nullptr);
    auto again = post("/v1/link");
    EXPECT_EQ(again.status, 409);
    EXPECT_NE(again.json()["busy"], nullptr);
    // The link opened the site's approval page, through a private page that
    // leads there, and is waiting for it.
    ASSERT_TRUE(testing::waitFor([&] { return !log("browser.log").empty(); }));
    // The first line of browser.log is the path of the page file the daemon opened. That file's
    // content must lead to the link address.
    std::string page = log("browser.log").substr(0, log("browser.log").find('\n'));
    EXPECT_NE(testing::readText(page).find("/link?vellik="), std::string::npos);
    // "link" shows whenever no pass or job is busy.
    EXPECT_TRUE(testing::waitFor([&] { return status()["busy"] == "link"; }));
    // A stop signal ends the waiting link and then the process.
    EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(Uploader, UninstallAnswersThenEnds) {
    start();
    ASSERT_EQ(post("/v1/settings", R"({"startAtLogin":true})").status, 200);
    // An unknown field is refused with 400, and a text/plain content type gets 415 even with a
    // valid body. The status call afterward shows that neither request ended the daemon.
    EXPECT_EQ(post("/v1/uninstall", "{\"now\":1}").status, 400);
    auto wrongType = testing::call(testing::apiPortForTests, "POST", "/v1/uninstall",
                                   {"X-Vellik-Control: " + token(), "Content-Type: text/plain"}, "{}", true);
    EXPECT_EQ(wrongType.status, 415);
    EXPECT_EQ(status()["app"], "quillmere");

    auto left = post("/v1/uninstall");
    // The 202 answer reports startAtLogin as true, as it stood before removal. The process then
    // exits with status 0 within ten seconds, and the unit is gone.
    EXPECT_EQ(left.status, 202);
    EXPECT_EQ(left.json()["startAtLogin"], true);
    EXPECT_EQ(daemon->waitExit(10s), 0);
    EXPECT_FALSE(testing::exists(unit));
    EXPECT_NE(log("systemctl.log").find("--user stop wiki.orvane.vellik-uploader.service"), std::string::npos);
    EXPECT_NE(testing::readText(state + "/uploader.log").find("uninstall result=started"), std::string::npos);
}

TEST_F(Uploader, SaveDataAsUploaded) {
    std::string good = save("ALPHA", "Quillmere = { mobs = { [\"Hogger\"] = 3 }, note = \"<b>&\" }\n");
    std::string bad = save("BRAVO", "Quillmere = { oops\n");
    link();
    start();
    // Only the good save is expected to arrive, as one upload. The wait allows 15 s for the
    // start-up pass, and on failure it prints the daemon's output.
    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 1; }, 15s)) << testing::readText(box / "daemon.out");
    Json uploaded = Json::parse(site.uploadBody(site.uploads()[0]))["saves"][0]["data"];

    std::string auth = "X-Vellik-Control: " + token();
    auto data = testing::call(testing::apiPortForTests, "GET", "/v1/saves/" + digest(good), {auth});
    EXPECT_EQ(data.status, 200);
    EXPECT_EQ(data.header("Content-Type"), "application/json");
    // The local API returns exactly the data object the site received.
    EXPECT_EQ(Json::parse(data.body), uploaded);

    auto invalid = testing::call(testing::apiPortForTests, "GET", "/v1/saves/" + digest(bad), {auth});
    // The unparsable save answers 422 with a path-free error. A digest of a path that has no save
    // answers 404.
    EXPECT_EQ(invalid.status, 422);
    EXPECT_TRUE(invalid.json()["error"].is_string());
    EXPECT_EQ(invalid.body.find(box.path()), std::string::npos);

    auto missing = testing::call(testing::apiPortForTests, "GET", "/v1/saves/" + digest(root + "/elsewhere"), {auth});
    EXPECT_EQ(missing.status, 404);
}

TEST_F(Uploader, RestartMakesTheOldTokenFail) {
    start();
    std::string old = token();
    // The token file is 65 bytes and carries only the owner read and write permission bits.
    EXPECT_EQ(testing::readText(state + "/control-token").size(), 65u);
    EXPECT_EQ(std::filesystem::status(state + "/control-token").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(post("/v1/send").status, 202);
    EXPECT_EQ(daemon->stop(), 0);

    start();
    // The restart writes a new token. The old token is then refused with 403, while the new one
    // works.
    EXPECT_NE(token(), old);
    EXPECT_EQ(testing::command(testing::apiPortForTests, "/v1/send", old).status, 403);
    EXPECT_EQ(post("/v1/send").status, 202);
}

}  // namespace
}  // namespace vellik
