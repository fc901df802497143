// The release manifest: its signature, its JSON form, version order, and the
// fetch and downloads against the stand-in site.
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <optional>
#include <iostream>
#include <thread>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/digest.h"
#include "site/network.h"
#include "manifest/manifest.h"
#include "support/release_site.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::SignedSite;
using testing::Site;

// The process's peak resident memory so far, in MiB.
long peakMiB() {
    // Zero-initialised so every field reads as zero should getrusage fail.
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is counted in KiB, so dividing by 1024 gives whole MiB, rounded down:
    // 131071 KiB reads as 127.
    return usage.ru_maxrss / 1024;
}

// Far below the hundreds of MiB the site sends, so a body held whole shows.
// AddressSanitizer's shadow and its quarantine of freed memory come on top.
#ifdef __SANITIZE_ADDRESS__
constexpr long peakBoundMiB = 384;
#else
constexpr long peakBoundMiB = 128;
#endif

// How many bytes each huge or endless answer of the site sent before it
// ended, once count answers have ended.
std::vector<long long> flooded(const Site& site, size_t count) {
    // Polls the site's control state for up to 30 seconds. The list only grows, one entry per
    // ended answer over the whole test, so callers pass the running total and read the newest
    // entry with back(). On timeout it returns whatever was last read, so callers check the size
    // themselves.
    std::vector<long long> sent;
    testing::waitFor([&] {
        // An unparsable control answer empties the list, so the wait keeps asking instead of using
        // stale numbers.
        auto state = parseJSON(site.call("GET", "/_control").body);
        sent = state ? (*state)["flooded"].get<std::vector<long long>>() : std::vector<long long>{};
        return sent.size() >= count;
    }, std::chrono::seconds(30));
    return sent;
}

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL. The
    // extra byte makes room for that NUL, and the resize drops it: 32 bytes give 11 groups, a
    // 45-byte buffer and n = 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A signing key made for one test; its private half lives only in memory.
struct Signer {
    // Owned by this Signer and freed in its destructor.
    EVP_PKEY* key = nullptr;
    Signer() {
        // A fresh Ed25519 key for each Signer, so `other` in a test never shares a key with
        // `signer`.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Signer() { EVP_PKEY_free(key); }
    // Copies the raw public half into a ReleaseKey. size goes in as the array's capacity, and
    // EVP_PKEY_get_raw_public_key sets it to the length written.
    ReleaseKey publicKey() const {
        ReleaseKey out{};
        size_t size = out.size();
        EVP_PKEY_get_raw_public_key(key, out.data(), &size);
        return out;
    }
    std::string sign(const std::string& text) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 signs in one shot with no separate digest, hence the null digest type, and the
        // whole text goes to a single EVP_DigestSign.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        // Ed25519 signatures are exactly 64 bytes, so the result is always 88 base64 characters.
        std::string out(64, '\0');
        size_t size = out.size();
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return base64(out);
    }
    Release signedRelease(Release r) const {
        // The signature covers message(r) as passed in. Any field changed afterwards breaks it,
        // and the old signature field is not part of the message.
        r.signature = sign(message(r));
        return r;
    }
};

Release sample() {
    // Unsigned, with three 64-character digests each made of one repeated hex letter, and no Linux
    // asset. Tests sign or alter copies of it.
    return Release{"1.8.0",
                   {"/assets/quillmere/darwin.zip", std::string(64, 'a')},
                   {"/assets/quillmere/windows.zip", std::string(64, 'b')},
                   {"/assets/quillmere/addon.zip", std::string(64, 'c')},
                   ""};
}

TEST(Release, MessageIsTheSevenFieldsEachEndedByALineFeed) {
    Release r{"1.2", {"d", "1"}, {"w", "2"}, {"a", "3"}, "sig"};
    // The signature field "sig" is absent: the message is version, then url and sha256 of darwin,
    // windows and addon, each ended by "\n".
    EXPECT_EQ(message(r), "1.2\nd\n1\nw\n2\na\n3\n");
}

