// The uploader as the bundle tests run it from a portable bundle: the
// product's command line, checking releases with the tests' own signing key
// (VELLIK_TEST_RELEASE_KEY) and installing the "linux-x86_64" asset. A copy
// whose file ends in the line "vellik-test fault=exit" is a defective build
// whose service exits with status 1 right after the update guard.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/commands.h"
#include "installation/update.h"
#include "manifest/manifest.h"

namespace {

bool defective() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    self.seekg(0, std::ios::end);
    auto size = static_cast<long long>(self.tellg());
    self.seekg(std::max(0ll, size - 64));
    std::string tail((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    return tail.ends_with("\nvellik-test fault=exit\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* key = std::getenv("VELLIK_TEST_RELEASE_KEY");
    auto decoded = vellik::decodeReleaseKey(key == nullptr ? "" : key);
    if (!decoded) {
        std::fputs("VELLIK_TEST_RELEASE_KEY holds no release key\n", stderr);
        return 3;
    }
    vellik::useReleaseKey(*decoded);
    vellik::useProgramAsset("linux-x86_64");
    vellik::guardStart(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "run" && defective()) return 1;
    return vellik::runCommandLine(argc, argv);
}
