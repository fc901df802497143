/*
 * Tests the contract of game clients: parseClients decodes and checks it, GameClient answers which
 * builds it reads, encodeClients writes it back compactly, and a process-wide list is replaced
 * whole while other threads read it. The Contract fixture then drives readClients against a test
 * Site: a good answer becomes the known list and a 0600 copy in the state folder, a failed or
 * malformed answer falls back to that copy, and each fallback or failure leaves one line in
 * uploader.log. The fixture clears the known list before and after each test so none leaks into
 * the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "discovery/clients.h"
#include "common/files.h"
#include "game_folder.h"
#include "support/site.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::ScopedContract;
using Clients = std::vector<GameClient>;

// One valid retail client, reused as the base of several documents below.
constexpr const char* retail =
    R"({"product": "wow", "flavor": "_retail_", "builds": ["11.2."], "interfaces": [110200, 110205]})";

std::string contractOf(const std::string& clients) { return R"({"clients": [)" + clients + "]}"; }

// Keys match in any letter case and unknown ones are ignored; with two spellings of a key the
// later wins, so "clients": [] followed by "CLIENTS": [retail] yields the retail client.
// Interfaces reach the int64 maximum.
TEST(ParseClients, AcceptsTheContract) {
    struct Case {
        const char* name;
        std::string doc;
        Clients want;
    } cases[] = {
        {"two clients in document order",
         contractOf(std::string(retail) +
                    R"(, {"product": "wow_classic_era", "flavor": "_classic_era_", "builds": ["1.15.", "1.14."], "interfaces": [11507]})"),
         {testing::contractClient("wow", "_retail_", {"11.2."}, {110200, 110205}),
          testing::contractClient("wow_classic_era", "_classic_era_", {"1.15.", "1.14."}, {11507})}},
        {"keys in any letter case, unknown keys ignored",
         R"({"Clients": [{"PRODUCT": "wowt", "Flavor": "_ptr_", "bUILDS": ["12.0."], "Interfaces": [120000], "name": "PTR", "extra": {"a": [1]}}], "version": 3})",
         {testing::contractClient("wowt", "_ptr_", {"12.0."}, {120000})}},
        {"the last of two spellings of a key", R"({"clients": [], "CLIENTS": [)" + std::string(retail) + "]}",
         {testing::contractClient("wow", "_retail_", {"11.2."}, {110200, 110205})}},
        {"every allowed character",
         contractOf(R"({"product": "wow_09az", "flavor": "_a0_9z_b_", "builds": ["0.0.", "123.4567."], "interfaces": [1, 9223372036854775807]})"),
         {testing::contractClient("wow_09az", "_a0_9z_b_", {"0.0.", "123.4567."}, {1, 9223372036854775807})}},
    };
    for (const auto& c : cases) {
        auto got = parseClients(c.doc);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// Decoding succeeds here but a rule fails: an absent, null or empty list is "lists no client", and
// a client breaking a rule is named by its product, "" when it has none, with a line feed shown as
// \n. One bad client refuses the whole document even after a good one. Build prefixes must be two
// numeric parts each closed by a dot, flavors lowercase words between single underscores,
// interfaces above zero, builds non-empty and interfaces present.
TEST(ParseClients, RefusesAMalformedContract) {
    auto client = [](const std::string& product, const std::string& flavor, const std::string& builds,
                     const std::string& interfaces) {
        return R"({"product": ")" + product + R"(", "flavor": ")" + flavor + R"(", "builds": )" + builds +
               R"(, "interfaces": )" + interfaces + "}";
    };
    struct Case {
        const char* name;
        std::string doc;
        std::string want;
    } cases[] = {
        {"empty list", R"({"clients": []})", "the contract lists no client"},
        {"no list", R"({"other": 1})", "the contract lists no client"},
        {"null list", R"({"clients": null})", "the contract lists no client"},
        {"interface 0", contractOf(std::string(retail) + ", " + client("wow_classic", "_classic_", R"(["5.5."])", "[50500, 0]")),
         R"(the contract's client "wow_classic" is malformed)"},
        {"negative interface", contractOf(client("wow", "_retail_", R"(["11.2."])", "[-1]")),
         R"(the contract's client "wow" is malformed)"},
        {"build prefix without its last dot", contractOf(client("wow", "_retail_", R"(["11.2"])", "[1]")),
         R"(the contract's client "wow" is malformed)"},
        {"build prefix of three parts", contractOf(client("wow", "_retail_", R"(["11.2.0."])", "[1]")),
         R"(the contract's client "wow" is malformed)"},
        {"build prefix with a letter", contractOf(client("wow", "_retail_", R"(["11.x."])", "[1]")),
         R"(the contract's client "wow" is malformed)"},
        {"flavor without its closing underscore", contractOf(client("wow", "_retail", R"(["11.2."])", "[1]")),
         R"(the contract's client "wow" is malformed)"},
        {"flavor with a double underscore", contractOf(client("wow", "_classic__era_", R"(["11.2."])", "[1]")),
         R"(the contract's client "wow" is malformed)"},
        {"flavor in capitals", contractOf(client("wow", "_Retail_", R"(["11.2."])", "[1]")),
         R"(the contract's client "wow" is malformed)"},
        {"product of another game", contractOf(client("pro", "_retail_", R"(["11.2."])", "[1]")),
         R"(the contract's client "pro" is malformed)"},
        {"product with a line feed", contractOf(client("wow\\n", "_retail_", R"(["11.2."])", "[1]")),
         R"(the contract's client "wow\n" is malformed)"},
        {"product in capitals", contractOf(client("WOW", "_retail_", R"(["11.2."])", "[1]")),
         R"(the contract's client "WOW" is malformed)"},
        {"no builds", contractOf(client("wow", "_retail_", "[]", "[1]")), R"(the contract's client "wow" is malformed)"},
        {"no interfaces", contractOf(client("wow", "_retail_", R"(["11.2."])", "null")),
         R"(the contract's client "wow" is malformed)"},
        {"a client without fields", contractOf("{}"), R"(the contract's client "" is malformed)"},
    };
    for (const auto& c : cases) {
        auto got = parseClients(c.doc);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.want) << c.name;
    }
    // Decoding errors come back as they are.
    for (const std::string& bad : std::vector<std::string>{"", "{", "[1]", "\"clients\"", R"({"clients": {}})", R"({"clients": [1]})",
                            contractOf(client("wow", "_retail_", R"(["11.2."])", "[1.5]")),
                            contractOf(client("wow", "_retail_", R"([11])", "[1]")),
                            contractOf(client("wow", "_retail_", R"(["11.2."])", "[18446744073709551615]")),
                            std::string(retail) + " trailing"}) {
        // These fail in decoding, before any rule: wrong JSON types, a fraction,
        // 18446744073709551615 which is past the int64 maximum accepted above, and trailing text;
        // only the absence of a rule message is checked.
        auto got = parseClients(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message.find("is malformed"), std::string::npos) << bad;
    }
}

TEST(GameClient, InterfaceLineAndReads) {
    auto client = testing::contractClient("wow", "_retail_", {"11.2."}, {110200, 110205});
    EXPECT_EQ(client.interfaceLine(), "110200, 110205");
    EXPECT_EQ(testing::contractClient("wow", "_retail_", {"11.2."}, {11507}).interfaceLine(), "11507");
    struct Case {
        const char* version;
        bool read;
    } cases[] = {
        {"11.2.0.62213", true}, {"11.2.", true},  {"11.20.0.1", false}, {"1.2.0.1", false},
        {"11.2", false},        {"", false},      {"111.2.0.1", false},  {" 11.2.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(client.reads(c.version), c.read) << c.version;
    auto two = testing::contractClient("wow", "_retail_", {"11.1.", "11.2."});
    EXPECT_TRUE(two.reads("11.1.7.1"));
    EXPECT_TRUE(two.reads("11.2.0.1"));
    EXPECT_FALSE(two.reads("11.0.0.1"));
}

// Compact JSON with keys in the order product, flavor, builds, interfaces; parsing it back gives
// the same list, and the later tests compare the kept copy against this encoding.
TEST(EncodeClients, CompactInContractOrder) {
    Clients clients = {testing::contractClient("wow", "_retail_", {"11.2."}, {110200, 110205}),
                       testing::contractClient("wow_classic_era", "_classic_era_", {"1.15."}, {11507})};
    std::string encoded = encodeClients(clients);
    EXPECT_EQ(encoded,
              R"({"clients":[{"product":"wow","flavor":"_retail_","builds":["11.2."],"interfaces":[110200,110205]},)"
              R"({"product":"wow_classic_era","flavor":"_classic_era_","builds":["1.15."],"interfaces":[11507]}]})");
    auto back = parseClients(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, clients);
}

// knownClients hands out a list that later replacements leave alone: the one read before
// replaceKnownClients stays empty.
TEST(KnownClients, ReplacedWholeNeverEdited) {
    ScopedContract none({});
    ClientList before = knownClients();
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty());
    replaceKnownClients(testing::usualContract());
    ClientList after = knownClients();
    EXPECT_TRUE(before->empty());  // a copy taken earlier stays as it was
    EXPECT_EQ(*after, testing::usualContract());

    // Readers on other threads see one whole list or the other, never a part.
    Clients one = {testing::contractClient("wow", "_retail_", {"11.2."})};
    Clients three = testing::usualContract();
    three.push_back(testing::contractClient("wowt", "_ptr_", {"12.0."}));
    // Without this the reader could first see usualContract, left from above, and count it as
    // torn.
    replaceKnownClients(one);  // the reader may run before the first swap below
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            ClientList list = knownClients();
            if (*list != one && *list != three) ++torn;
        }
    });
    // Even i installs three, odd i one, 2000 swaps in all while the reader checks each list it
    // gets.
    for (int i = 0; i < 2000; ++i) replaceKnownClients(i % 2 ? one : three);
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// The contract as the stand-in site serves it, with the state folder's kept copy.
class Contract : public ::testing::Test {
protected:
    // Clearing the list makes each test start with no known clients; openStateAt makes the state
    // folder inside the sandbox.
    void SetUp() override {
        replaceKnownClients({});
        auto opened = openStateAt(box / "state");
        ASSERT_TRUE(opened) << opened.error().message;
        state = *opened;
    }
    // Leaves the process-wide list empty for the next test in the binary.
    void TearDown() override { replaceKnownClients({}); }

    // The log's lines without their time stamps.
    std::vector<std::string> logLines() const {
        // Each line is cut after its first space; an empty log gives no lines, and a last line
        // without a line feed is still taken.
        std::vector<std::string> lines;
        std::string text = testing::readText(state.path("uploader.log"));
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            lines.push_back(line.substr(line.find(' ') + 1));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    std::string kept() const { return testing::readText(state.path("clients.json")); }

    Sandbox box;
    State state;
};

// What the test Site serves by default, as FetchedAndKept shows.
const Clients siteContract = {
    testing::contractClient("wow", "_retail_", {"11.2."}, {110200}),
    testing::contractClient("wow_classic", "_classic_", {"5.5."}, {50500}),
    testing::contractClient("wow_classic_era", "_classic_era_", {"1.15."}, {11507}),
};

// One GET on /api/contrib/clients. A successful readClients sets the known list, writes the
// compact encoding with no final line feed and mode 0600, and logs nothing.
TEST_F(Contract, FetchedAndKept) {
    testing::Site site;
    auto fetched = fetchClients(site.endpoint());
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(*fetched, siteContract);
    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/api/contrib/clients");

    readClients(state, site.endpoint());
    EXPECT_EQ(*knownClients(), siteContract);
    EXPECT_EQ(kept(), encodeClients(siteContract));
    EXPECT_NE(kept().back(), '\n');
    EXPECT_TRUE(logLines().empty());
    struct stat st {};
    ASSERT_EQ(::stat(state.path("clients.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Contract, KeptCopyWhenTheSiteAnswers404OrIsDown) {
    std::string endpoint;
    {
        // The Site lives in this block so that, once it ends, nothing listens on the endpoint.
        testing::Site site;
        endpoint = site.endpoint();
        readClients(state, endpoint);
        ASSERT_EQ(*knownClients(), siteContract);

        // The site changes its contract, then stops serving it.
        Clients changed = {testing::contractClient("wow", "_retail_", {"11.3."}, {110300})};
        site.control({{"contract", Json::parse(encodeClients(changed))}});
        site.control({{"rules", Json::array({{{"path", "/api/contrib/clients"}, {"status", 404}}})}});
        // Cleared so the known list can only come back from the kept copy; the 404 rule means the
        // changed contract is never seen.
        replaceKnownClients({});
        readClients(state, endpoint);
        EXPECT_EQ(*knownClients(), siteContract);
        EXPECT_EQ(logLines(), std::vector<std::string>{"clients result=kept copy: status 404"});
    }
    // Down: nothing listens on its port any more.
    replaceKnownClients({});
    // The connection error's wording is not fixed, so only the line's start is checked; the copy
    // is left as it was.
    readClients(state, endpoint);
    EXPECT_EQ(*knownClients(), siteContract);
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("clients result=kept copy: ", 0), 0u) << lines[1];
    EXPECT_EQ(kept(), encodeClients(siteContract));
}

TEST_F(Contract, FailedWithoutAKeptCopy) {
    testing::Site site;
    site.control({{"rules", Json::array({{{"path", "/api/contrib/clients"}, {"status", 503}}})}});
    // A 503 and no copy yet: the log line says failed rather than kept copy, and no copy file
    // appears.
    replaceKnownClients(testing::usualContract());
    readClients(state, site.endpoint());
    // The list in memory stays as it was.
    EXPECT_EQ(*knownClients(), testing::usualContract());
    EXPECT_EQ(logLines(), std::vector<std::string>{"clients result=failed: status 503"});
    EXPECT_FALSE(testing::exists(state.path("clients.json")));

    // A damaged kept copy is no copy; the line names the fetch error.
    testing::writeText(state.path("clients.json"), "{\"clients\": [");
    readClients(state, site.endpoint());
    // Only the last line is compared; how the damaged copy itself is logged is checked in
    // ADamagedCopyIsKeptAsideWhenItIsNeeded.
    EXPECT_EQ(logLines().back(), "clients result=failed: status 503");

    // The next good answer makes it work without a restart.
    site.reset();
    readClients(state, site.endpoint());
    EXPECT_EQ(*knownClients(), siteContract);
}

// A contract with one bad client is refused by fetchClients with the client's name, so readClients
// keeps the copy from the first good read and says why in its line; an empty list is refused the
// same way.
TEST_F(Contract, MalformedContractIsNeitherUsedNorKept) {
    testing::Site site;
    readClients(state, site.endpoint());
    ASSERT_EQ(*knownClients(), siteContract);

    site.control({{"contract", contractOf(std::string(retail) +
                                           R"(, {"product": "wow_classic_era", "flavor": "_classic_era_", "builds": ["1.15."], "interfaces": [0]})")}});
    auto fetched = fetchClients(site.endpoint());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "the contract's client \"wow_classic_era\" is malformed");

    replaceKnownClients({});
    readClients(state, site.endpoint());
    EXPECT_EQ(*knownClients(), siteContract);
    EXPECT_EQ(kept(), encodeClients(siteContract));
    EXPECT_EQ(logLines().back(), "clients result=kept copy: the contract's client \"wow_classic_era\" is malformed");

    site.control({{"contract", R"({"clients": []})"}});
    readClients(state, site.endpoint());
    EXPECT_EQ(logLines().back(), "clients result=kept copy: the contract lists no client");
}

TEST_F(Contract, BodyCutAtOneMebibyte) {
    testing::Site site;
    // A valid document padded to exactly 1 MiB is read whole.
    std::string head = R"({"clients": [)" + std::string(retail) + R"(], "pad": ")";
    // The pad is 2^20 minus the head minus 2, and the closing "\"}" adds those 2 back, so the body
    // is exactly 1048576 bytes.
    std::string whole = head + std::string((1 << 20) - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(whole.size(), 1u << 20);
    site.control({{"contract", whole}});
    auto fetched = fetchClients(site.endpoint());
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->size(), 1u);

    // One byte more and the cut leaves no document.
    std::string longer = head + std::string((1 << 20) - head.size() - 1, 'x') + "\"}";
    site.control({{"contract", longer}});
    fetched = fetchClients(site.endpoint());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "invalid JSON");
    readClients(state, site.endpoint());
    // No copy was ever kept in this test, so the known list stays empty and the line says failed.
    EXPECT_TRUE(knownClients()->empty());
    EXPECT_EQ(logLines().back(), "clients result=failed: invalid JSON");
}

// A folder named clients.json is renamed to clients.json.broken- plus a suffix, logged by a
// recover line with its reason, and the copy is then written in its place.
TEST_F(Contract, AFolderInTheCopysPlaceIsKeptAsideAndTheCopyWritten) {
    testing::Site site;
    fs::create_directories(state.path("clients.json"));
    readClients(state, site.endpoint());
    EXPECT_EQ(*knownClients(), siteContract);
    EXPECT_EQ(kept(), encodeClients(siteContract));
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("recover file=clients.json kept=clients.json.broken-", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" result=replaced: a folder, not a regular file"), std::string::npos) << lines[0];
}

// With the fetch failing, readClients turns to the copy, finds it malformed ("clients" is a
// number), sets it aside, then logs the failure; the two lines come in that order and no
// clients.json is left.
TEST_F(Contract, ADamagedCopyIsKeptAsideWhenItIsNeeded) {
    testing::Site site;
    site.control({{"rules", Json::array({{{"path", "/api/contrib/clients"}, {"status", 503}}})}});
    testing::writeText(state.path("clients.json"), "{\"clients\": 5}");
    readClients(state, site.endpoint());
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("recover file=clients.json kept=clients.json.broken-", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "clients result=failed: status 503");
    EXPECT_FALSE(testing::exists(state.path("clients.json")));
}

// A bare host name is not an absolute URL; readClients logs that same message as a failure.
TEST_F(Contract, EndpointWithoutSchemeOrHost) {
    auto fetched = fetchClients("ambrel.example");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "endpoint \"ambrel.example\" is not an absolute URL");
    readClients(state, "ambrel.example");
    EXPECT_EQ(logLines(), std::vector<std::string>{"clients result=failed: endpoint \"ambrel.example\" is not an absolute URL"});
}

}  // namespace
}  // namespace vellik
