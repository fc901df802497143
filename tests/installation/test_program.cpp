// The uploader as the installation tests run it: the product's command line,
// checking releases with the tests' own signing key (the product's private
// key is nowhere here) and taking its program from the "darwin" asset.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "installation/update.h"
#include "manifest/manifest.h"
#include "platform/platform.h"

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

    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = vellik::parseArgs(arguments, arguments.empty() && vellik::platform::hasTerminal());
    if (parsed.exitStatus >= 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitStatus;
    }
    auto result = vellik::dispatch(parsed.command, std::move(parsed.options));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}