TEST(Release, VerifyHoldsOnlyForTheSignedFieldsAndKey) {
    Signer signer;
    Release good = signer.signedRelease(sample());
    EXPECT_TRUE(verify(good, signer.publicKey()));

    // Any byte of any signed field, the Windows asset's included.
    std::vector<std::function<void(Release&)>> changes = {
        [](Release& r) { r.version = "1.8.1"; },
        [](Release& r) { r.darwin.url += "x"; },
        [](Release& r) { r.darwin.sha256[0] = 'b'; },
        [](Release& r) { r.windows.url = "/elsewhere.zip"; },
        [](Release& r) { r.windows.sha256[63] = 'c'; },
        [](Release& r) { r.addon.url = "https://other.example/addon.zip"; },
        [](Release& r) { r.addon.sha256 = std::string(64, 'C'); },
    };
    // Each change is applied to a fresh copy of the signed release, so exactly one field differs
    // per check, and i names it on failure.
    for (size_t i = 0; i < changes.size(); i++) {
        Release changed = good;
        changes[i](changed);
        EXPECT_FALSE(verify(changed, signer.publicKey())) << "field " << i;
    }

    // An empty signature, one that is not base64, and one that decodes to too few bytes must all
    // give false rather than an error.
    Release unsigned_ = good;
    unsigned_.signature = "";
    EXPECT_FALSE(verify(unsigned_, signer.publicKey()));
    Release garbled = good;
    garbled.signature = "not base64!";
    EXPECT_FALSE(verify(garbled, signer.publicKey()));
    Release shortened = good;
    shortened.signature = base64("short");
    EXPECT_FALSE(verify(shortened, signer.publicKey()));
    Signer other;
    // A correct signature is checked against an unrelated key's public half.
    EXPECT_FALSE(verify(good, other.publicKey()));

    // A signature over the same fields with another version.
    Release older = sample();
    older.version = "1.7.0";
    Release moved = good;
    // A valid signature for the 1.7.0 fields is attached to the 1.8.0 release. verify must rebuild
    // the message from the release's own fields rather than trust the signature alone.
    moved.signature = signer.sign(message(older));
    EXPECT_FALSE(verify(moved, signer.publicKey()));
}

TEST(Release, JSONKeysMatchInAnyCaseAndUnsignedExtrasAreFree) {
    Signer signer;
    Release r = signer.signedRelease(sample());
    // releaseJSON output with unsigned extras added must parse back to an equal Release that still
    // verifies. The extras are neither kept nor signed.
    Json doc = releaseJSON(r);
    EXPECT_EQ(doc["signature"], r.signature);
    doc["notes"] = "added later, not signed";
    doc["addon"]["size"] = 123;
    auto parsed = parseRelease(wireJSON(doc));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, r);
    EXPECT_TRUE(verify(*parsed, signer.publicKey()));

    // Upper- and mixed-case keys, missing darwin and windows entries, and text after the closing
    // brace are all accepted. The digest keeps its case "AB".
    auto mixed = parseRelease(R"({"VERSION":"2.0","Addon":{"URL":"/a.zip","Sha256":"AB"},"Signature":"x"} trailing)");
    ASSERT_TRUE(mixed) << mixed.error().message;
    EXPECT_EQ(mixed->version, "2.0");
    EXPECT_EQ(mixed->addon, (Asset{"/a.zip", "AB"}));
    EXPECT_EQ(mixed->signature, "x");

    // An empty signature is left out of the JSON entirely.
    EXPECT_FALSE(releaseJSON(sample()).contains("signature"));
    // Not an object, a number for version, a string for addon, a boolean for url, and an unclosed
    // object are each refused.
    for (const char* bad : {"[]", R"({"version":1})", R"({"addon":"x"})", R"({"addon":{"url":true}})", "{"}) {
        EXPECT_FALSE(parseRelease(bad)) << bad;
    }
}

