#include "installation/guard.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "common/files.h"
#include "installation/dir.h"
#include "installation/update.h"
#include "platform/restart.h"

namespace vellik {

namespace {

std::atomic<bool> confirmed{false};

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The update still waits for its confirmation, and the previous copy is there to go back to.
bool onProbation(const std::optional<PendingUpdate>& pending) {
    return pending && !pending->confirmed && endsWith(pending->previous, ".old") &&
           ::access(pending->previous.c_str(), F_OK) == 0;
}

// Puts the previous program back and starts it in place of this process.
void rollBack(const State& state, const PendingUpdate& pending, const std::string& exe, const std::string& why) {
    std::string target = pending.previous.substr(0, pending.previous.size() - 4);
    if (auto restored = restore(pending.previous, target); !restored) {
        state.log("restore result=failed: " + pathless(restored.error()).message);
        return;
    }
    (void)removeFile(state.path("update.json"));
    state.log("update version=" + pending.version + " result=rolled back: " + why);
    Status restarted = platform::restartProgram(exe);
    state.log("restart result=failed: " + pathless(restarted.error()).message);
}

}  // namespace

std::chrono::milliseconds confirmLimit() {
    if (const char* test = std::getenv("VELLIK_TEST_CONFIRM_SECONDS")) {
        char* end = nullptr;
        double seconds = std::strtod(test, &end);
        if (end != test && *end == '\0' && seconds > 0) {
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        }
    }
    return std::chrono::minutes(2);
}

void updateConfirmed() { confirmed.store(true); }

void guardUpdate(const State& state, const std::string& exe) {
    auto pending = pendingUpdate(state);
    if (!onProbation(pending)) return;
    pending->starts++;
    if (pending->starts > maxUnconfirmedStarts) {
        rollBack(state, *pending, exe,
                 "the new program ended " + std::to_string(maxUnconfirmedStarts) + " times before its API listened");
        return;
    }
    if (auto noted = writePending(state, *pending); !noted) {
        state.log("update confirmation result=failed: " + pathless(noted.error()).message);
    }
    auto limit = confirmLimit();
    // The timer takes no signals: the service's stop signals go to the task
    // that waits for them, not to a thread that would die of them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread([&state, exe, limit, version = pending->version] {
        std::this_thread::sleep_for(limit);
        if (confirmed.load()) return;
        auto now = pendingUpdate(state);
        if (!onProbation(now) || now->version != version) return;
        rollBack(state, *now, exe,
                 "the new program's API did not listen within " + std::to_string(limit.count() / 1000) + " s");
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace vellik
