// Closing a test's server when the test owns what its handlers touch.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "control/server.h"

namespace vellik::testing {

// Closes server and waits until no connection or running handler holds it
// any more, so that what the handlers use may go; false when one still did
// after ten seconds.
inline bool closeAndDrain(std::shared_ptr<ApiServer>& server) {
    closeServer(*server);
    for (int i = 0; i < 1000 && server.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool drained = server.use_count() == 1;
    server.reset();
    return drained;
}

}  // namespace vellik::testing
