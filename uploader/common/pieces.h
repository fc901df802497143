// Pieces of a long text on their way from the one writing them to one
// taking them (a hash, say), on a thread of its own where there is one:
// while one piece is taken, the next is written. Only a few pieces exist,
// so the text is never whole in memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vellik {

// take must not throw; it is called in the order the pieces are handed.
class Pieces {
public:
    static constexpr size_t pieceBytes = size_t{1} << 20, count = 3;

    explicit Pieces(const std::function<void(std::string_view)>& take) : take(take) {
        for (auto& piece : storage) {
            piece = std::make_unique_for_overwrite<char[]>(pieceBytes);
            empty.push_back(piece.get());
        }
        try {
            taker = std::thread([this] { takeAll(); });
        } catch (const std::system_error&) {
            // Taken on the writer's thread instead.
        }
    }

    ~Pieces() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
        if (taker.joinable()) taker.join();
    }

    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    char* first() {
        std::lock_guard lock(mutex);
        char* piece = empty.back();
        empty.pop_back();
        return piece;
    }

    // Hands a written piece over, to be taken after those handed before.
    void hand(char* piece, size_t used) {
        handed += used;
        if (!taker.joinable()) {
            take(std::string_view(piece, used));
            std::lock_guard lock(mutex);
            empty.push_back(piece);
            return;
        }
        std::lock_guard lock(mutex);
        full.emplace_back(piece, used);
        changed.notify_all();
    }

    // An empty piece, once one is taken.
    char* next() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !empty.empty(); });
        char* piece = empty.back();
        empty.pop_back();
        return piece;
    }

    // Waits until every piece handed over is taken; returns their bytes.
    size_t finish() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return full.empty() && !taking; });
        return handed;
    }

private:
    void takeAll() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return done || !full.empty(); });
            if (full.empty()) return;
            const auto [piece, used] = full.front();
            full.pop_front();
            taking = true;
            lock.unlock();
            take(std::string_view(piece, used));
            lock.lock();
            taking = false;
            empty.push_back(piece);
            changed.notify_all();
        }
    }

    const std::function<void(std::string_view)>& take;
    std::unique_ptr<char[]> storage[count];
    std::vector<char*> empty;
    std::deque<std::pair<char*, size_t>> full;
    size_t handed = 0;
    bool taking = false;
    bool done = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread taker;
};

}  // namespace vellik
