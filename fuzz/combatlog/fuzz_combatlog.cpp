// The combat-log line reader on arbitrary bytes. The first byte picks the
// read buffer's size, the second a point where the file stops growing for
// one pass; the rest is the log. Besides the sanitizers' checks:
// - fields joined by commas give back the text without its quote characters;
// - reading the file, with every build of the field scanner, gives the
//   facts of the line-by-line rules whenever every line fits the buffer,
//   and ends at the last line feed;
// - reading it while it grows gives what reading it whole gives;
// - the stored record encodes the same after a round trip (after one, when
//   bytes that are not UTF-8 had to be replaced).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include "records/combatlog.h"
#include "records/combatlog_scan.h"

using namespace vellik;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_combatlog: %s\n", what);
        std::abort();
    }
}

// The log file: an anonymous memory file, opened again by its /proc name
// the way the reader opens a log.
struct Scratch {
    int fd = -1;
    std::string path;
};

const Scratch& scratch() {
    static const Scratch made = [] {
        Scratch s;
        s.fd = ::memfd_create("fuzz_combatlog", MFD_CLOEXEC);
        check(s.fd >= 0, "memfd_create");
        s.path = "/proc/self/fd/" + std::to_string(s.fd);
        return s;
    }();
    return made;
}

void writeFile(std::string_view text) {
    check(::ftruncate(scratch().fd, 0) == 0, "truncate scratch file");
    check(::pwrite(scratch().fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
          "write scratch file");
}

}  // namespace

// Inputs longer than this add nothing that shorter ones do not (lines are a
// few hundred bytes, buffers at most 1036), and the real logs among the seeds
// would otherwise make every input up to a megabyte long.
constexpr size_t inputLimit = 8192;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::string_view((*argv)[i]).starts_with("-max_len=")) return 0;
    }
    static std::vector<char*> args((*argv), (*argv) + *argc);
    static std::string limit = "-max_len=" + std::to_string(inputLimit);
    args.insert(args.begin() + 1, limit.data());
    args.push_back(nullptr);
    *argv = args.data();
    *argc += 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t buffer = 16 + size_t(data[0]) * 4;
    std::string_view text(reinterpret_cast<const char*>(data) + 2, std::min<size_t>(size - 2, inputLimit));
    size_t pause = text.empty() ? 0 : (size_t(data[1]) * text.size()) / 255;

    // Fields.
    std::string unquoted;
    for (char c : text) {
        if (c != '"') unquoted.push_back(c);
    }
    std::string joined;
    auto fields = logFields(text);
    for (size_t i = 0; i < fields.size(); ++i) joined += (i ? "," : "") + fields[i];
    check(joined == unquoted, "fields do not give back the text");

    // Line by line.
    LogFile byLine;
    BuildFacts byLineFacts;
    bool allFit = true;
    size_t complete = 0;
    for (size_t from = 0;;) {
        size_t feed = text.find('\n', from);
        if (feed == std::string_view::npos) break;
        if (feed + 1 - from > buffer) allFit = false;
        std::string_view line = text.substr(from, feed - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        readLine(line, byLine, byLineFacts);
        from = complete = feed + 1;
    }
    byLine.offset = static_cast<int64_t>(complete);

    // The whole file at once, with every build of the scanner that this
    // processor runs; the fastest is left in use.
    writeFile(text);
    LogFile whole;
    BuildFacts wholeFacts;
    static const std::vector<scan::Scanner> scanners = scan::scanners();
    for (size_t i = scanners.size(); i-- > 0;) {
        scan::activeScanner = scanners[i];
        whole = LogFile{};
        wholeFacts = BuildFacts{};
        check(bool(readLogFile(scratch().path, whole, wholeFacts, buffer)), "read failed");
        check(whole.offset == static_cast<int64_t>(complete), "offset is not at the last line feed");
        if (allFit) {
            check(whole == byLine, "file state differs from the line-by-line rules");
            check(wholeFacts == byLineFacts, "facts differ from the line-by-line rules");
        }
    }

    // Growing: one pass in the middle, one at the end.
    writeFile(text.substr(0, pause));
    LogFile grown;
    BuildFacts grownFacts;
    check(bool(readLogFile(scratch().path, grown, grownFacts, buffer)), "read of the first part failed");
    writeFile(text);
    check(bool(readLogFile(scratch().path, grown, grownFacts, buffer)), "read of the rest failed");
    check(grown == whole && grownFacts == wholeFacts, "growing file read differently");

    // The stored record.
    CombatLog log;
    log.files[std::string(text.substr(0, 16))] = whole;
    log.builds["62213"] = wholeFacts;
    std::string encoded = encodeCombatLog(log);
    std::string again = encodeCombatLog(decodeCombatLog(encoded));
    // Bytes that are not UTF-8 become U+FFFD once, which may merge keys.
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) check(again == encoded, "record changes in a round trip");
    check(encodeCombatLog(decodeCombatLog(again)) == again, "record keeps changing in round trips");
    return 0;
}