TEST(Release, TheLinuxAssetIsSignedAfterTheSevenFieldsOnlyWhenPresent) {
    struct Case {
        const char* name;
        std::optional<Asset> asset;
        const char* message;
    };
    // The Linux url and digest are appended only when the optional is set. An empty Asset still
    // adds two empty lines, so "present but empty" signs differently from "absent".
    for (const auto& c : std::vector<Case>{
             {"absent", std::nullopt, "1.2\nd\n1\nw\n2\na\n3\n"},
             {"present", Asset{"/l.zip", "4"}, "1.2\nd\n1\nw\n2\na\n3\n/l.zip\n4\n"},
             {"present but empty", Asset{}, "1.2\nd\n1\nw\n2\na\n3\n\n\n"},
         }) {
        Release r{"1.2", {"d", "1"}, {"w", "2"}, {"a", "3"}, "sig", c.asset};
        EXPECT_EQ(message(r), c.message) << c.name;
        // The JSON form carries the asset exactly when the release has it.
        auto again = parseRelease(wireJSON(releaseJSON(r)));
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(*again, r) << c.name;
    }

    Signer signer;
    // A manifest signed before the asset existed still verifies as it is.
    Release plain = signer.signedRelease(sample());
    EXPECT_TRUE(verify(plain, signer.publicKey()));
    // A JSON null for linux-x86_64 parses as an absent asset.
    auto parsed = parseRelease(R"({"version":"1.8.0","linux-x86_64":null})");
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->linuxX86_64.has_value());

    Release withLinux = sample();
    withLinux.linuxX86_64 = Asset{"/assets/quillmere/linux.zip", std::string(64, 'd')};
    Release good = signer.signedRelease(withLinux);
    EXPECT_TRUE(verify(good, signer.publicKey()));

    std::vector<std::pair<const char*, std::function<void(Release&)>>> refused = {
        {"asset added to a signed manifest", [&](Release& r) { r = plain; r.linuxX86_64 = withLinux.linuxX86_64; }},
        {"asset dropped", [](Release& r) { r.linuxX86_64.reset(); }},
        {"url changed", [](Release& r) { r.linuxX86_64->url = "/assets/quillmere/other.zip"; }},
        {"digest changed", [](Release& r) { r.linuxX86_64->sha256[10] = 'e'; }},
        {"unsigned", [](Release& r) { r.signature.clear(); }},
    };
    // Each case starts from the signed nine-field release and makes one change.
    for (auto& [name, change] : refused) {
        Release r = good;
        change(r);
        EXPECT_FALSE(verify(r, signer.publicKey())) << name;
    }
}

TEST(Release, Newer) {
    struct Case {
        const char* candidate;
        const char* current;
        bool later;
    };
    // The table expects missing trailing parts to count as zero ("1.7" equals "1.7.0"), and parts
    // compared as numbers ("1.10" beats "1.9"). A non-numeric part, a leading minus, an empty
    // string or an oversized number never counts as newer. A leading plus and an empty middle part
    // ("1..2" over "1.0.1") still compare.
    for (auto c : std::vector<Case>{
             {"1.7.8", "1.7.7", true},   {"1.7.7", "1.7.7", false}, {"2", "1.99", true},
             {"1.7", "1.7.0", false},    {"1.7.0", "1.7", false},   {"1.10", "1.9", true},
             {"1.9", "1.10", false},     {"1.7.7.0", "1.7.7", false}, {"1.7.7.1", "1.7.7", true},
             {"1.8a", "1.7", false},     {"1.7.x", "1.7.0", false}, {"-1", "0", false},
             {"+2", "1", true},          {"", "0", false},           {"99999999999999999999", "1", false},
             {"1..2", "1.0.1", true},
         }) {
        EXPECT_EQ(newer(c.candidate, c.current), c.later) << c.candidate << " vs " << c.current;
    }
}

TEST(Release, KeyDecoding) {
    // The key built into the program decodes.
    EXPECT_TRUE(checkReleaseKey());   // the build's own key
    // 32 bytes of 0x07 must decode to a key whose first byte is 7.
    auto good = decodeReleaseKey(base64(std::string(32, '\x07')));
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)[0], 7);
    // 31 and 33 bytes, characters outside base64, an empty string, and valid base64 missing its
    // first character all fail with the same message.
    for (std::string bad : {base64(std::string(31, 'x')), base64(std::string(33, 'x')), std::string("%%%%"),
                            std::string(""), base64(std::string(32, 'x')).substr(1)}) {
        auto decoded = decodeReleaseKey(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error().message, "release key");
    }
}

