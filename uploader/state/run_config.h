// How the uploader runs: the game folder, the site's endpoint and the options
// forwarded to the login agent. The command line fills it in; the service and
// the installation take it as it is.
#pragma once

#include <string>
#include <vector>

namespace vellik {

struct RunConfig {
    std::string wow;                // the game folder given with --wow
    std::string endpoint;           // the upload address
    bool once = false;              // one pass, then exit
    bool replace = false;           // link: give up a working key for a new link
    std::vector<std::string> args;  // forwarded options, "--name=value", by name
};

// The upload address on the site's primary host.
std::string defaultEndpoint();

// Replaces the forwarded game folder by root: every other entry in order,
// then "--wow=" + root.
std::vector<std::string> withWow(const std::vector<std::string>& args, const std::string& root);

}  // namespace vellik
