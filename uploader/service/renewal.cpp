#include "service/renewal.h"

#include <cstdio>
#include <cstdlib>

#include "platform/restart.h"
#include "platform/self.h"
#include "service/daemon.h"

namespace vellik {

void noteProgram(Daemon& d) {
    auto now = platform::fileIdentity(d.exe);
    if (now) d.program = *now;
}

void followProgram(Daemon& d) {
    // A daemon made without a program file of its own has none to follow.
    if (d.exe.empty()) return;
    auto now = platform::fileIdentity(d.exe);
    if (!now && notExist(now.error())) {
        d.s.log("program result=removed");
        d.s.log("service reason=program removed result=stopped");
        // As at a stop signal: running account links end first.
        d.stop.fire();
        d.links.waitIdle();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // An unreadable file is no news; the next wake-up looks again.
    if (!now || !d.program || *now == *d.program) return;

    d.s.log("program result=replaced");
    // Noted first: a restart that fails is not tried again for this file.
    d.program = *now;
    closeListener(d);
    d.s.log("service reason=update result=restarting");
    Status restarted = platform::restartProgram(d.exe);
    d.s.log("restart result=failed: " + pathless(restarted.error()).message);
    bind(d);
}

}  // namespace vellik
