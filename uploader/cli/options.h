// The uploader's command line: one command and its options.
#pragma once

#include <string>
#include <vector>

#include "frame/error.h"

namespace vellik {

struct Options {
    std::string wow;                // the game folder given with --wow
    std::string endpoint;           // the upload address
    bool once = false;              // one pass, then exit
    bool replace = false;           // link: give up a working key for a new link
    std::vector<std::string> args;  // forwarded options, "--name=value", by name
};

// The upload address on the site's primary host.
std::string defaultEndpoint();

struct ParsedArgs {
    std::string command;
    Options options;
    // When set, the process ends at once with this status after writing
    // message to standard error (option errors, help, leftover arguments).
    int exitStatus = -1;
    std::string message;
};

// Picks the command and parses the options. An empty argument list runs
// "run" in a terminal and "setup" otherwise (opened from the file manager).
ParsedArgs parseArgs(const std::vector<std::string>& arguments, bool terminal);

// The usage listing of the options.
std::string usage();

// Replaces the forwarded game folder by root: every other entry in order,
// then "--wow=" + root. Inline, since setup uses it too and the command
// line's library links setup, not the other way round.
inline std::vector<std::string> withWow(const std::vector<std::string>& args, const std::string& root) {
    std::vector<std::string> out;
    for (const auto& arg : args) {
        if (arg.rfind("--wow=", 0) != 0) out.push_back(arg);
    }
    out.push_back("--wow=" + root);
    return out;
}

}  // namespace vellik