TEST(FetchRelease, TakesOnlyAManifestSignedWithTheReleaseKey) {
    // The site serves these assets and a manifest built and signed from them, so the addon digest
    // equals the digest of the served bytes.
    SignedSite s(testing::Assets{{"addon.zip", "addon bytes"}, {"darwin.zip", "darwin bytes"}});
    auto release = fetchRelease(s.site->base());
    ASSERT_TRUE(release) << release.error().message;
    EXPECT_EQ(release->version, "1.8.0");
    EXPECT_EQ(release->addon.url, "/assets/quillmere/addon.zip");
    EXPECT_EQ(release->addon.sha256, digest("addon bytes"));

    // Served unsigned.
    Json given = releaseJSON(sample());
    // Serves sample's fields with signing turned off, so release.json carries no signature.
    s.site->control({{"manifest", given}, {"signManifest", false}});
    auto refused = fetchRelease(s.site->base());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "release.json of version \"1.8.0\" is unsigned or its signature does not match; it is refused");

    // Signed by another key.
    Signer other;
    // A well-formed signature from another key is refused all the same.
    s.site->control({{"manifest", releaseJSON(other.signedRelease(sample()))}});
    EXPECT_FALSE(fetchRelease(s.site->base()));

    // reset drops the earlier manifest overrides, so the 503 rule is the only change. hasStatus
    // confirms that the HTTP status survives in the error.
    s.site->reset();
    s.site->control({{"rules", Json::array({{{"path", "/assets/quillmere/release.json"}, {"status", 503}}})}});
    auto failed = fetchRelease(s.site->base());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(hasStatus(failed.error(), 503));
}

TEST(FetchRelease, TheSitePublishesASignedLinuxAssetAndAnUnsignedOneIsRefused) {
    SignedSite s(testing::Assets{{"addon.zip", "addon bytes"}, {"linux-x86_64.zip", "bundle bytes"}});
    auto release = fetchRelease(s.site->base());
    ASSERT_TRUE(release) << release.error().message;
    ASSERT_TRUE(release->linuxX86_64.has_value());
    EXPECT_EQ(release->linuxX86_64->url, "/assets/quillmere/linux-x86_64.zip");
    EXPECT_EQ(release->linuxX86_64->sha256, digest("bundle bytes"));

    // The site's own signature over the seven fields alone, the Linux asset
    // slipped in afterwards.
    Json served = releaseJSON(*release);
    // Removes the Linux asset and the signature, then serves the result. The site signs it over
    // the seven fields alone, and that manifest is accepted.
    served.erase("linux-x86_64");
    served.erase("signature");
    s.site->control({{"manifest", served}});
    auto plain = fetchRelease(s.site->base());
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->linuxX86_64.has_value());
    Json slipped = releaseJSON(*plain);
    // Adds a Linux asset to that seven-field manifest without re-signing. The message grows to
    // nine fields and the signature fails.
    slipped["linux-x86_64"] = {{"url", "/assets/quillmere/linux-x86_64.zip"}, {"sha256", digest("other bytes")}};
    s.site->control({{"manifest", slipped}});
    auto refused = fetchRelease(s.site->base());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "release.json of version \"1.8.0\" is unsigned or its signature does not match; it is refused");
}

// A manifest is read up to its ceiling and no further, whatever the answer
// announces; the client hangs up, so the site stops sending.
TEST(FetchRelease, RefusesAManifestPastItsCeilingUnread) {
    SignedSite s(testing::Assets{{"addon.zip", "addon bytes"}});
    struct Case {
        std::string name;
        Json rule;
    } cases[] = {
        {"announced", {{"huge", 400 << 20}}},
        {"not announced", {{"huge", 400 << 20}, {"length", false}}},
        {"endless", {{"endless", true}}},
    };
    // Counts the answers ended so far across all cases, as flooded expects.
    size_t answers = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.rule["path"] = "/assets/quillmere/release.json";
        s.site->control({{"rules", Json::array({c.rule})}});
        auto refused = fetchRelease(s.site->base());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "release.json is larger than 1 MiB; it is refused");
        auto sent = flooded(*s.site, ++answers);
        ASSERT_EQ(sent.size(), answers);
        // What the socket buffers held at most, far from the whole.
        EXPECT_LT(sent.back(), 64ll << 20);
        std::cout << c.name << ": the site sent " << (sent.back() >> 10) << " KiB before the client hung up\n";
    }
    std::cout << "peak resident memory " << peakMiB() << " MiB\n";
    // The peak covers all three cases, so a body held whole in any one of them would show.
    EXPECT_LT(peakMiB(), peakBoundMiB);
}

