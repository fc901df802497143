// The uploader as the installation tests run it: the product's command line,
// checking releases with the tests' own signing key (the product's private
// key is nowhere here) and taking its program from the "darwin" asset.
//
// A copy of this program can carry a line at the very end of its file,
// "vellik-test version=V fault=F", that the tests append: the copy then runs
// as version V, and a fault other than "none" makes it a defective build
// whose service, right after the update guard, exits with status 1 ("exit")
// or never serves ("hang").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "installation/update.h"
#include "manifest/manifest.h"

namespace {

struct Declared {
    std::string version;
    std::string fault = "none";
};

Declared declared() {
    Declared d;
    std::ifstream self("/proc/self/exe", std::ios::binary);
    self.seekg(0, std::ios::end);
    auto size = static_cast<long long>(self.tellg());
    self.seekg(std::max(0ll, size - 200));
    std::string tail((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    auto at = tail.rfind("\nvellik-test version=");
    if (at == std::string::npos) return d;
    std::string line = tail.substr(at + 1);
    auto field = [&](const std::string& name) {
        auto start = line.find(name + "=");
        if (start == std::string::npos) return std::string();
        start += name.size() + 1;
        return line.substr(start, line.find_first_of(" \n", start) - start);
    };
    d.version = field("version");
    if (auto fault = field("fault"); !fault.empty()) d.fault = fault;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const char* key = std::getenv("VELLIK_TEST_RELEASE_KEY");
    if (key == nullptr) {
        std::fputs("VELLIK_TEST_RELEASE_KEY is not set\n", stderr);
        return 3;
    }
    auto decoded = vellik::decodeReleaseKey(key);
    if (!decoded) {
        std::fputs("release key\n", stderr);
        return 3;
    }
    vellik::useReleaseKey(*decoded);
    vellik::useProgramAsset("darwin");
    Declared d = declared();
    if (!d.version.empty()) vellik::useRunningVersion(d.version);

    vellik::guardStart(argc, argv);
    bool service = argc >= 2 && std::string(argv[1]) == "run";
    if (service && d.fault == "exit") return 1;
    if (service && d.fault == "hang") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return vellik::runCommandLine(argc, argv);
}
