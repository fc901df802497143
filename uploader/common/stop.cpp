/*
 * Every Stop copy points at one Shared record holding the fired flag, a condition variable for
 * waiters and a map of callbacks keyed by rising ids. fire() sets the flag, wakes waiters and runs
 * each callback once outside the lock; Subscription::reset() removes its entry and, off the firing
 * thread, waits for that loop to end. A null state, from never(), never fires: wait() never
 * returns and the timed waits just sleep out their time.
 */
#include "common/stop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vellik {

struct Stop::Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    // Ids start at 1; a handle with no subscription holds 0.
    unsigned long nextId = 1;
    std::map<unsigned long, std::function<void()>> subscribers;
    bool calling = false;          // fire() is running the subscribers
    std::thread::id caller;        // on this thread
    Subscription parent;   // for a child: its link to the parent signal
};

Stop::Stop() : shared_(std::make_shared<Shared>()) {}

Stop Stop::never() { return Stop(nullptr); }

void Stop::fire() const {
    if (!shared_) return;
    std::unique_lock lock(shared_->mu);
    if (shared_->fired) return;
    shared_->fired = true;
    // calling and caller let reset() on another thread wait out the loop below, while a subscriber
    // that resets on this same thread is not made to wait for itself.
    shared_->calling = true;
    shared_->caller = std::this_thread::get_id();
    shared_->cv.notify_all();
    // One at a time and outside the lock, so that a subscriber may end other
    // subscriptions (which then are not called); reset() on another thread
    // waits for this loop instead.
    while (!shared_->subscribers.empty()) {
        // The callback is taken and erased while the lock is held, so a later reset() of it erases
        // nothing, and a callback erased by another's reset() is never reached.
        auto fn = std::move(shared_->subscribers.begin()->second);
        shared_->subscribers.erase(shared_->subscribers.begin());
        lock.unlock();
        fn();
        lock.lock();
    }
    shared_->calling = false;
    shared_->cv.notify_all();
}

bool Stop::stopped() const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mu);
    return shared_->fired;
}

void Stop::wait() const {
    if (!shared_) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->fired; });
}

bool Stop::waitFor(std::chrono::steady_clock::duration timeout) const {
    return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool Stop::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    if (!shared_) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_until(lock, deadline, [&] { return shared_->fired; });
}

Stop Stop::child() const {
    Stop kid;
    if (!shared_) return kid;
    // The parent's callback holds the child only weakly, because the child's state owns the link
    // to the parent; a strong pointer would form a cycle that keeps both alive.
    std::weak_ptr<Shared> weak = kid.shared_;
    // If the parent has already fired, subscribe() runs this at once, so the child starts out
    // fired.
    auto link = subscribe([weak] {
        if (auto shared = weak.lock()) Stop(shared).fire();
    });
    std::lock_guard lock(kid.shared_->mu);
    kid.shared_->parent = std::move(link);
    return kid;
}

Stop::Subscription Stop::subscribe(std::function<void()> fn) const {
    Subscription sub;
    if (!shared_) return sub;
    {
        std::lock_guard lock(shared_->mu);
        // Tested under the lock: once fire() has set the flag, a new callback is not stored but
        // called right here, outside the lock, and the handle returned is empty.
        if (!shared_->fired) {
            sub.shared_ = shared_;
            sub.id_ = shared_->nextId++;
            shared_->subscribers.emplace(sub.id_, std::move(fn));
            return sub;
        }
    }
    fn();
    return sub;
}

Stop::Subscription::Subscription(Subscription&& other) noexcept
    : shared_(std::move(other.shared_)), id_(other.id_) {
    other.id_ = 0;
}

Stop::Subscription& Stop::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        shared_ = std::move(other.shared_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

Stop::Subscription::~Subscription() { reset(); }

void Stop::Subscription::reset() {
    if (!shared_) return;
    {
        std::unique_lock lock(shared_->mu);
        shared_->subscribers.erase(id_);
        // A subscriber may be running on another thread right now.
        if (shared_->caller != std::this_thread::get_id()) {
            shared_->cv.wait(lock, [&] { return !shared_->calling; });
        }
    }
    shared_.reset();
    id_ = 0;
}

}  // namespace vellik
