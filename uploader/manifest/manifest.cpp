/*
 * Release manifests are fetched, verified and used here to download program archives. fetchRelease
 * reuses an answer shared for the origin or calls askForRelease. askForRelease makes a conditional
 * request using the kept ETag, reads at most manifestLimit bytes, and passes the text to
 * parseVerified. parseVerified decodes the release and checks its Ed25519 signature over
 * message(). download resolves an asset address against the origin and requires the same scheme,
 * host and port. It streams the body into a uniquely named state file while hashing it, and
 * compares the SHA-256. The release key and any running-version override are process-wide values,
 * each behind its own mutex.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <curl/curl.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "common/digest.h"
#include "common/files.h"
#include "site/network.h"
#include "common/url.h"
#include "manifest/release_memory.h"

namespace vellik {

namespace {

// Standard base64 with padding, strictly: whole groups of four, padding
// only at the end, no other characters.
std::optional<std::string> decodeBase64(std::string_view text) {
    // Values 0 to 63 follow the standard alphabet; -1 marks any other character, '=' included.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // An empty text decodes to an empty string, while a length of 5 or 6 fails here.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; j++) {
            char c = text[i + j];
            // '=' is taken only at the third or fourth place of the last group, so "QQ==" has two
            // padding characters and "Q=Q=" fails at its second character.
            if (c == '=' && last && j >= 2) {
                pad++;
                v[j] = 0;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[j] = value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // For "QQ==" the values 16, 16, 0, 0 give n = 0x410000, which yields the single byte 0x41,
        // and the two padded bytes are not emitted.
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(char((n >> 16) & 0xff));
        if (pad < 2) out.push_back(char((n >> 8) & 0xff));
        if (pad < 1) out.push_back(char(n & 0xff));
        // Bits that padding leaves over must be zero, as a strict decoder demands.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative
        // range.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A text field: a JSON text, or null for the empty text.
Status decodeText(const Json& value, const std::string& key, std::string& out) {
    // Null leaves out untouched, which is empty for a freshly made Release.
    if (value.is_null()) return {};
    if (!value.is_string()) return makeError("release.json: " + key + " is not a text");
    out = value.get<std::string>();
    return {};
}

Status decodeAsset(const Json& value, const std::string& key, Asset& out) {
    if (value.is_null()) return {};
    if (!value.is_object()) return makeError("release.json: " + key + " is not an object");
    // Keys are matched without regard to case and unknown keys are skipped; when two keys differ
    // only in case, whichever is visited later wins.
    for (auto& [name, field] : value.items()) {
        Status err;
        if (equalFold(name, "url")) err = decodeText(field, key + ".url", out.url);
        else if (equalFold(name, "sha256")) err = decodeText(field, key + ".sha256", out.sha256);
        if (!err) return err;
    }
    return {};
}

// The last element of an address's path as written: the query and fragment
// cut off, trailing slashes ignored; "." for an empty path, "/" for slashes only.
std::string lastElement(std::string_view address) {
    address = address.substr(0, address.find_first_of("?#"));
    if (auto scheme = address.find("://"); scheme != std::string_view::npos &&
                                           address.find('/') > scheme) {
        address.remove_prefix(scheme + 3);
        auto slash = address.find('/');
        address = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
    } else if (address.starts_with("//")) {
        address.remove_prefix(2);
        auto slash = address.find('/');
        address = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
    }
    if (address.empty()) return ".";
    while (address.size() > 1 && address.back() == '/') address.remove_suffix(1);
    if (address == "/") return "/";
    auto slash = address.rfind('/');
    return std::string(slash == std::string_view::npos ? address : address.substr(slash + 1));
}

// The key stays unset until releaseKey decodes the build's key or useReleaseKey sets one.
struct KeyStore {
    std::mutex mu;
    std::optional<ReleaseKey> key;
};

KeyStore& keyStore() {
    // The store is allocated and never destroyed, so threads that outlive main can still reach it.
    static KeyStore* store = new KeyStore();
    return *store;
}


// An SHA-256 computed piece by piece.
struct Hasher {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Hasher() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Hasher() { EVP_MD_CTX_free(ctx); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void add(const char* data, size_t size) { EVP_DigestUpdate(ctx, data, size); }
    // Finalising ends the digest, so this is meant for one call after all data has been added.
    std::string hexDigest() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx, out, &size);
        return hex(std::string_view(reinterpret_cast<const char*>(out), size));
    }
};

// The shift rounds down to whole MiB, so a limit of 1572864 bytes shows as "1 MiB".
std::string sizeText(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

Error tooLarge(const std::string& what, std::uint64_t limit) {
    return makeError(what + " is larger than " + sizeText(limit) + "; it is refused");
}

// The declared length of a response, when it names one beyond limit.
bool declaredBeyond(const Response& response, std::uint64_t limit) {
    // A missing header, a non-number or trailing text such as "12abc" count as not beyond; a
    // number too large for 64 bits counts as beyond.
    std::string length = response.header("Content-Length");
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    return !length.empty() && (ec == std::errc::result_out_of_range ||
                               (ec == std::errc() && end == length.data() + length.size() && declared > limit));
}

// The whole body, refused without reading further once it passes limit.
Result<std::string> readBounded(Response& response, size_t limit, const std::string& what) {
    if (declaredBeyond(response, limit)) {
        response.body.close();
        return tooLarge(what, limit);
    }
    // Reading one byte more than limit tells a body of exactly limit bytes apart from one that
    // exceeds it.
    auto text = response.body.readAll(limit + 1);
    response.body.close();
    if (!text) return text.error();
    if (text->size() > limit) return tooLarge(what, limit);
    return text;
}

}  // namespace

namespace {
// The lock guards declaredVersion.
std::mutex versionMu;
// Never destroyed: threads that outlive main may still ask for the version.
std::string& declaredVersion = *new std::string();
}  // namespace

std::string runningVersion() {
    std::lock_guard lock(versionMu);
    // An empty override falls back to the built-in programVersion.
    return declaredVersion.empty() ? std::string(programVersion) : declaredVersion;
}

void useRunningVersion(const std::string& version) {
    std::lock_guard lock(versionMu);
    declaredVersion = version;
}

std::string message(const Release& r) {
    std::string out;
    // Each of the seven fields is followed by a line feed even when empty, so field boundaries
    // stay fixed in the signed text.
    for (const std::string* field : {&r.version, &r.darwin.url, &r.darwin.sha256, &r.windows.url,
                                     &r.windows.sha256, &r.addon.url, &r.addon.sha256}) {
        out += *field;
        out += '\n';
    }
    // The Linux lines are added only when that asset exists, so adding or removing the asset
    // changes the signed text.
    if (r.linuxX86_64) out += r.linuxX86_64->url + "\n" + r.linuxX86_64->sha256 + "\n";
    return out;
}

bool verify(const Release& release, const ReleaseKey& key) {
    auto signature = decodeBase64(release.signature);
    if (!signature) return false;
    // The key bytes are used as a raw Ed25519 public key; any failure up to the verification
    // itself gives false.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    // Ed25519 uses no separate digest, so both digest arguments are null and the whole message is
    // verified in one call.
    if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
        std::string signed_ = message(release);
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                              reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) == 1;
    }
    // Both frees run after a failed set-up too, and freeing a null context does nothing.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

Result<Release> parseRelease(std::string_view text) {
    Json doc;
    // One value, as a stream decoder reads it; what follows is not looked at.
    std::istringstream in{std::string(text)};
    try {
        in >> doc;
    } catch (const std::exception& e) {
        return makeError("release.json: " + std::string(e.what()));
    }
    if (!doc.is_object()) return makeError("release.json is not an object");
    Release release;
    // Top-level keys match without regard to case and unknown ones are ignored, so extra fields do
    // not affect the signed message.
    for (auto& [name, value] : doc.items()) {
        Status err;
        if (equalFold(name, "version")) err = decodeText(value, "version", release.version);
        else if (equalFold(name, "darwin")) err = decodeAsset(value, "darwin", release.darwin);
        else if (equalFold(name, "windows")) err = decodeAsset(value, "windows", release.windows);
        else if (equalFold(name, "addon")) err = decodeAsset(value, "addon", release.addon);
        else if (equalFold(name, "signature")) err = decodeText(value, "signature", release.signature);
        else if (equalFold(name, "linux-x86_64") && !value.is_null()) {
            // Present is what counts: the asset is signed once it is there.
            if (!release.linuxX86_64) release.linuxX86_64.emplace();
            err = decodeAsset(value, "linux-x86_64", *release.linuxX86_64);
        }
        // The first field of the wrong type ends parsing with its error.
        if (!err) return err.error();
    }
    return release;
}

Json releaseJSON(const Release& release) {
    auto asset = [](const Asset& a) { return Json{{"url", a.url}, {"sha256", a.sha256}}; };
    Json doc = {{"version", release.version},
                {"darwin", asset(release.darwin)},
                {"windows", asset(release.windows)},
                {"addon", asset(release.addon)}};
    // A null or missing Linux asset was never created by parseRelease, and it is left out here
    // too, so a round trip keeps the signed message the same.
    if (release.linuxX86_64) doc["linux-x86_64"] = asset(*release.linuxX86_64);
    // An empty signature is left out; parseRelease reads a missing one as empty.
    if (!release.signature.empty()) doc["signature"] = release.signature;
    return doc;
}

Result<ReleaseKey> decodeReleaseKey(std::string_view text) {
    auto raw = decodeBase64(text);
    // The text must be strict base64 and decode to exactly ReleaseKey's size, no more and no less.
    if (!raw || raw->size() != ReleaseKey{}.size()) return makeError("release key");
    ReleaseKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
}

ReleaseKey releaseKey() {
    auto& store = keyStore();
    std::lock_guard lock(store.mu);
    if (!store.key) {
        // checkReleaseKey stops the program at start when the build's key is
        // bad; without that check no manifest verifies.
        auto key = decodeReleaseKey(build::releaseKey);
        // The decode happens once; every later call returns the stored key until useReleaseKey
        // replaces it.
        store.key = key ? *key : ReleaseKey{};
    }
    return *store.key;
}

Status checkReleaseKey() {
    auto key = decodeReleaseKey(build::releaseKey);
    // The build key is decoded like releaseKey does, but only the error is reported and nothing is
    // stored.
    if (!key) return key.error();
    return {};
}

void useReleaseKey(const ReleaseKey& key) {
    auto& store = keyStore();
    std::lock_guard lock(store.mu);
    // The key set here replaces the build's for the rest of the process, and later calls to
    // releaseKey return it.
    store.key = key;
}

// Versions compare part by part as numbers, a missing part counting as 0: "1.10" beats "1.9",
// "1.2" equals "1.2.0", and "1.2.0-rc" equals "1.2" because "0-rc" becomes 0.
bool newer(std::string_view candidate, std::string_view current) {
    auto split = [](std::string_view text) {
        std::vector<std::string_view> parts;
        size_t start = 0;
        for (;;) {
            size_t dot = text.find('.', start);
            // The last part, after the final dot, runs to the end because substr with npos takes
            // the rest.
            parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
            if (dot == std::string_view::npos) return parts;
            start = dot + 1;
        }
    };
    // A signed decimal integer, or 0 for anything else (letters, overflow, nothing).
    auto number = [](std::string_view part) -> int64_t {
        bool negative = false;
        if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
            negative = part[0] == '-';
            part.remove_prefix(1);
        }
        // A second sign, as in "+-3", or a lone sign gives 0.
        if (part.empty() || part[0] == '+' || part[0] == '-') return 0;
        uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
        if (ec != std::errc() || end != part.data() + part.size()) return 0;
        // Negative numbers are allowed one more unit of magnitude, so "-9223372036854775808" is
        // accepted while the same positive value gives 0.
        uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
        if (magnitude > limit) return 0;
        return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    };
    auto a = split(candidate), b = split(current);
    for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
        int64_t x = i < a.size() ? number(a[i]) : 0;
        int64_t y = i < b.size() ? number(b[i]) : 0;
        if (x != y) return x > y;
    }
    return false;
}

namespace {

Result<Release> parseVerified(const std::string& text) {
    auto release = parseRelease(text);
    if (!release) return release.error();
    // A release is refused when its signature is missing or does not match, whatever its version.
    if (!verify(*release, releaseKey())) {
        return makeError("release.json of version " + quote(release->version) +
                         " is unsigned or its signature does not match; it is refused");
    }
    return release;
}

Result<Release> askForRelease(const std::string& origin) {
    Request request;
    request.address = origin + "/assets/quillmere/release.json";
    auto kept = keptManifest(origin);
    // The kept ETag makes the request conditional, so an unchanged manifest comes back as 304
    // without a body.
    if (kept) request.headers.emplace_back("If-None-Match", kept->etag);
    auto response = do_(request);
    if (!response) return response.error();
    // A 304 reuses the kept body, which is verified again; a 304 with nothing kept ends up as a
    // status error below.
    if (response->status == 304 && kept) {
        response->body.close();
        return parseVerified(kept->body);
    }
    if (response->status != 200) {
        response->body.close();
        return statusError(response->status);
    }
    auto text = readBounded(*response, manifestLimit, "release.json");
    if (!text) return text.error();
    // The text is kept only when the server sends an ETag, since without one it could never be
    // revalidated.
    if (std::string etag = response->header("ETag"); !etag.empty()) keepManifest(origin, {etag, *text});
    return parseVerified(*text);
}

}  // namespace

Result<Release> fetchRelease(const std::string& origin) {
    // When the origin has a shared answer it is returned without a request; otherwise the fresh
    // answer, release or error, is shared.
    if (auto shared = roundAnswer(origin)) return *shared;
    auto answer = askForRelease(origin);
    shareAnswer(origin, answer);
    return answer;
}

Result<std::string> download(const State& state, const std::string& origin, const std::string& address,
                             const std::string& digest) {
    Url base;
    if (!base.parse(origin)) return makeError("origin " + quote(origin) + " is not a URL");
    std::string scheme = base.part(CURLUPART_SCHEME), host = base.part(CURLUPART_HOST),
                port = base.part(CURLUPART_PORT);

    // Setting the address on a handle that holds the origin resolves it as a
    // reference against the origin.
    Url resolved;
    // An empty address or digest means the release names no file for this build's asset.
    if (address.empty() || digest.empty() || !resolved.parse(origin) || !resolved.parse(address)) {
        return makeError("the release names no file for this computer");
    }
    // Scheme and host compare without regard to case and the port compares exactly, so a different
    // port counts as another site.
    if (!equalFold(resolved.part(CURLUPART_SCHEME), scheme) || !equalFold(resolved.part(CURLUPART_HOST), host) ||
        resolved.part(CURLUPART_PORT) != port) {
        return makeError("the release names a file on another site");
    }

    auto response = get(resolved.part(CURLUPART_URL));
    if (!response) return response.error();
    if (response->status != 200) {
        response->body.close();
        return statusError(response->status);
    }

    if (declaredBeyond(*response, downloadLimit)) {
        response->body.close();
        return tooLarge(lastElement(address), downloadLimit);
    }

    auto suffix = randomHex(8);
    if (!suffix) return suffix.error();
    std::string path = state.path("download-" + *suffix);
    // O_EXCL with a random suffix refuses a name that already exists, and 0600 keeps the file
    // private to its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return pathError("open", path, errno);

    Hasher hash;
    Status copied;
    std::uint64_t total = 0;
    char buffer[65536];
    for (;;) {
        auto n = response->body.read(buffer, sizeof buffer);
        if (!n) {
            copied = n.error();
            break;
        }
        if (*n == 0) break;
        total += *n;
        // The total is checked before the chunk is hashed or written, so data past the limit never
        // reaches the file.
        if (total > downloadLimit) {
            copied = tooLarge(lastElement(address), downloadLimit);
            break;
        }
        hash.add(buffer, *n);
        copied = writeAll(fd, std::string_view(buffer, *n), path);
        if (!copied) break;
    }
    response->body.close();
    // A close error is reported only when copying succeeded, so the first failure is the one
    // returned.
    if (::close(fd) != 0 && copied) copied = pathError("close", path, errno);
    if (!copied) {
        ::unlink(path.c_str());
        return copied.error();
    }
    // The hex digest compares without regard to case; on a mismatch the file is deleted, and after
    // success the caller owns the returned path.
    if (!equalFold(hash.hexDigest(), digest)) {
        ::unlink(path.c_str());
        return makeError(lastElement(address) + " does not match its SHA-256");
    }
    return path;
}

}  // namespace vellik
