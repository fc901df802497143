// Converts large SavedVariables files of several shapes (parse plus encode)
// and compares it with the real Lua interpreter loading the same file, both
// measured in this run, each in its own process so that its peak memory is
// its own. With the uploader's program at hand, its "status" command, which
// reads, converts and hashes the save as an upload would, is timed as a
// whole process too.
//
//   bench_lua [--shape NAME]... [--size MB]... [--corpus DIR]
//                                                (default: every shape at 8 and 64 MiB)
//   bench_lua --generate FILE MB [SHAPE [CORPUS]] only write the file (for a profiler)
//   bench_lua --convert FILE                     only convert it
//
// Shapes: generated, utf8, corpus (the corpus's real saves repeated; left
// out where the corpus is absent). Bar, on every shape and size: the whole
// process at least 8 times faster than lua5.4 loading the file, parse plus
// encode at least 12 times, peak memory at most twice the file (the whole
// process's time and peak are also shown above those of "status" with an
// empty save).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "records/lua.h"
#include "shapes.h"

namespace {

using Clock = std::chrono::steady_clock;
using vellik::bench::Shape;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run {
    double wall = 0;     // seconds, the whole process
    long peakKB = 0;     // its peak resident memory
    std::string output;  // what it printed
    int status = -1;
};

Run runProcess(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
               bool quiet = false) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        if (int null = open("/dev/null", O_WRONLY); quiet && null >= 0) dup2(null, 2);
        close(fds[0]);
        close(fds[1]);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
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
    auto source = vellik::readFile(path, vellik::maxSavedVariables);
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
    auto text = vellik::encodeJSON(std::move(*vars));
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

size_t beyondAscii(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    size_t n = 0;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) n += static_cast<unsigned char>(buf[i]) >= 0x80;
    }
    return n;
}

// A game folder with one retail client whose account holds the save, and a
// home of its own for the program's state.
struct Game {
    fs::path root, home, save;
    explicit Game(const fs::path& dir) : root(dir / "World of Warcraft"), home(dir / "home") {
        fs::create_directories(root / "_retail_/WTF/Account/A#1/SavedVariables");
        // The contract as the site last gave it, kept in the state folder.
        fs::create_directories(home / ".config/orvane-vellik");
        std::ofstream(home / ".config/orvane-vellik/clients.json")
            << R"({"clients":[{"product":"wow","flavor":"_retail_","builds":["11.2."],"interfaces":[110200]}]})";
        std::ofstream(root / ".build.info") << "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|"
                                               "Product!STRING:0\nus|1|0123456789abcdef|11.2.0.62213|wow\n";
        std::ofstream(root / "_retail_/.flavor.info") << "Product Flavor!STRING:0\nwow\n";
        // The client's executable: a 64-bit Arm Mach-O header with one load command.
        const fs::path macos = root / "_retail_/World of Warcraft.app/Contents/MacOS";
        fs::create_directories(macos);
        const unsigned char machO[] = {0xcf, 0xfa, 0xed, 0xfe, 0x0c, 0, 0, 0x01, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,
                                       24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1b, 0, 0, 0, 24, 0, 0, 0};
        std::ofstream(macos / "World of Warcraft", std::ios::binary)
            << std::string(reinterpret_cast<const char*>(machO), sizeof machO) << std::string(16, '\x42');
        save = root / "_retail_/WTF/Account/A#1/SavedVariables/Quillmere.lua";
    }
    // The uploader reads a save only once it has been left alone for a while.
    void age() const {
        std::error_code ec;
        fs::last_write_time(save, fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
    }
    Run status(const std::string& program) const {
        // The site is out of reach: the contract is whatever is known already.
        return runProcess({program, "status", "--wow", root.string(), "--endpoint", "http://127.0.0.1:9/"},
                          {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}}, true);
    }
};

