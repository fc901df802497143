// orvane-vellik: the uploader's command line.
#include <cstdio>

#include "cli/commands.h"
#include "manifest/manifest.h"

int main(int argc, char** argv) {
    // A build with a malformed release key could trust no release at all.
    if (auto key = vellik::checkReleaseKey(); !key) {
        std::fprintf(stderr, "%s\n", key.error().message.c_str());
        return 1;
    }
    vellik::guardStart(argc, argv);
    return vellik::runCommandLine(argc, argv);
}
