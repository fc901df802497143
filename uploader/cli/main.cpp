// orvane-vellik: the uploader's command line.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "manifest/manifest.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    // A build with a malformed release key could trust no release at all.
    if (auto key = vellik::checkReleaseKey(); !key) {
        std::fprintf(stderr, "%s\n", key.error().message.c_str());
        return 1;
    }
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
