// The three small queues the background service is built from: a one-token
// wake-up that never blocks its sender, a one-shot result slot, and a counter
// that can be waited on until it drops to zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vellik {

// Holds at most one empty token. offer() never waits, so any number of
// offers before the next take cost one token.
class Token {
public:
    // Puts the token unless one is already there; true when this call put it.
    bool offer() {
        std::function<void()> notify;
        {
            std::lock_guard lock(mu_);
            if (full_) return false;
            full_ = true;
            notify = notify_;
        }
        cv_.notify_all();
        if (notify) notify();
        return true;
    }
    // Called, outside the lock, each time offer() puts the token: for a
    // receiver that does not sleep on wait(). It must not block.
    void onOffer(std::function<void()> notify) {
        std::lock_guard lock(mu_);
        notify_ = std::move(notify);
    }
    // Takes the token if it is there.
    bool take() {
        std::lock_guard lock(mu_);
        return std::exchange(full_, false);
    }
    // Waits for the token and takes it.
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return full_; });
        full_ = false;
    }
    // Waits at most timeout; true when the token was taken.
    bool waitFor(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return full_; })) return false;
        full_ = false;
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool full_ = false;
    std::function<void()> notify_;
};

// Receives one value, once; the receiver waits for it.
template <class T>
class Slot {
public:
    // The first value is kept; later ones are dropped.
    void put(T value) {
        {
            std::lock_guard lock(mu_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        cv_.notify_all();
    }
    T wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return value_.has_value(); });
        return *value_;
    }
    std::optional<T> waitFor(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
        return value_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

// A count of running tasks that can be waited on until none runs.
class TaskCount {
public:
    void add() {
        std::lock_guard lock(mu_);
        ++n_;
    }
    void done() {
        {
            std::lock_guard lock(mu_);
            if (n_ > 0) --n_;
        }
        cv_.notify_all();
    }
    int running() {
        std::lock_guard lock(mu_);
        return n_;
    }
    void waitIdle() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return n_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace vellik