// Redirects are followed within the site's origin only.
TEST(FetchRelease, FollowsRedirectsOnlyWithinTheOrigin) {
    SignedSite s(testing::Assets{{"addon.zip", "addon bytes"}});
    // times 1 redirects only the first request, to the same path with a query. The followed
    // request then gets the manifest.
    s.site->control({{"rules", Json::array({{{"path", "/assets/quillmere/release.json"}, {"times", 1},
                                               {"status", 302}, {"location", "/assets/quillmere/release.json?again"}}})}});
    auto followed = fetchRelease(s.site->base());
    EXPECT_TRUE(followed) << followed.error().message;

    s.site->reset();
    s.site->control({{"rules", Json::array({{{"path", "/assets/quillmere/release.json"}, {"host", "127.0.0.1"},
                                               {"redirectHost", "localhost"}}})}});
    auto refused = fetchRelease(s.site->base());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), errRedirectElsewhere)) << refused.error().message;
    // The error quotes the URL asked for and the redirect target, and says the redirect was not
    // followed.
    EXPECT_EQ(refused.error().message, "GET \"" + s.site->base() + "/assets/quillmere/release.json\": redirected to another site \"http://localhost:" +
                                           std::to_string(s.site->port()) + "/assets/quillmere/release.json\"; not followed");
    for (const auto& r : s.site->requests()) EXPECT_EQ(r["host"], "127.0.0.1");
}

// The manifest requests a site received, as their answers' statuses.
std::vector<int> manifestAnswers(const testing::Site& site) {
    std::vector<int> statuses;
    for (const auto& r : site.requests()) {
        // A request logged without a status counts as 0.
        if (r["path"] == "/assets/quillmere/release.json") statuses.push_back(r.value("status", 0));
    }
    return statuses;
}

TEST(FetchRelease, AsksWhetherTheManifestChangedAndSharesOneAnswerPerRound) {
    SignedSite s(testing::Assets{{"addon.zip", "addon bytes"}});
    auto first = fetchRelease(s.site->base());
    ASSERT_TRUE(first) << first.error().message;
    auto again = fetchRelease(s.site->base());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *first) << "the kept manifest, as the site said nothing changed";
    // The second fetch gets 304 and returns the kept copy, equal to the first.
    EXPECT_EQ(manifestAnswers(*s.site), (std::vector<int>{200, 304}));

    // Changed on the site: sent whole again.
    Signer other;
    // The site signs the replaced manifest itself, so the fetch gets a full 200 answer with
    // sample's version.
    s.site->control({{"manifest", releaseJSON(sample())}});
    auto changed = fetchRelease(s.site->base());
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->version, sample().version);
    EXPECT_EQ(manifestAnswers(*s.site), (std::vector<int>{200, 304, 200}));

    {
        // While a ReleaseRound lives, fetches share one answer: a and b together add a single
        // request, the 304 making four.
        ReleaseRound round;
        auto a = fetchRelease(s.site->base());
        auto b = fetchRelease(s.site->base());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        EXPECT_EQ(manifestAnswers(*s.site).size(), 4u) << "one request for the whole round";
    }
    // A refusal is shared too: the round asks once, also when the answer fails.
    s.site->control({{"rules", Json::array({{{"path", "/assets/quillmere/release.json"}, {"status", 503}}})}});
    {
        ReleaseRound round;
        EXPECT_FALSE(fetchRelease(s.site->base()));
        EXPECT_FALSE(fetchRelease(s.site->base()));
        // The second fetch in the round reuses the failure, so only one 503 is logged.
        EXPECT_EQ(manifestAnswers(*s.site), (std::vector<int>{200, 304, 200, 304, 503}));
    }
    // An empty rule list clears the 503. Outside a round each fetch asks again and gets 304, as
    // the kept manifest is unchanged.
    s.site->control({{"rules", Json::array()}});
    EXPECT_TRUE(fetchRelease(s.site->base())) << "after the round, every fetch asks";
    EXPECT_EQ(manifestAnswers(*s.site), (std::vector<int>{200, 304, 200, 304, 503, 304}));

    // The kept manifest is checked again: a key that no longer matches refuses it.
    useReleaseKey(other.publicKey());
    EXPECT_FALSE(fetchRelease(s.site->base()));
}

