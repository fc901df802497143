// The stand-in site speaks the site's calls as the uploader relies on them:
// upload, account link, contract, signed release, version probe, pages, and
// keeps what it receives.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/digest.h"
#include "site/network.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::Site;
using testing::SiteOptions;

// Compresses at libdeflate level 6 into a buffer sized by the library's worst-case bound, then
// trims it to the bytes actually written. The first test compares the site's recorded compressed
// size with a fresh call on the same input, so that check relies on equal input giving equal
// output here.
std::string gzip(const std::string& raw) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_gzip_compress_bound(c, raw.size()), '\0');
    out.resize(libdeflate_gzip_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// Encodes with the standard base64 alphabet, then maps '+' to '-' and '/' to '_' and drops the
// trailing '='. The buffer gives 4 characters per started group of 3 bytes, plus one for the NUL
// that EVP_EncodeBlock writes. For 32 bytes that is 12 * 4 + 1 = 45; 44 characters come back, and
// stripping one '=' leaves 43.
std::string base64url(const unsigned char* data, size_t size) {
    std::string out((size + 2) / 3 * 4 + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size)));
    for (char& ch : out) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Derives the challenge sent at link start from the verifier that is later presented to the token
// and cancel calls. It is the SHA-256 of the verifier's bytes, 32 bytes, written as 43 base64url
// characters, so the site can match a verifier to the challenge it saw.
std::string challengeOf(const std::string& verifier) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), sum);
    return base64url(sum, sizeof sum);
}

// Decodes standard, padded base64. EVP_DecodeBlock always yields 3 bytes per 4 characters and
// counts padding as zero bytes, so the '=' count is subtracted afterwards. A 44-character key
// ending in one '=' decodes to 33 bytes and is trimmed to 32. Input that fails to decode gives an
// empty string, which then fails verification.
std::string decode64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "";
    size_t pad = text.size() >= 2 ? (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=') : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Builds a key from the raw public key bytes; a wrong length makes key creation fail and the
// result false. Ed25519 takes no separate digest, so the whole message goes through the one-shot
// EVP_DigestVerify. The context and key are freed on both outcomes.
bool verifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Rebuilds the text the release signature covers: the version, then url and sha256 for darwin,
// windows and addon in that fixed order, each followed by a newline. An absent field gives an
// empty line. The signature field is not part of it, so a served manifest can be checked against
// its own signature.
std::string releaseMessage(const Json& m) {
    std::string out = m.value("version", "") + "\n";
    for (auto name : {"darwin", "windows", "addon"}) {
        out += m[name].value("url", "") + "\n" + m[name].value("sha256", "") + "\n";
    }
    return out;
}

// Wraps one save in an upload document with a fixed install id and uploader. data is spliced in
// unescaped, so callers must pass JSON text such as "{}".
std::string payload(const std::string& flavor, const std::string& data) {
    return R"({"format":1,"install":"0123456789abcdef0123456789abcdef","uploader":"4","saves":[{"flavor":")" + flavor +
           R"(","data":)" + data + "}]}";
}

// Sends body exactly as given; callers gzip it themselves. The header defaults describe an
// accepted upload, and the rejection cases override them one at a time.
Result<Response> upload(const Site& site, const std::string& key, const std::string& body,
                        const std::string& type = "application/json", const std::string& encoding = "gzip") {
    Request r;
    r.method = "POST";
    r.address = site.endpoint();
    r.headers = {{"Content-Type", type}, {"Content-Encoding", encoding}, {"Authorization", "Bearer " + key}};
    r.body = std::make_shared<const std::string>(body);
    return do_(r);
}

// A GET on the upload address with only the bearer key. Its status shows whether the site accepts
// the key: 401 for an unknown key, 200 for a known one.
Result<Response> endpointGet(const Site& site, const std::string& key) {
    Request r;
    r.address = site.endpoint();
    r.headers = {{"Authorization", "Bearer " + key}};
    return do_(r);
}

