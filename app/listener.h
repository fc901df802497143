// Who holds the port the app talks to: the control token goes only to a
// listener of this same user.
#pragma once

#include <QString>

namespace quillmere {

enum class Holder {
    own,      // the listening socket belongs to this user
    other,    // another user of this computer listens there
    unknown,  // nothing listens, or the system does not tell
};

// The owner of the socket listening on address ("host:port", host an IP address or "localhost").
Holder listenerHolder(const QString& address);

}  // namespace quillmere