// Each test gets its own signed site serving one addon and a fresh state folder. download writes
// its files into state.dir under the prefix "download-".
struct DownloadFixture : ::testing::Test {
    SignedSite s{testing::Assets{{"addon.zip", "the addon package"}}};
    Sandbox stateBox;
    State state;

    void SetUp() override {
        auto opened = openStateAt(stateBox / "state");
        ASSERT_TRUE(opened) << opened.error().message;
        state = *opened;
    }
    // Names in state.dir that start with "download-". Tests expect none after a failure, so a
    // refused or broken download must remove its file.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& name : testing::listDir(state.dir)) {
            if (name.starts_with("download-")) out.push_back(name);
        }
        return out;
    }
};

TEST_F(DownloadFixture, ARelativeAddressComesFromTheOriginIntoAPrivateFile) {
    std::string want = digest("the addon package");
    // The same file named by a path and by an absolute URL on the site's own origin.
    for (std::string address : {std::string("/assets/quillmere/addon.zip"), s.site->base() + "/assets/quillmere/addon.zip"}) {
        // Letter case of the digest does not matter.
        std::string upper = want;
        // The digest is uppercased, so the comparison must ignore case.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto file = download(state, s.site->base(), address, upper);
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_EQ(testing::readText(*file), "the addon package");
        // 10 characters cover "/download-", so the file sits directly in state.dir with that
        // prefix.
        EXPECT_EQ(file->substr(0, state.dir.size() + 10), state.dir + "/download-");
        struct stat st {};
        ASSERT_EQ(::stat(file->c_str(), &st), 0);
        // Only the owner may read or write the file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ::unlink(file->c_str());
    }
}

