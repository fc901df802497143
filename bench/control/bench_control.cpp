// The local API under load: GET /v1/status per second with 1 and with 32
// keep-alive clients on a game folder with 10 saves, against an unknown path
// (admission and routing without the status document) measured in the same
// run; the daemon's memory and threads with 500 open idle connections; and
// the time from a save's change to the stream event that shows it.
//
//   bench_control [seconds per measurement]   (default 3)
//
// It starts the built program as the daemon on the fixed API address, so run
// it where that address is free (for example inside `unshare -n` with lo up).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "discovery/clients.h"
#include "discovery/game_folder.h"
#include "common/files.h"
#include "common/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectApi() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47930);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a kept-alive connection; the answer's status, 0 on failure.
int request(int fd, const std::string& text, std::string& buffer) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return 0;
    buffer.clear();
    char chunk[65536];
    for (;;) {
        size_t head = buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t length = buffer.find("Content-Length: ");
            if (length != std::string::npos && length < head) {
                size_t size = std::strtoul(buffer.c_str() + length + 16, nullptr, 10);
                if (buffer.size() >= head + 4 + size) return std::atoi(buffer.c_str() + 9);
            }
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// Requests per second of GET path with that many clients, each on its own
// kept-alive connection.
double rate(const std::string& path, const std::string& token, int clients, double seconds, int expect) {
    std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47930\r\nX-Vellik-Control: " + token + "\r\n\r\n";
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            int fd = connectApi();
            std::string buffer;
            while (fd >= 0 && Clock::now() < end) {
                if (request(fd, text, buffer) != expect) {
                    failed = true;
                    break;
                }
                ++done;
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    if (failed) std::fprintf(stderr, "a request to %s failed\n", path.c_str());
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A number from the daemon's /proc/<pid>/status ("VmRSS:" in kB, "Threads:").
long procStatus(pid_t pid, const std::string& key) {
    auto text = vellik::readFile("/proc/" + std::to_string(pid) + "/status", 1 << 20);
    if (!text) return -1;
    size_t at = text->find("\n" + key);
    return at == std::string::npos ? -1 : std::strtol(text->c_str() + at + 1 + key.size(), nullptr, 10);
}

struct IdleCost {
    long rssBefore, rssIdle, threadsBefore, threadsIdle;
    int open;  // of the idle connections, those the daemon still holds
};

// Opens count connections that send nothing and looks at the daemon a second later.
IdleCost idleCost(pid_t pid, int count) {
    // Workers of the measurements before end after a second without work.
    std::this_thread::sleep_for(2s);
    IdleCost cost{procStatus(pid, "VmRSS:"), 0, procStatus(pid, "Threads:"), 0, 0};
    std::vector<int> idle;
    for (int i = 0; i < count; ++i) idle.push_back(connectApi());
    std::this_thread::sleep_for(1s);
    cost.rssIdle = procStatus(pid, "VmRSS:");
    cost.threadsIdle = procStatus(pid, "Threads:");
    for (int fd : idle) {
        char byte;
        if (fd >= 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) ++cost.open;
        if (fd >= 0) ::close(fd);
    }
    return cost;
}

void setOld(const std::string& path, int secondsAgo) {
    timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    ::utimes(path.c_str(), times);
}

bool write(const std::string& path, const std::string& text) {
    auto slash = path.rfind('/');
    return vellik::makeDirs(path.substr(0, slash), 0755) && vellik::writeAtomic(path, text, 0644);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    char folder[] = "/tmp/bench-control-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    std::string dir = folder, home = dir + "/home", state = home + "/.config/orvane-vellik", root = dir + "/game";

    // A game folder with one client and 10 accounts' saves, and a contract
    // that the daemon finds kept in its state folder.
    bool ok = write(root + "/.build.info", vellik::testing::buildInfo({{"wow", "11.2.0.62213"}})) &&
              write(root + "/_retail_/.flavor.info", vellik::testing::flavorInfo("wow")) &&
              write(root + "/_retail_/World of Warcraft.app/Contents/MacOS/World of Warcraft", vellik::testing::thinMachO()) &&
              write(state + "/clients.json", vellik::encodeClients({{"wow", "_retail_", {"11.2."}, {110200}}}));
    std::vector<std::string> saves;
    for (int i = 0; i < 10 && ok; ++i) {
        std::string save = root + "/_retail_/WTF/Account/ACCOUNT" + std::to_string(i) + "/SavedVariables/Quillmere.lua";
        ok = write(save, "Quillmere = { n = " + std::to_string(i) + " }\n");
        setOld(save, 60);
        saves.push_back(save);
    }
    if (!ok) return 1;

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::unsetenv("XPC_SERVICE_NAME");
        int out = ::open((dir + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(VELLIK_PROGRAM, VELLIK_PROGRAM, "run", "--wow", root.c_str(), "--endpoint",
                "http://127.0.0.1:9/api/contrib/vellik", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string token, buffer;
    for (int i = 0; i < 200 && token.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        int fd = connectApi();
        if (fd < 0) continue;
        ::close(fd);
        if (auto text = vellik::readPlain(state + "/control-token", 4096)) token = text->substr(0, 64);
    }
    if (token.empty()) {
        std::fprintf(stderr, "the daemon did not start; see %s/daemon.out\n", dir.c_str());
        ::kill(pid, SIGKILL);
        return 1;
    }
    std::this_thread::sleep_for(1s);  // the pass at start

    double reference1 = rate("/v1/unknown", token, 1, seconds, 404);
    double status1 = rate("/v1/status", token, 1, seconds, 200);
    double reference32 = rate("/v1/unknown", token, 32, seconds, 404);
    double status32 = rate("/v1/status", token, 32, seconds, 200);
    IdleCost idle = idleCost(pid, 500);

    // Change to event: a stream is followed while one save after another is
    // replaced, each while the daemon is idle; the time until the first event
    // whose entry for that save has the new size. The new content is dated a
    // minute back, as a save the game wrote a while ago, so that the pass it
    // starts reads it at once and the daemon is idle again for the next one.
    std::vector<double> delays;
    int stream = connectApi();
    std::string get = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:47930\r\n\r\n";
    ::send(stream, get.data(), get.size(), MSG_NOSIGNAL);
    std::string pending;
    auto nextEvent = [&](Clock::time_point until) -> vellik::Json {
        char chunk[65536];
        for (;;) {
            size_t data = pending.find("data: ");
            size_t stop = data == std::string::npos ? std::string::npos : pending.find("\n\n", data);
            if (stop != std::string::npos) {
                auto event = vellik::Json::parse(pending.substr(data + 6, stop - data - 6), nullptr, false);
                pending.erase(0, stop + 2);
                return event;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{stream, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return vellik::Json();
            ssize_t n = ::recv(stream, chunk, sizeof chunk, 0);
            if (n <= 0) return vellik::Json();
            pending.append(chunk, static_cast<size_t>(n));
        }
    };
    while (!nextEvent(Clock::now() + 500ms).is_null()) {
    }
    for (int round = 0; round < 20; ++round) {
        const std::string& save = saves[static_cast<size_t>(round) % saves.size()];
        std::string text = "Quillmere = { n = " + std::to_string(round) + ", pad = \"" + std::string(100 + round, 'x') + "\" }\n";
        std::string temporary = save.substr(0, save.rfind('/')) + "/next.tmp";
        if (!vellik::writeAtomic(temporary, text, 0644)) return 1;
        setOld(temporary, 60);
        auto changed = Clock::now();
        if (::rename(temporary.c_str(), save.c_str()) != 0) return 1;
        bool seen = false;
        while (!seen) {
            auto event = nextEvent(changed + 10s);
            if (event.is_null()) break;
            for (const auto& entry : event.value("saves", vellik::Json::array())) {
                seen |= entry.value("bytes", -1L) == static_cast<long>(text.size());
            }
        }
        if (!seen) {
            std::fprintf(stderr, "no event showed change %d\n", round);
            break;
        }
        delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
        // The pass it started ends before the next change.
        for (auto event = nextEvent(Clock::now() + 15s); !event.is_null() && event.contains("busy") && !event.at("busy").is_null();
             event = nextEvent(Clock::now() + 15s)) {
        }
    }
    ::close(stream);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);

    std::printf("GET /v1/status, 1 client:   %8.0f req/s  (unknown path %8.0f req/s, ratio %.2f)\n", status1, reference1,
                status1 / reference1);
    std::printf("GET /v1/status, 32 clients: %8.0f req/s  (unknown path %8.0f req/s, ratio %.2f)\n", status32, reference32,
                status32 / reference32);
    std::printf("500 idle connections: %d held, RSS %ld -> %ld kB (%+.1f kB per held one), threads %ld -> %ld\n",
                idle.open, idle.rssBefore, idle.rssIdle,
                idle.open ? static_cast<double>(idle.rssIdle - idle.rssBefore) / idle.open : 0.0, idle.threadsBefore,
                idle.threadsIdle);
    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        std::printf("save change to event: median %.1f ms, max %.1f ms over %zu changes\n", delays[delays.size() / 2],
                    delays.back(), delays.size());
    }
    return delays.size() == 20 ? 0 : 1;
}
