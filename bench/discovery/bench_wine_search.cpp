// The automatic search on a crowded Linux home: many Proton prefixes in two
// Steam libraries, Lutris games, Bottles and Faugus prefixes, and one of them
// holding the game. Measured in this run against the least any search must
// do, one listing of every prefix's drive_c, and shown beside the check of a
// named game folder (what each status request and pass costs after setup).
//
//   bench_wine_search [steam prefixes]   (default 400)
//
// Bar: the whole search costs at most 15 times the bare listing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/clients.h"
#include "discovery/discover.h"
#include "discovery/installation.h"
#include "discovery/wine.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

std::string prefix(const std::string& path) {
    fs::create_directories(path + "/drive_c/windows/system32");
    fs::create_directories(path + "/drive_c/Program Files (x86)");
    fs::create_directories(path + "/drive_c/ProgramData");
    return path;
}

// Microseconds per call of f, over rounds calls.
template <class F>
double perCall(int rounds, F f) {
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    int steam = argc > 1 ? std::atoi(argv[1]) : 400;
    char folder[] = "/tmp/bench-wine-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    std::string home = std::string(folder) + "/home";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("WINEPREFIX");

    std::string second = std::string(folder) + "/library";
    write(home + "/.local/share/Steam/steamapps/libraryfolders.vdf",
          "\"libraryfolders\" { \"0\" { \"path\" \"" + home + "/.local/share/Steam\" } \"1\" { \"path\" \"" + second +
              "\" } }\n");
    for (int i = 0; i < steam; ++i) {
        std::string library = i % 2 ? second : home + "/.local/share/Steam";
        prefix(library + "/steamapps/compatdata/" + std::to_string(100000 + i) + "/pfx");
    }
    for (int i = 0; i < 20; ++i) {
        std::string p = prefix(home + "/Games/game-" + std::to_string(i));
        write(home + "/.config/lutris/games/game-" + std::to_string(i) + ".yml", "game:\n  prefix: " + p + "\n");
    }
    for (int i = 0; i < 10; ++i) prefix(home + "/.local/share/bottles/bottles/bottle-" + std::to_string(i));
    for (int i = 0; i < 10; ++i) prefix(home + "/Faugus/game-" + std::to_string(i));

    std::string game = home + "/Games/game-7/drive_c/Program Files (x86)/World of Warcraft";
    write(game + "/.build.info",
          "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n"
          "us|1|0123456789abcdef|11.2.0.62213|wow\n");
    write(game + "/_retail_/.flavor.info", "Product Flavor!STRING:0\nwow\n");
    std::string pe = "MZ";
    pe.resize(0x3c, '\0');
    pe += std::string("\x80\0\0\0", 4);
    pe.resize(0x80, '\0');
    pe += std::string("PE\0\0", 4);
    pe.resize(0x80 + 24, '\0');
    write(game + "/_retail_/Wow.exe", pe);
    vellik::replaceKnownClients({{"wow", "_retail_", {"11.2."}, {110200}}});

    auto found = vellik::installs("");
    if (found.size() != 1) {
        std::fprintf(stderr, "the search found %zu clients, not 1\n", found.size());
        return 1;
    }
    auto prefixes = vellik::winePrefixes(vellik::platform::userFolders());
    double listing = perCall(20, [&] {
        for (const auto& p : prefixes) {
            DIR* d = ::opendir((p + "/drive_c").c_str());
            if (d == nullptr) continue;
            while (::readdir(d) != nullptr) {
            }
            ::closedir(d);
        }
    });
    double named = perCall(2000, [&] { (void)vellik::installs(game); });
    double prefixSearch = perCall(20, [&] { (void)vellik::winePrefixes(vellik::platform::userFolders()); });
    double searched = perCall(20, [&] { (void)vellik::installs(""); });
    double ratio = searched / listing;
    std::printf("prefixes: %zu (%d of Steam)\n", prefixes.size(), steam);
    std::printf("listing each drive_c: %.1f us\n", listing);
    std::printf("automatic search: %.1f us per call, finding the prefixes %.1f us of it\n", searched, prefixSearch);
    std::printf("named folder: %.1f us per call\n", named);
    std::printf("ratio search/listing: %.1f (bar: at most 15)\n", ratio);
    fs::remove_all(folder);
    return ratio <= 15 ? 0 : 2;
}
