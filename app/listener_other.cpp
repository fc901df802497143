#include "listener.h"

namespace quillmere {

// Systems without a readable socket table: the listener is taken on trust.
Holder listenerHolder(const QString&) { return Holder::unknown; }

}  // namespace quillmere
