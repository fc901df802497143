// A stop signal: fired once by whoever ends a piece of work, seen by every
// copy of it. Copies share one state, so a signal can be handed to requests,
// tasks and waits by value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vellik {

class Stop {
public:
    // A fresh signal that fires when fire() is called on any copy.
    Stop();
    // A signal that never fires; fire() on it does nothing.
    static Stop never();

    // Fires the signal; later calls do nothing.
    void fire() const;
    bool stopped() const;

    // Waits until the signal fires.
    void wait() const;
    // Waits until the signal fires or the time passes; true when it fired.
    bool waitFor(std::chrono::steady_clock::duration timeout) const;
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

    // A signal that fires with this one, and also on its own.
    Stop child() const;

    // Calls fn once when the signal fires (at once when it already has),
    // on the firing thread, until the returned handle is dropped. fn must be
    // quick and must not use this signal.
    class Subscription;
    [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

    struct Shared;

private:
    explicit Stop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

class Stop::Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    // Ends the subscription; after it returns fn is not running and will not run.
    void reset();

private:
    friend class Stop;
    std::shared_ptr<Shared> shared_;
    unsigned long id_ = 0;
};

}  // namespace vellik
