// The stand-in site (tools/site/site.py) as a real process on 127.0.0.1 for
// tests, with plain socket calls to drive it that do not go through the
// client under test.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/json.h"
#include "site/network.h"

namespace vellik::testing {

class Sandbox;

struct SiteOptions {
    std::vector<std::string> args{};  // more command-line options, e.g. {"--key", "k1"}
    std::string data{};               // its data folder; a fresh temporary one when empty
};

struct SiteAnswer {
    int status = 0;
    std::string head;   // status line and header lines
    std::string body;

    // The first value of a header, matched without regard to case; "" when absent.
    std::string header(const std::string& name) const;
};

class Site {
public:
    // Starts the site on a free port and waits until it listens; throws when
    // it does not start.
    explicit Site(const SiteOptions& options = {});
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    const std::string& base() const { return base_; }   // "http://127.0.0.1:PORT"
    int port() const { return port_; }
    const std::string& data() const { return data_; }
    std::string endpoint() const { return base_ + "/api/contrib/vellik"; }

    // Client settings under which both of the site's host names lead here
    // while addresses keep the names (the stand-in tells them apart by the
    // Host header); the primary host goes to primaryPort instead when one is
    // given, e.g. a RefusedPort. Apply them with configureClient().
    ClientSettings hostSettings(int primaryPort = 0) const;
    // The upload endpoint on the primary host name, as the product's default.
    std::string primaryEndpoint() const;

    // One request over a fresh connection, answered whole.
    SiteAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::vector<std::string>& headers = {}) const;
    // POST /_control with a JSON object (rules, keys, settings); throws unless 200.
    void control(const Json& settings) const;
    // Clears rules, the request log and changed settings.
    void reset() const;
    // Every request the site received, oldest first: method, path, host,
    // size, sha256, at, and status once answered.
    Json requests() const;
    // The uploads it kept, oldest first (see tools/site/README.md).
    Json uploads() const;
    // A received upload's decompressed body.
    std::string uploadBody(const Json& upload) const;

private:
    void end();

    std::unique_ptr<Sandbox> sandbox_;
    std::string data_;
    std::string base_;
    int port_ = 0;
    pid_t pid_ = -1;
    int out_ = -1;
};

// A loopback port that refuses connections: bound, never listening, held
// until destruction.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The stand-in site's program and the Python that runs it.
std::string siteScript();
std::string sitePython();

}  // namespace vellik::testing
