// Converts a large generated SavedVariables file (parse plus encode) and
// compares it with the real Lua interpreter loading the same file, both
// measured in this run, each in its own process so that its peak memory is
// its own.
//
//   bench_lua [megabytes]            (default 64)
//   bench_lua --generate FILE MB     only write the file (for a profiler)
//   bench_lua --convert FILE         only convert it
//
// Bar: the whole process at least 8 times faster than lua5.4 loading the
// file, parse plus encode at least 12 times, peak memory at most twice the file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "frame/files.h"
#include "records/lua.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Addon data as the game writes it: tab indentation, ["key"] = value,
// positional arrays with "-- [n]" comments, item links, integers, decimals,
// booleans, escaped and non-ASCII strings, sparse integer keys.
class Generator {
public:
    explicit Generator(FILE* out) : out_(out) {}

    void file(size_t target) {
        put("\nQuillmereDB = {\n");
        put("\t[\"version\"] = \"1.7.7\",\n\t[\"settings\"] = {\n\t\t[\"minimap\"] = {\n\t\t\t[\"hide\"] = false,\n");
        put("\t\t\t[\"minimapPos\"] = 213.4512,\n\t\t},\n\t\t[\"scale\"] = 1.05,\n\t},\n\t[\"characters\"] = {\n");
        for (int n = 0; written_ + buf_.size() < target; ++n) character(n);
        put("\t},\n}\nQuillmereCharDB = {\n\t[\"lastUpload\"] = 1712345678,\n\t[\"enabled\"] = true,\n}\n");
        flush();
    }

    size_t written() const { return written_; }

private:
    void put(const std::string& s) {
        buf_ += s;
        if (buf_.size() > (1 << 20)) flush();
    }
    void flush() {
        std::fwrite(buf_.data(), 1, buf_.size(), out_);
        written_ += buf_.size();
        buf_.clear();
    }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <size_t N>
    const char* pick(const char* const (&list)[N]) { return list[pick(0, N - 1)]; }

    std::string itemLink() {
        static const char* const colors[] = {"ff9d9d9d", "ffffffff", "ff1eff00", "ff0070dd", "ffa335ee"};
        static const char* const names[] = {"Linen Cloth",  "Copper Ore",     "Peacebloom", "Heavy Leather",
                                            "Thorium Bar",  "Runecloth",      "Elixir of the Mongoose",
                                            "Arcanite Bar", "Devilsaur Leather", "Black Lotus"};
        return "|c" + std::string(pick(colors)) + "|Hitem:" + std::to_string(pick(1, 220000)) + "::::::::" +
               std::to_string(pick(1, 60)) + ":::::::|h[" + pick(names) + "]|h|r";
    }

    void character(int n) {
        static const char* const classes[] = {"WARRIOR", "MAGE", "PRIEST", "ROGUE", "DRUID", "HUNTER", "WARLOCK", "PALADIN"};
        static const char* const names[] = {"Ahriak", "Dulgan", "Fhaykum", "Rotrin", "\xC3\x86lfwine", "Th\xC3\xA1rtuk",
                                            "\xE6\xB3\x95\xE5\xBE\xB7\xE8\xBF\xA6"};
        static const char* const realms[] = {"Area 52", "Kilrogg", "Kel'Thuzad", "\xE5\x93\x88\xE9\x9C\x8D\xE5\x85\xB0"};
        std::string t2 = "\t\t";
        put(t2 + "[\"" + pick(names) + std::to_string(n) + " - " + pick(realms) + "\"] = {\n");
        std::string t3 = "\t\t\t", t4 = "\t\t\t\t", t5 = "\t\t\t\t\t";
        put(t3 + "[\"class\"] = \"" + pick(classes) + "\",\n");
        put(t3 + "[\"level\"] = " + std::to_string(pick(1, 60)) + ",\n");
        put(t3 + "[\"money\"] = " + std::to_string(pick(0, 99999999)) + ",\n");
        put(t3 + "[\"played\"] = " + std::to_string(pick(0, 9999999)) + ",\n");
        put(t3 + "[\"resting\"] = " + (pick(0, 1) ? "true" : "false") + ",\n");
        put(t3 + "[\"guild\"] = \"<Knights of \\\"Ni\\\">\",\n");
        put(t3 + "[\"note\"] = \"Line one\\nLine two \\\\ " + std::to_string(n) + "\\t\\\"quoted\\\"\",\n");
        put(t3 + "[\"position\"] = {\n" + t4 + "[\"x\"] = 0." + std::to_string(pick(1000, 9999)) + ",\n" + t4 +
            "[\"y\"] = 0." + std::to_string(pick(1000, 9999)) + ",\n" + t4 + "[\"map\"] = " +
            std::to_string(pick(1, 1500)) + ",\n" + t3 + "},\n");
        put(t3 + "[\"bags\"] = {\n");
        int items = pick(20, 60);
        for (int i = 1; i <= items; ++i) put(t4 + "\"" + itemLink() + "\", -- [" + std::to_string(i) + "]\n");
        put(t3 + "},\n" + t3 + "[\"counts\"] = {\n");
        for (int i = 1; i <= items; ++i) put(t4 + std::to_string(pick(1, 200)) + ", -- [" + std::to_string(i) + "]\n");
        put(t3 + "},\n" + t3 + "[\"auctions\"] = {\n");
        int auctions = pick(0, 8);
        for (int i = 1; i <= auctions; ++i) {
            put(t4 + "{\n");
            put(t5 + "[\"item\"] = \"" + itemLink() + "\",\n");
            put(t5 + "[\"buyout\"] = " + std::to_string(pick(100, 9999999)) + ",\n");
            put(t5 + "[\"bid\"] = " + std::to_string(pick(100, 9999999)) + ",\n");
            put(t5 + "[\"unitPrice\"] = " + std::to_string(pick(1, 99999)) + "." + std::to_string(pick(10, 99)) + ",\n");
            put(t5 + "[\"duration\"] = " + std::to_string(pick(1, 4)) + ",\n");
            put(t5 + "[\"sold\"] = " + (pick(0, 1) ? "true" : "false") + ",\n");
            put(t4 + "}, -- [" + std::to_string(i) + "]\n");
        }
        put(t3 + "},\n" + t3 + "[\"reputation\"] = {\n");
        for (int i = 0; i < 6; ++i) {
            put(t4 + "[" + std::to_string(pick(21, 1200) + i * 2000) + "] = " + std::to_string(pick(-42000, 42000)) + ",\n");
        }
        put(t3 + "},\n" + t2 + "},\n");
    }

