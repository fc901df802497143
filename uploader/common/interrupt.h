// Watching the interrupt, terminate and hang-up signals as a stop signal, for
// commands that wait (the account link) and must end cleanly on them.
#pragma once

#include <memory>

#include "common/stop.h"

namespace vellik {

// A stop signal that fires on the first interrupt, terminate or hang-up
// signal the process receives while the watch is held; those signals then no
// longer end the process. Releasing (or destroying) the watch restores their
// previous handling.
class Interrupt {
public:
    Interrupt(Interrupt&& other) noexcept;
    Interrupt& operator=(Interrupt&& other) noexcept;
    ~Interrupt();

    const Stop& stop() const { return stop_; }
    void release();

    struct Watch;

private:
    friend Interrupt interrupted();
    Interrupt(Stop stop, std::unique_ptr<Watch> watch);

    Stop stop_;
    std::unique_ptr<Watch> watch_;
};

// Starts watching the interrupt, terminate and hang-up signals.
Interrupt interrupted();

}  // namespace vellik
