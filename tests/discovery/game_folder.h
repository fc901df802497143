// Game folders for the discovery tests: real trees in a sandbox with the
// launcher's metadata, flavor files and Mach-O executables built byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/clients.h"
#include "support/support.h"

namespace vellik::testing {

inline void putLE32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}
inline void putBE32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

constexpr std::uint32_t cpuX86_64 = 0x01000007;
constexpr std::uint32_t cpuArm64 = 0x0100000c;

// A single-architecture 64-bit executable image with one load command (a UUID).
inline std::string thinMachO(std::uint32_t cpu = cpuArm64) {
    std::string out;
    putLE32(out, 0xfeedfacf);
    putLE32(out, cpu);
    putLE32(out, cpu == cpuX86_64 ? 3 : 0);
    putLE32(out, 2);   // an executable
    putLE32(out, 1);   // load commands
    putLE32(out, 24);  // their size
    putLE32(out, 0);   // flags
    putLE32(out, 0);   // reserved
    putLE32(out, 0x1b);
    putLE32(out, 24);
    out += std::string(16, '\x42');
    return out;
}

// A universal file of an Intel and an Arm image.
inline std::string fatMachO() {
    std::string intel = thinMachO(cpuX86_64), arm = thinMachO(cpuArm64);
    std::string out;
    putBE32(out, 0xcafebabe);
    putBE32(out, 2);
    std::uint32_t offsets[] = {4096, 8192};
    const std::string* images[] = {&intel, &arm};
    std::uint32_t cpus[] = {cpuX86_64, cpuArm64}, subtypes[] = {3, 0};
    for (int i = 0; i < 2; ++i) {
        putBE32(out, cpus[i]);
        putBE32(out, subtypes[i]);
        putBE32(out, offsets[i]);
        putBE32(out, static_cast<std::uint32_t>(images[i]->size()));
        putBE32(out, 12);
    }
    for (int i = 0; i < 2; ++i) {
        out.resize(offsets[i], '\0');
        out += *images[i];
    }
    return out;
}

// The launcher's metadata in its current shape: one record per product.
struct Build {
    std::string product;
    std::string version;
    std::string active = "1";
};

inline std::string buildInfo(const std::vector<Build>& builds) {
    std::string out =
        "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n";
    for (const auto& b : builds) out += "us|" + b.active + "|0123456789abcdef|" + b.version + "|" + b.product + "\n";
    return out;
}

inline std::string flavorInfo(const std::string& product) { return "Product Flavor!STRING:0\n" + product + "\n"; }

// A client folder under root with its flavor file and, when asked, its executable.
inline void makeClient(const std::string& root, const std::string& folder, const std::string& product,
                       bool executable = true) {
    std::filesystem::create_directories(root + "/" + folder);
    writeText(root + "/" + folder + "/.flavor.info", flavorInfo(product));
    if (executable) {
        std::string macos = root + "/" + folder + "/World of Warcraft.app/Contents/MacOS";
        std::filesystem::create_directories(macos);
        writeText(macos + "/World of Warcraft", thinMachO());
    }
}

inline GameClient contractClient(const std::string& product, const std::string& flavor,
                                 std::vector<std::string> builds, std::vector<std::int64_t> interfaces = {110200}) {
    return GameClient{product, flavor, std::move(builds), std::move(interfaces)};
}

// The contract of retail and classic era as most tests use it.
inline std::vector<GameClient> usualContract() {
    return {contractClient("wow", "_retail_", {"11.2."}, {110200, 110205}),
            contractClient("wow_classic_era", "_classic_era_", {"1.15."}, {11507})};
}

// A game folder named name in box with the usual two clients, retail and classic era.
inline std::string usualGame(const Sandbox& box, const std::string& name = "game") {
    std::string root = box / name;
    box.write(name + "/.build.info", buildInfo({{"wow", "11.2.0.62213"}, {"wow_classic_era", "1.15.7.61582"}}));
    makeClient(root, "_retail_", "wow");
    makeClient(root, "_classic_era_", "wow_classic_era");
    return root;
}

// Publishes a contract for one test and restores the empty one afterwards.
class ScopedContract {
public:
    explicit ScopedContract(std::vector<GameClient> clients) { replaceKnownClients(std::move(clients)); }
    ~ScopedContract() { replaceKnownClients({}); }
    ScopedContract(const ScopedContract&) = delete;
    ScopedContract& operator=(const ScopedContract&) = delete;
};

}  // namespace vellik::testing