TEST_F(DownloadFixture, AMismatchLeavesNoFileAndNamesOnlyTheLastElement) {
    struct Case {
        std::string address;
        std::string named;
    };
    // Only the last path element is named, with any query dropped: "...addon.zip?v=2" becomes
    // "addon.zip" and "/_test/bytes/16" becomes "16".
    for (const auto& c : std::vector<Case>{{"/assets/quillmere/addon.zip", "addon.zip"},
                                            {s.site->base() + "/assets/quillmere/addon.zip?v=2", "addon.zip"},
                                            {"/_test/bytes/16", "16"}}) {
        auto file = download(state, s.site->base(), c.address, std::string(64, '0'));
        ASSERT_FALSE(file) << c.address;
        EXPECT_EQ(file.error().message, c.named + " does not match its SHA-256");
        // A digest mismatch deletes the downloaded file.
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(DownloadFixture, AnotherSiteIsRefusedBeforeAnyRequest) {
    std::string port = std::to_string(s.site->port());
    // Each address differs from the site's origin in one part: host, scheme, port, a
    // scheme-relative host, or no port at all, which for http means port 80.
    for (std::string address : std::vector<std::string>{
             "http://other.example:" + port + "/assets/quillmere/addon.zip",   // another host
             "https://127.0.0.1:" + port + "/assets/quillmere/addon.zip",      // another scheme
             "http://127.0.0.1:" + std::to_string(s.site->port() + 1) + "/assets/quillmere/addon.zip",  // port
             "//other.example/addon.zip",                                       // another host, same scheme
             "http://127.0.0.1/assets/quillmere/addon.zip",                     // the default port
         }) {
        // reset clears the request log, so the empty check below shows no request went out for
        // this address.
        s.site->reset();
        auto file = download(state, s.site->base(), address, digest("the addon package"));
        ASSERT_FALSE(file) << address;
        EXPECT_EQ(file.error().message, "the release names a file on another site") << address;
        EXPECT_TRUE(s.site->requests().empty()) << address;
    }
    // An empty address or an empty digest both mean the release has nothing for this computer.
    for (auto [address, sum] : std::vector<std::pair<std::string, std::string>>{
             {"", digest("x")}, {"/assets/quillmere/addon.zip", ""}}) {
        auto file = download(state, s.site->base(), address, sum);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().message, "the release names no file for this computer");
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadFixture, FailedTransfersLeaveNoFile) {
    // none.zip is not served, so the download fails with the 404 kept in the error.
    auto missing = download(state, s.site->base(), "/assets/quillmere/none.zip", digest("x"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(hasStatus(missing.error(), 404));

    // The body breaks off half way.
    s.site->control({{"rules", Json::array({{{"path", "/assets/quillmere/addon.zip"}, {"drop", "body"}}})}});
    auto broken = download(state, s.site->base(), "/assets/quillmere/addon.zip", digest("the addon package"));
    EXPECT_FALSE(broken);
    EXPECT_TRUE(leftovers().empty());
}

// A download stops as soon as it passes the ceiling; a larger announced
// length is refused before any file is made.
TEST_F(DownloadFixture, StopsAtTheCeilingAndLeavesNoFile) {
    struct Case {
        std::string name;
        Json rule;
        bool readsToCeiling;
    } cases[] = {
        {"announced", {{"huge", (downloadLimit + 1)}}, false},
        {"endless", {{"endless", true}}, true},
    };
    size_t answers = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.rule["path"] = "/assets/quillmere/addon.zip";
        s.site->control({{"rules", Json::array({c.rule})}});
        // A watcher notes the largest file the download ever had on disk.
        std::atomic<bool> done{false};
        std::atomic<long long> largest{0};
        // Samples the download-* file sizes every 20 ms, so largest is a lower bound on the real
        // peak. done and largest are atomic because both threads use them.
        std::thread watch([&] {
            while (!done) {
                for (const auto& name : leftovers()) {
                    struct stat st {};
                    if (::stat((state.dir + "/" + name).c_str(), &st) == 0 && st.st_size > largest) largest = st.st_size;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto file = download(state, s.site->base(), "/assets/quillmere/addon.zip", digest("the addon package"));
        // Stop the watcher only after download returns, and join it before reading largest.
        done = true;
        watch.join();
        ASSERT_FALSE(file);
        // The expected text ties downloadLimit to 512 MiB.
        EXPECT_EQ(file.error().message, "addon.zip is larger than 512 MiB; it is refused");
        EXPECT_TRUE(leftovers().empty());
        auto sent = flooded(*s.site, ++answers);
        ASSERT_EQ(sent.size(), answers);
        EXPECT_LE(largest.load(), static_cast<long long>(downloadLimit));
        if (c.readsToCeiling) {
            // The endless case must have received more than the limit, showing the client read up
            // to the ceiling before refusing.
            EXPECT_GT(sent.back(), static_cast<long long>(downloadLimit));
        } else {
            // The announced case refuses before writing, so the watcher never saw a file with any
            // bytes.
            EXPECT_EQ(largest.load(), 0);
        }
        // 64 MiB of slack over the limit allows for socket buffers.
        EXPECT_LT(sent.back(), static_cast<long long>(downloadLimit) + (64ll << 20));
        std::cout << c.name << ": the site sent " << (sent.back() >> 20) << " MiB; the largest file on disk was "
                  << (largest.load() >> 20) << " MiB\n";
    }
    std::cout << "peak resident memory " << peakMiB() << " MiB\n";
    EXPECT_LT(peakMiB(), peakBoundMiB);
}

TEST_F(DownloadFixture, FollowsRedirectsOnlyWithinTheOrigin) {
    // A 302 to localhost on the same path is refused. No file remains, and every logged request
    // came in as 127.0.0.1.
    s.site->control({{"rules", Json::array({{{"path", "/assets/quillmere/addon.zip"}, {"host", "127.0.0.1"},
                                               {"redirectHost", "localhost"}, {"status", 302}}})}});
    auto file = download(state, s.site->base(), "/assets/quillmere/addon.zip", digest("the addon package"));
    ASSERT_FALSE(file);
    EXPECT_TRUE(is(file.error(), errRedirectElsewhere)) << file.error().message;
    EXPECT_TRUE(leftovers().empty());
    for (const auto& r : s.site->requests()) EXPECT_EQ(r["host"], "127.0.0.1");
}

}  // namespace
}  // namespace vellik