struct Figures {
    std::string shape;
    double fileMB = 0;
    size_t nonAscii = 0;
    double parse = 0, encode = 0, convertWall = 0, convertPeakMB = 0;
    double status = 0, statusPeakMB = 0;  // 0 without the program
    double lua = 0;                       // 0 without lua5.4
    bool failed = false;
};

Figures measure(const std::string& self, const std::string& program, const Game& game, const std::string& shape) {
    const std::string file = game.save.string();
    Figures f;
    f.shape = shape;
    f.fileMB = static_cast<double>(fs::file_size(file)) / (1 << 20);
    f.nonAscii = beyondAscii(file);
    const bool lua = onPath("lua5.4");
    const int rounds = 3;
    // Each side's best of three rounds, taken in turns.
    for (int i = 0; i < rounds; ++i) {
        Run r = runProcess({self, "--convert", file});
        double p, e;
        size_t n;
        if (r.status != 0 || std::sscanf(r.output.c_str(), "%lf %lf %zu", &p, &e, &n) != 3) {
            std::printf("%s: conversion failed (status %d)\n", shape.c_str(), r.status);
            f.failed = true;
            return f;
        }
        if (i == 0 || p + e < f.parse + f.encode) f.parse = p, f.encode = e;
        if (i == 0 || r.wall < f.convertWall) f.convertWall = r.wall;
        f.convertPeakMB = std::max(f.convertPeakMB, static_cast<double>(r.peakKB) / 1024);
        if (!program.empty()) {
            Run s = game.status(program);
            if (s.status != 0 || s.output.find("1. _retail_ A#1: not sent") == std::string::npos) {
                std::printf("%s: status failed (status %d):\n%s\n", shape.c_str(), s.status, s.output.c_str());
                f.failed = true;
                return f;
            }
            if (i == 0 || s.wall < f.status) f.status = s.wall;
            f.statusPeakMB = std::max(f.statusPeakMB, static_cast<double>(s.peakKB) / 1024);
        }
        if (lua) {
            Run l = runProcess({"lua5.4", file});
            if (l.status != 0) {
                std::printf("%s: lua5.4 failed (status %d)\n", shape.c_str(), l.status);
                f.failed = true;
                return f;
            }
            if (i == 0 || l.wall < f.lua) f.lua = l.wall;
        }
    }
    return f;
}

// The peaks of the same processes given an empty save: what the program
// holds whatever the save (its libraries above all); and the time of
// "status" on it: what it costs whatever the save (starting, finding the
// game, reading its state, asking the site).
struct Idle {
    double convertMB = 0, statusMB = 0;
    double statusWall = 0;  // the best of three
};

Idle measureIdle(const std::string& self, const std::string& program, const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    Game game(dir);
    std::ofstream(game.save) << "QuillmereDB = {}\n";
    game.age();
    Idle idle;
    for (int i = 0; i < 3; ++i) {
        idle.convertMB = std::max(idle.convertMB, static_cast<double>(runProcess({self, "--convert", game.save}).peakKB) / 1024);
        if (!program.empty()) {
            const Run s = game.status(program);
            idle.statusMB = std::max(idle.statusMB, static_cast<double>(s.peakKB) / 1024);
            if (i == 0 || s.wall < idle.statusWall) idle.statusWall = s.wall;
        }
    }
    return idle;
}

