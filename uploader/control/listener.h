// The local API's listener for the daemon.
#pragma once

#include "service/daemon.h"

namespace vellik {

// Starts the local API if it does not listen yet; true when this call has
// just started it. A failure is logged once per distinct message.
bool listen(Daemon& d);
// Ends the server and every open connection, event streams included.
void stopListening(Daemon& d);

}  // namespace vellik