// Reads at most 1 MiB. A read or parse failure yields a default Json rather than an error.
Json bodyJSON(Result<Response>& r) {
    auto text = r->body.readAll(1 << 20);
    auto value = parseJSON(text ? *text : "");
    return value ? *value : Json();
}

TEST(StandInSite, KeepsUploadsAndAnswersLikeTheSite) {
    // k1 uploads are recorded under the account "player". k2 is tied to "banned", which --refuse
    // names, so its uploads get 403.
    Site site({{"--key", "k1", "--key", "k2=banned", "--refuse", "banned", "--quiet"}});
    std::string raw = payload("_retail_", R"({"QuillmereDB":{"a":[1,2,3]}})");

    auto first = upload(site, "k1", gzip(raw));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->status, 200);
    Json answer = bodyJSON(first);
    EXPECT_FALSE(answer["duplicate"].get<bool>());
    std::string id = answer["id"];
    EXPECT_FALSE(id.empty());

    // Resending identical bytes is reported as a duplicate with the first id, yet it is still
    // recorded; that is why two uploads are expected below.
    auto again = upload(site, "k1", gzip(raw));
    ASSERT_TRUE(again);
    Json second = bodyJSON(again);
    EXPECT_TRUE(second["duplicate"].get<bool>());
    EXPECT_EQ(second["id"], id);

    Json uploads = site.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["flavor"], "_retail_");
    EXPECT_EQ(uploads[0]["account"], "player");
    // The site records both the decompressed and the compressed sizes, and uploadBody gives back
    // the decompressed document.
    EXPECT_EQ(uploads[0]["raw"], raw.size());
    EXPECT_EQ(uploads[0]["gzip"], gzip(raw).size());
    EXPECT_EQ(site.uploadBody(uploads[0]), raw);
    auto page = site.call("GET", "/uploads");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("_retail_"), std::string::npos);

    // Each case changes one thing from the accepted upload and names the status expected. The "two
    // saves" body holds an empty saves array, and "format 2" differs only in its format number.
    struct Case {
        const char* name;
        std::string key, body, type, encoding;
        int status;
    } cases[] = {
        {"unknown key", "nope", gzip(raw), "application/json", "gzip", 401},
        {"refused account", "k2", gzip(raw), "application/json", "gzip", 403},
        {"not JSON type", "k1", gzip(raw), "text/plain", "gzip", 415},
        {"not gzip", "k1", raw, "application/json", "identity", 400},
        {"broken gzip", "k1", gzip(raw).substr(0, 20), "application/json", "gzip", 400},
        {"two saves", "k1", gzip(R"({"format":1,"install":"0123456789abcdef0123456789abcdef","uploader":"4","saves":[]})"),
         "application/json", "gzip", 400},
        {"format 2", "k1", gzip(R"({"format":2,"install":"0123456789abcdef0123456789abcdef","uploader":"4","saves":[{"flavor":"_retail_","data":{}}]})"),
         "application/json", "gzip", 400},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = upload(site, c.key, c.body, c.type, c.encoding);
        // Rejections arrive as HTTP responses, so the request itself must succeed and only the
        // status differs.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, c.status);
    }
    // None of the rejected uploads may be recorded; the count stays at the two from above.
    EXPECT_EQ(site.uploads().size(), 2u);

    auto unknown = endpointGet(site, "nope");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 401);
    auto known = endpointGet(site, "k1");
    ASSERT_TRUE(known);
    EXPECT_EQ(known->status, 200);
}