// One line of figures, and whether they meet the bar.
bool report(const Figures& f, const Idle& idle) {
    const double whole = f.status > 0 ? f.status : f.convertWall;
    const double peak = std::max(f.convertPeakMB, f.statusPeakMB) / f.fileMB;
    const double above = std::max(f.convertPeakMB - idle.convertMB, f.statusPeakMB - idle.statusMB) / f.fileMB;
    bool ok = !f.failed && peak <= 2;
    std::printf("%-9s %5.1f MB %5.2f M  parse %.3f encode %.3f  convert %.3f  status %.3f  lua5.4 %.3f", f.shape.c_str(),
                f.fileMB, static_cast<double>(f.nonAscii) / 1e6, f.parse, f.encode, f.convertWall, f.status, f.lua);
    if (f.lua > 0) {
        const double wholeRatio = f.lua / whole, innerRatio = f.lua / (f.parse + f.encode);
        std::printf("  whole %5.2fx", wholeRatio);
        // The same without what status costs on an empty save: the save's own share.
        if (f.status > idle.statusWall && idle.statusWall > 0) {
            std::printf(" (%.2fx above an empty save)", f.lua / (f.status - idle.statusWall));
        }
        std::printf("  parse+encode %5.2fx", innerRatio);
        ok = ok && wholeRatio >= 8 && innerRatio >= 12;
    }
    std::printf("  peak %.2fx (%.2fx above idle)%s\n", peak, above, ok ? "" : "  NOT MET");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--convert") == 0) return convert(argv[2]);
    if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "--generate") == 0) {
        Shape shape = Shape::generated;
        if (argc >= 5 && !vellik::bench::shapeNamed(argv[4], shape)) return 2;
        if (argc == 6) vellik::bench::corpusDir() = argv[5];
        FILE* out = std::fopen(argv[2], "wb");
        if (out == nullptr) return 1;
        const size_t written = vellik::bench::writeShape(shape, out, std::strtoul(argv[3], nullptr, 10) << 20);
        return std::fclose(out) == 0 && written > 0 ? 0 : 1;
    }
    std::vector<Shape> shapes;
    std::vector<size_t> sizes;
    for (int i = 1; i + 1 < argc; i += 2) {
        Shape shape;
        if (std::strcmp(argv[i], "--shape") == 0 && vellik::bench::shapeNamed(argv[i + 1], shape)) {
            shapes.push_back(shape);
        } else if (std::strcmp(argv[i], "--corpus") == 0) {
            vellik::bench::corpusDir() = argv[i + 1];
        } else if (std::strcmp(argv[i], "--size") == 0 && std::strtoul(argv[i + 1], nullptr, 10) > 0) {
            sizes.push_back(std::strtoul(argv[i + 1], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: bench_lua [--shape generated|utf8|corpus]... [--size MB]... [--corpus DIR]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: bench_lua [--shape generated|utf8|corpus]... [--size MB]... [--corpus DIR]\n");
        return 2;
    }
    if (shapes.empty()) shapes = vellik::bench::allShapes();
    if (sizes.empty()) sizes = {8, 64};

    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / ("bench_lua." + std::to_string(getpid()));
    std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    if (self.empty()) self = argv[0];
    std::string program = VELLIK_PROGRAM;
    if (access(program.c_str(), X_OK) != 0) program.clear();
    if (!onPath("lua5.4")) std::printf("lua5.4 is not installed: no ratios\n");
    if (program.empty()) std::printf("the uploader's program is not built: the whole process is the conversion alone\n");
    const Idle idle = measureIdle(self, program, dir);
    std::printf("idle: convert %.1f MB, status %.1f MB peak and %.3f s with an empty save\n", idle.convertMB,
                idle.statusMB, idle.statusWall);
    std::printf("shape     file     beyond ASCII (bytes), seconds (each the best of 3 rounds), ratios to lua5.4\n");

    bool ok = true;
    for (Shape shape : shapes) {
        for (size_t megabytes : sizes) {
            fs::remove_all(dir, ec);
            Game game(dir);
            FILE* out = std::fopen(game.save.c_str(), "wb");
            if (out == nullptr) {
                std::perror("create");
                return 1;
            }
            const size_t written = vellik::bench::writeShape(shape, out, megabytes << 20);
            std::fclose(out);
            if (written == 0) {
                std::printf("%-9s not made here (no corpus)\n", vellik::bench::shapeName(shape));
                continue;
            }
            game.age();
            ok = report(measure(self, program, game, vellik::bench::shapeName(shape)), idle) && ok;
            std::fflush(stdout);
        }
    }
    fs::remove_all(dir, ec);
    std::printf("%s\n", ok ? "bar met" : "bar NOT met");
    return ok ? 0 : 1;
}