    FILE* out_;
    std::string buf_;
    size_t written_ = 0;
    std::mt19937 rng_{20240501};
};

struct Run {
    double wall = 0;     // seconds, the whole process
    long peakKB = 0;     // its peak resident memory
    std::string output;  // what it printed
    int status = -1;
};

Run runProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    Run run;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) run.output.append(buf, n);
    close(fds[0]);
    struct rusage usage {};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    run.wall = secondsSince(start);
    run.peakKB = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The child: read, parse, encode; print the two inner times and the JSON size.
int convert(const std::string& path) {
    auto source = vellik::readFile(path);
    if (!source) {
        std::fprintf(stderr, "%s\n", source.error().message.c_str());
        return 1;
    }
    auto start = Clock::now();
    auto vars = vellik::parseSavedVariables(std::move(*source));
    if (!vars) {
        std::fprintf(stderr, "parse: %s\n", vars.error().message.c_str());
        return 1;
    }
    double parse = secondsSince(start);
    start = Clock::now();
    auto text = vellik::encodeJSON(*vars);
    if (!text) return 1;
    double encode = secondsSince(start);
    std::printf("%f %f %zu\n", parse, encode, text->size());
    return 0;
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--convert") == 0) return convert(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
        FILE* out = std::fopen(argv[2], "wb");
        if (out == nullptr) return 1;
        Generator(out).file(std::strtoul(argv[3], nullptr, 10) << 20);
        return std::fclose(out) == 0 ? 0 : 1;
    }
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    if (megabytes == 0) megabytes = 64;

    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec) / ("bench_lua." + std::to_string(getpid()));
    std::filesystem::create_directories(dir, ec);
    std::string file = (dir / "Quillmere.lua").string();
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        std::perror("create");
        return 1;
    }
    Generator generator(out);
    generator.file(megabytes << 20);
    std::fclose(out);
    const double fileMB = static_cast<double>(generator.written()) / (1 << 20);
    std::printf("file: %.1f MB generated SavedVariables\n", fileMB);

    const int rounds = 3;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (self.empty()) self = argv[0];
    Run best;
    double parse = 0, encode = 0;
    size_t jsonBytes = 0;
    for (int i = 0; i < rounds; ++i) {
        Run r = runProcess({self, "--convert", file});
        if (r.status != 0) {
            std::printf("conversion failed (status %d)\n", r.status);
            std::filesystem::remove_all(dir, ec);
            return 1;
        }
        double p, e;
        size_t n;
        if (std::sscanf(r.output.c_str(), "%lf %lf %zu", &p, &e, &n) != 3) return 1;
        if (i == 0 || p + e < parse + encode) parse = p, encode = e, jsonBytes = n;
        if (i == 0 || r.wall < best.wall) best.wall = r.wall;
        best.peakKB = std::max(best.peakKB, r.peakKB);
    }
    const double peakMB = static_cast<double>(best.peakKB) / 1024;
    std::printf("orvane-vellik: parse %.3f s + encode %.3f s = %.1f MB/s; whole process %.3f s; JSON %.1f MB\n",
                parse, encode, fileMB / (parse + encode), best.wall, static_cast<double>(jsonBytes) / (1 << 20));
    std::printf("orvane-vellik: peak memory %.1f MB = %.2f x file size (bar <= 2)\n", peakMB, peakMB / fileMB);

    bool ok = peakMB / fileMB <= 2;
    if (onPath("lua5.4")) {
        Run lua;
        for (int i = 0; i < rounds; ++i) {
            Run r = runProcess({"lua5.4", file});
            if (r.status != 0) {
                std::printf("lua5.4 failed (status %d)\n", r.status);
                break;
            }
            if (i == 0 || r.wall < lua.wall) lua.wall = r.wall;
            lua.peakKB = std::max(lua.peakKB, r.peakKB);
        }
        const double ratio = lua.wall / best.wall;
        std::printf("lua5.4: loads the file in %.3f s = %.1f MB/s; peak memory %.1f MB\n", lua.wall, fileMB / lua.wall,
                    static_cast<double>(lua.peakKB) / 1024);
        std::printf("ratio: %.2f x faster than lua5.4, whole process against whole process (bar >= 8); "
                    "%.2f x for parse plus encode alone (bar >= 12)\n",
                    ratio, lua.wall / (parse + encode));
        ok = ok && ratio >= 8 && lua.wall / (parse + encode) >= 12;
    } else {
        std::printf("lua5.4: not installed, no ratio\n");
    }
    std::printf("%s\n", ok ? "bar met" : "bar NOT met");
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
