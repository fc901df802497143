// The uploader as the installation tests run it: the product's command line,
// checking releases with the tests' own signing key (the product's private
// key is nowhere here) and taking its program from the "darwin" asset.
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "installation/update.h"
#include "manifest/manifest.h"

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

    return vellik::runCommandLine(argc, argv);
}