TEST(StandInSite, KeysAndUploadsOutliveARestart) {
    Sandbox box;
    {
        // The first site lives only inside this block. The second one starts on the same data
        // directory with no --key at all, so k1 can only work if the key was stored on disk.
        Site site({{"--key", "k1", "--quiet"}, box / "data"});
        auto r = upload(site, "k1", gzip(payload("_classic_", "{}")));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    Site site({{"--quiet"}, box / "data"});
    auto r = endpointGet(site, "k1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(site.uploads().size(), 1u);
    // Keys are kept as digests only.
    EXPECT_EQ(testing::readText(box / "data/accounts.json").find("\"k1\""), std::string::npos);
}

// Each test gets a fresh site with no keys. The flow is: start gives a page address, approve turns
// it into a grant, and token exchanges the grant plus verifier for a key.
class StandInLink : public ::testing::Test {
protected:
    // Starts a link request; returns the approval page's address.
    std::string start(const std::string& verifier, Json* whole = nullptr) {
        Json answer;
        // The label holds a quote and angle brackets to exercise escaping on the approval page.
        // The port reappears in the redirect that approve checks.
        auto st = postJSON(Stop::never(), site.base() + "/api/contrib/link",
                           {{"label", "Quinn's <Mac>"}, {"challenge", challengeOf(verifier)}, {"port", 47001}}, answer);
        EXPECT_TRUE(st) << st.error().message;
        if (whole) *whole = answer;
        return answer.value("url", "");
    }
    // The request id is the query value after "vellik="; approve and cancel send it back.
    static std::string requestOf(const std::string& page) { return page.substr(page.find("vellik=") + 7); }

    // What the browser does with the approve button: the grant in the redirect.
    std::string approve(const std::string& page) {
        // This simulates the browser's form post. The answer must be a 303 whose Location points
        // at the loopback port given at start, with the grant as its query value.
        auto answer = site.call("POST", "/link/approve", "vellik=" + requestOf(page),
                                {"Content-Type: application/x-www-form-urlencoded"});
        EXPECT_EQ(answer.status, 303) << answer.body;
        std::string location = answer.header("Location");
        std::string prefix = "http://127.0.0.1:47001/linked?grant=";
        EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
        // Yields an empty grant when the Location carries nothing past the prefix.
        return location.size() > prefix.size() ? location.substr(prefix.size()) : "";
    }

    Status token(const std::string& grant, const std::string& verifier, Json& answer) {
        return postJSON(Stop::never(), site.base() + "/api/contrib/link/token",
                        {{"grant", grant}, {"verifier", verifier}}, answer);
    }

    // The fixed verifier; start sends only its challenge, so the site never sees it until token or
    // cancel.
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    Site site{SiteOptions{{"--quiet"}}};
};

TEST_F(StandInLink, ApprovalGrantAndTokenMakeAWorkingKey) {
    Json started;
    std::string page = start(verifier, &started);
    EXPECT_EQ(page.rfind(site.base() + "/link?vellik=", 0), 0u) << page;
    EXPECT_TRUE(started["expiresAt"].is_number_integer());

    auto shown = site.call("GET", page.substr(site.base().size()));
    EXPECT_EQ(shown.status, 200);
    EXPECT_NE(shown.body.find("Approve"), std::string::npos);
    // The label must appear HTML-escaped, not raw.
    EXPECT_NE(shown.body.find("Quinn&#x27;s &lt;Mac&gt;"), std::string::npos);

    std::string grant = approve(page);
    Json answer;
    // A verifier that does not match the challenge fails with 400. The same grant succeeds right
    // after, so a failed attempt does not use it up.
    auto wrong = token(grant, verifier + "x", answer);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(hasStatus(wrong.error(), 400));

    auto st = token(grant, verifier, answer);
    ASSERT_TRUE(st) << st.error().message;
    std::string key = answer["key"];
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(answer["id"], "player");
    auto r = endpointGet(site, key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // A grant is used once.
    EXPECT_FALSE(token(grant, verifier, answer));
    // The page for a finished request no longer offers approval.
    EXPECT_EQ(site.call("GET", page.substr(site.base().size())).status, 410);
}

TEST_F(StandInLink, CancelNeedsTheVerifier) {
    std::string page = start(verifier);
    Json answer;
    // A wrong verifier is a successful call that reports cancelled as false, not an error.
    ASSERT_TRUE(postJSON(Stop::never(), site.base() + "/api/contrib/link/cancel",
                         {{"request", requestOf(page)}, {"verifier", "other"}}, answer));
    EXPECT_FALSE(answer["cancelled"].get<bool>());
    ASSERT_TRUE(postJSON(Stop::never(), site.base() + "/api/contrib/link/cancel",
                         {{"request", requestOf(page)}, {"verifier", verifier}}, answer));
    EXPECT_TRUE(answer["cancelled"].get<bool>());
    // Once cancelled, the request answers approval with 410 Gone.
    auto approved = site.call("POST", "/link/approve", "vellik=" + requestOf(page));
    EXPECT_EQ(approved.status, 410);
}

TEST_F(StandInLink, ExpiryFormsAndExpiredRequests) {
    struct Case {
        std::string form;
        bool present;
        Json::value_t type;
    } cases[] = {{"text", true, Json::value_t::string}, {"none", false, Json::value_t::null},
                 {"null", true, Json::value_t::null}, {"number", true, Json::value_t::number_unsigned}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.form);
        // Controls persist on the site; each pass overwrites linkExpiry before starting a new
        // request. "none" drops expiresAt entirely, while "null" keeps the key with a null value.
        site.control({{"linkExpiry", c.form}});
        Json started;
        start(verifier, &started);
        EXPECT_EQ(started.contains("expiresAt"), c.present);
        if (c.present) {
            EXPECT_EQ(started["expiresAt"].type(), c.type);
        }
    }
    // A zero lifetime makes the new request already expired, so approval gets 410.
    site.control({{"linkTtl", 0}});
    std::string page = start(verifier);
    EXPECT_EQ(site.call("POST", "/link/approve", "vellik=" + requestOf(page)).status, 410);
}

TEST_F(StandInLink, ASwitchMakesTheTokenAnswerWithoutAKey) {
    // With this switch the token call still succeeds but carries an empty key, letting callers
    // test how they handle that answer.
    site.control({{"tokenEmptyKey", true}});
    std::string grant = approve(start(verifier));
    Json answer;
    ASSERT_TRUE(token(grant, verifier, answer));
    EXPECT_EQ(answer["key"], "");
}

TEST(StandInSite, RejectsMalformedLinkStarts) {
    Site site({{"--quiet"}});
    Json good = {{"challenge", challengeOf("v")}, {"label", "m"}, {"port", 5}};
    // Each pair replaces one field of an otherwise valid start: a too-short challenge, ports 0 and
    // 70000 outside the TCP port range, a port given as a string, and a numeric label. Every one
    // must be rejected with 400.
    for (auto [field, value] : std::vector<std::pair<std::string, Json>>{
             {"challenge", "short"}, {"port", 0}, {"port", 70000}, {"port", "80"}, {"label", 5}}) {
        Json body = good;
        body[field] = value;
        Json answer;
        auto st = postJSON(Stop::never(), site.base() + "/api/contrib/link", body, answer);
        EXPECT_TRUE(!st && hasStatus(st.error(), 400)) << field;
    }
}

TEST(StandInSite, ServesTheContractItIsGiven) {
    Sandbox box;
    // The contract is served byte for byte, not reparsed. The control call below swaps in text
    // that is not JSON, and that text comes back unchanged.
    std::string contract = R"({"clients":[{"product":"wow","flavor":"_retail_","builds":["11.2."],"interfaces":[110200]}]})";
    Site site({{"--contract", box.write("c.json", contract), "--quiet"}});
    auto r = get(site.base() + "/api/contrib/clients");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(*r->body.readAll(1 << 20), contract);

    site.control({{"contract", "not json"}});
    auto changed = get(site.base() + "/api/contrib/clients");
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed->body.readAll(100), "not json");

    auto version = get(site.base() + "/api/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    // Each page must answer 200 with an HTML content type. The linked value must also appear in
    // the account page's body.
    for (std::string path : {"/account?linked=42", "/account?linked=failed", "/account/quillmere", "/lookup/npc/123", "/"}) {
        auto page = site.call("GET", path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos) << path;
    }
    EXPECT_NE(site.call("GET", "/account?linked=42").body.find("42"), std::string::npos);
}

TEST(StandInSite, SignsTheReleaseWithTheKeyItIsGiven) {
    Sandbox box;
    auto made = testing::runProcess({testing::sitePython(), testing::siteScript(), "keygen", box / "release.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    // keygen prints the public key on its first line. 44 characters is standard base64 of 32 bytes
    // with one '='. The pubkey command must print the same output from the saved file.
    std::string publicKey = made.out.substr(0, made.out.find('\n'));
    EXPECT_EQ(publicKey.size(), 44u);
    auto shown = testing::runProcess({testing::sitePython(), testing::siteScript(), "pubkey", box / "release.key"});
    EXPECT_EQ(shown.out, made.out);

    std::string addon = "PK\x03\x04 addon bytes";
    box.write("assets/addon.zip", addon);
    box.write("assets/darwin.zip", "darwin bytes");
    // No windows asset is written, so the manifest's windows url must be empty.
    Site site({{"--release-key", box / "release.key", "--assets", box / "assets", "--release-version", "1.8.0", "--quiet"}});

    auto r = get(site.base() + "/assets/quillmere/release.json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    Json m = bodyJSON(r);
    EXPECT_EQ(m["version"], "1.8.0");
    EXPECT_EQ(m["addon"]["url"], "/assets/quillmere/addon.zip");
    // The addon hash must match this program's own digest of the same bytes.
    EXPECT_EQ(m["addon"]["sha256"], digest(addon));
    EXPECT_EQ(m["windows"]["url"], "");
    std::string key = decode64(publicKey);
    EXPECT_TRUE(verifyEd25519(key, releaseMessage(m), decode64(m["signature"])));
    Json changed = m;
    // Changing only the version must break verification, which shows the version is covered by the
    // signature.
    changed["version"] = "1.8.1";
    EXPECT_FALSE(verifyEd25519(key, releaseMessage(changed), decode64(m["signature"])));

    auto file = get(site.base() + m["addon"]["url"].get<std::string>());
    ASSERT_TRUE(file);
    EXPECT_EQ(*file->body.readAll(1 << 20), addon);

    // A manifest it is told to serve is signed too, unless told otherwise.
    Json given = {{"version", "9.9.9"}, {"darwin", {{"url", "https://elsewhere.example/d.zip"}, {"sha256", "ab"}}},
                  {"windows", {{"url", ""}, {"sha256", ""}}}, {"addon", {{"url", "/a.zip"}, {"sha256", "cd"}}}};
    // A given manifest replaces the built one, external urls included, and is signed with the same
    // key. Setting signManifest to false serves it with no signature field.
    site.control({{"manifest", given}});
    auto signedGiven = get(site.base() + "/assets/quillmere/release.json");
    Json served = bodyJSON(signedGiven);
    EXPECT_EQ(served["darwin"], given["darwin"]);
    EXPECT_TRUE(verifyEd25519(key, releaseMessage(given), decode64(served["signature"])));
    site.control({{"signManifest", false}});
    auto unsignedGiven = get(site.base() + "/assets/quillmere/release.json");
    EXPECT_FALSE(bodyJSON(unsignedGiven).contains("signature"));
}

TEST(StandInSite, RulesApplyAsManyTimesAsTold) {
    Site site({{"--quiet"}});
    // The rule answers 500 for its first two matching requests. After that it is used up and the
    // normal answer returns.
    site.control({{"rules", {{{"path", "/api/version"}, {"status", 500}, {"times", 2}}}}});
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) statuses.push_back(site.call("GET", "/api/version").status);
    EXPECT_EQ(statuses, (std::vector<int>{500, 500, 200}));
    // The control endpoint rejects a field it does not know with 400.
    EXPECT_EQ(site.call("POST", "/_control", R"({"nonsense":1})").status, 400);
}

}  // namespace
}  // namespace vellik
