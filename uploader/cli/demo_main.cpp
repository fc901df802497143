// orvane-vellik as the demo runs it: the product's command line, trusting the
// release key made for the demo (release_key.h, generated in the build
// folder) instead of the deployment's.
#include <cstdio>

#include "cli/commands.h"
#include "manifest/manifest.h"
#include "release_key.h"

int main(int argc, char** argv) {
    auto key = vellik::decodeReleaseKey(demoReleaseKey);
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().message.c_str());
        return 1;
    }
    vellik::useReleaseKey(*key);
    vellik::guardStart(argc, argv);
    return vellik::runCommandLine(argc, argv);
}
