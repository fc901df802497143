// The local API listener behind the daemon's listen and closeListener steps.
#include "control/listener.h"

#include "control/daemon_steps.h"
#include "control/routes.h"
#include "control/server.h"

namespace vellik {

struct Listener {
    std::shared_ptr<ApiServer> server;
};

namespace {

Result<std::shared_ptr<Listener>> startListener(Daemon& d) {
    auto server = startServer(apiHost, apiPort, routes(d), {}, tokenHolder(d));
    if (!server) return server.error();
    return std::make_shared<Listener>(Listener{*server});
}

void stopListener(Listener& l) { closeServer(*l.server); }

}  // namespace

bool listen(Daemon& d) {
    std::lock_guard lock(d.mu);
    if (d.server) return false;
    // While the port was someone else's, the control app may have been
    // talking to them: a token from before that time must not open this server.
    if (!d.listenError.empty()) {
        if (auto written = writeControlToken(d); !written) {
            d.s.log("control result=failed: " + pathless(written.error()).message);
        }
    }
    auto started = startListener(d);
    if (!started) {
        if (started.error().message != d.listenError) {
            d.s.log("listen result=failed: " + started.error().message);
            d.listenError = started.error().message;
        }
        return false;
    }
    d.listenError.clear();
    d.server = *started;
    return true;
}

void stopListening(Daemon& d) {
    std::shared_ptr<Listener> server;
    {
        std::lock_guard lock(d.mu);
        server = std::move(d.server);
        d.server.reset();
        if (server) stopListener(*server);
    }
}

}  // namespace vellik
