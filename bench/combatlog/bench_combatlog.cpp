// Combat-log reading speed and memory on a generated raid log of at least
// 1 GiB (retail 11.2 shapes: 30-argument casts, 19-field advanced blocks),
// against `wc -l` (the cost of merely reading the file) and Python's csv
// module splitting the same lines, measured in the same run on the same
// file, each the best of three rounds. The reader runs in a child process
// so that its peak memory is its own.
//
//   bench_combatlog [MiB]     generate, measure, remove (default 1024 MiB)
//   bench_combatlog --read STATE ROOT   (the child: one pass)
//   bench_combatlog --generate FILE MiB (only write a log, for a profiler)
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "state/state.h"
#include "records/combatlog.h"

using namespace vellik;

namespace {

constexpr const char* clientFolder = "_retail_";
constexpr const char* clientVersion = "11.2.5.62493";

// xorshift64*: fast, fixed sequence.
struct Random {
    // A fixed nonzero seed: xorshift started from zero would stay at zero forever, and the same
    // seed makes every run write the same log, so separate runs of the benchmark read identical
    // input.
    uint64_t s = 0x9e3779b97f4a7c15ULL;
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        // The multiply only scrambles the returned value; the state `s` keeps the plain xorshift
        // sequence.
        return s * 2685821657736338717ULL;
    }
    // n must be above zero, since `% 0` is undefined; every caller passes a size or constant of at
    // least 2.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Each text field is preformatted and pasted verbatim into lines: `name` already carries its
// quotes, and `flags` is written in hex as it appears in the log.
struct Unit {
    std::string id;
    std::string name;
    std::string flags;
    int64_t maxHealth;
    int level;
    std::vector<std::string> spells;  // id,"name",school
};

// Writes generated lines through a fixed buffer.
struct Writer {
    // Must be an open file; generate checks the fopen result before any write.
    FILE* out;
    std::string buf;
    // Bytes already handed to the file; generate adds the buffered size to this to know how large
    // the log has grown.
    size_t written = 0;
    size_t lines = 0;

    void put(std::string_view s) { buf.append(s); }
    void num(int64_t v) {
        char d[24];
        auto r = std::to_chars(d, d + sizeof d, v);
        buf.append(d, static_cast<size_t>(r.ptr - d));
    }
    void end() {
        buf.push_back('\n');
        ++lines;
        // Flushes once 4 MiB (4194304 bytes) are buffered; generate reserves 5 MiB, and a single
        // line is far shorter than the 1 MiB margin, so the buffer does not reallocate.
        if (buf.size() >= (4u << 20)) flush();
    }
    void flush() {
        // A short write is fatal: the process exits with 2, the same code main uses for its other
        // failures.
        if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) {
            std::perror("write");
            std::exit(2);
        }
        written += buf.size();
        buf.clear();
    }
};

struct Raid {
    Random rnd;
    std::vector<Unit> players, pets, creatures;
    // Written in place of a unit where an event has none: as the target of untargeted casts and as
    // the source of UNIT_DIED.
    std::string nobody = "0000000000000000,nil,0x80000000,0x80000000";
    // 10000 per second; stamp turns it into the clock text.
    int64_t ms = 0;  // time of day in tenths of milliseconds

    // Builds 20 players, a pet for every fourth player (i = 0, 4, 8, 12, 16, so five pets) and 160
    // creatures, of which the first 8 get far larger health and level 83.
    Raid() {
        const char* classes[][3] = {
            {"589,\"Shadow Word: Pain\",0x20", "47540,\"Penance\",0x2", "17,\"Power Word: Shield\",0x2"},
            {"30451,\"Arcane Blast\",0x40", "44425,\"Arcane Barrage\",0x40", "1459,\"Arcane Intellect\",0x40"},
            {"137639,\"Storm, Earth, and Fire\",0x8", "100780,\"Tiger Palm\",0x1", "107428,\"Rising Sun Kick\",0x1"},
            {"85256,\"Templar's Verdict\",0x2", "35395,\"Crusader Strike\",0x1", "20271,\"Judgment\",0x2"},
            {"8092,\"Mind Blast\",0x20", "34914,\"Vampiric Touch\",0x20", "15407,\"Mind Flay\",0x20"},
        };
        for (int i = 0; i < 20; ++i) {
            char id[32];
            // Ids step by 37 in the hex suffix: player 1 gets 0C5A3F96.
            std::snprintf(id, sizeof id, "Player-1305-0C5A%04X", 0x3F71 + i * 37);
            // Only player 0 gets flags 0x511; health grows by 91733 per player, so player 2 has
            // 16183466.
            Unit u{id, "\"Raider" + std::to_string(i) + "-Kazzak-EU\"", i == 0 ? "0x511" : "0x514",
                   16000000 + i * 91733, 719, {}};
            // The five spell sets repeat, so players 0 and 5 share the same three spells.
            for (const char* s : classes[i % 5]) u.spells.emplace_back(s);
            players.push_back(u);
            // The pets list must not end up empty: SWING_DAMAGE_LANDED picks its source from it
            // with below(pets.size()).
            if (i % 4 == 0) {
                char pet[64];
                std::snprintf(pet, sizeof pet, "Pet-0-3133-2657-21010-165189-0102D4%04X", i);
                pets.push_back(Unit{pet, "\"Vexkin\"", "0x1114", 9000000, 719, {"17253,\"Bite\",0x1"}});
            }
        }
        // Bosses and adds of a raid zone, with their abilities.
        for (int i = 0; i < 160; ++i) {
            char id[64];
            int creatureId = 214502 + i * 13;
            std::snprintf(id, sizeof id, "Creature-0-3133-2657-21010-%d-00006E%04X", creatureId, i);
            // Every third creature (i = 0, 3, 6, …) gets 0x10a48. Creature 7 has 1714175400
            // health; creature 8, the first ordinary one, has 4716000 and level 82.
            Unit u{id, "\"Nerubian " + std::to_string(i) + "\"", i % 3 ? "0xa48" : "0x10a48",
                   i < 8 ? 1735175400 - i * 3000000 : 4100000 + i * 77000, i < 8 ? 83 : 80 + i % 3, {}};
            for (int s = 0; s < 4; ++s) {
                // Spell ids step by 7 per creature and only 4 are taken, so no two creatures share
                // a spell id.
                u.spells.push_back(std::to_string(437417 + i * 7 + s) + ",\"Venom Nova " + std::to_string(s) + "\",0x8");
            }
            creatures.push_back(u);
        }
    }

    void stamp(Writer& w) {
        // Advances 1 to 400 tenths of a millisecond per line, so times only grow.
        ms += 1 + static_cast<int64_t>(rnd.below(400));
        int64_t tenths = ms % 10000, secs = ms / 10000;
        char t[64];
        // Example: ms = 123456 gives secs = 12 and tenths = 3456, so "20:00:12.3456". The hour
        // runs 20 to 23 and then wraps back to 20. The two trailing spaces separate the time from
        // the event.
        std::snprintf(t, sizeof t, "9/14/2025 %02d:%02d:%02d.%04d-4  ", static_cast<int>(20 + secs / 3600 % 4),
                      static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), static_cast<int>(tenths));
        w.put(t);
    }
    void unit(Writer& w, const Unit& u) {
        w.put(u.id);
        w.put(",");
        w.put(u.name);
        w.put(",");
        w.put(u.flags);
        w.put(",0x0");
    }
    // "EVENT,source,dest"
    void head(Writer& w, const char* event, const Unit& src, const Unit& dst) {
        // Event names are passed with their trailing comma, so no separator is written here.
        w.put(event);
        unit(w, src);
        w.put(",");
        unit(w, dst);
    }
    void headToNobody(Writer& w, const char* event, const Unit& src) {
        w.put(event);
        unit(w, src);
        w.put(",");
        w.put(nobody);
    }
    void spell(Writer& w, const Unit& src) {
        w.put(",");
        w.put(spellOf(src));
    }

    // The 19-field block of retail 11.2.
    void block(Writer& w, const Unit& u) {
        // Current health falls in (max/2, max]: for 16000000 it ranges from 8000001 to 16000000.
        // maxHealth must be at least 2 so that below never gets zero.
        int64_t current = u.maxHealth - static_cast<int64_t>(rnd.below(static_cast<size_t>(u.maxHealth / 2)));
        w.put(u.id);
        w.put(",0000000000000000,");
        w.num(current);
        w.put(",");
        w.num(u.maxHealth);
        w.put(",162189,19764,45994,3102,0,0,3,62,120,0,-");
        w.num(1900 + static_cast<int64_t>(rnd.below(100)));
        w.put(".42,1255.");
        w.num(static_cast<int64_t>(rnd.below(90) + 10));
        w.put(",2232,5.0778,");
        w.num(u.level);
    }
    const Unit& player() { return players[rnd.below(players.size())]; }
    // The inner draw gives 0 to 151, so the index is taken below a bound of 8 to 159; low indices
    // win far more often, and an inner 0 picks only among the 8 big creatures.
    const Unit& creature() { return creatures[rnd.below(8 + rnd.below(creatures.size() - 8))]; }
    // Every Unit built in Raid() has at least one spell, so below never gets zero.
    const std::string& spellOf(const Unit& u) { return u.spells[rnd.below(u.spells.size())]; }

    // One line in four writes "1" instead of "nil" in this field.
    void amount(Writer& w) {
        w.put(",");
        w.num(20000 + static_cast<int64_t>(rnd.below(400000)));
        w.put(",");
        w.num(30000 + static_cast<int64_t>(rnd.below(500000)));
        w.put(",-1,32,0,0,0,");
        w.put(rnd.below(4) == 0 ? "1" : "nil");
        w.put(",nil,nil,ST");
    }

    // One line of the usual mix of a raid night.
    void line(Writer& w) {
        // Shares per 1000 lines: 155 damage, 110 periodic damage, 80 casts, 120 heals, 45 periodic
        // heals, 260 auras, 80 absorbs, 40 energizes, 50 misses, 35 cast starts or failures, 15
        // melee, 5 deaths, 5 ranged. All branches draw from one sequence, so reordering any draw
        // changes the whole log that follows.
        size_t roll = rnd.below(1000);
        stamp(w);
        if (roll < 155) {  // damage to a creature, or by one; the block describes the target
            // One hit in five is by a creature; source and target then swap roles.
            bool byCreature = rnd.below(5) == 0;
            const Unit& src = byCreature ? creature() : player();
            const Unit& dst = byCreature ? player() : creature();
            head(w, "SPELL_DAMAGE,", src, dst);
            spell(w, src);
            w.put(",");
            block(w, dst);
            amount(w);
        } else if (roll < 265) {
            const Unit& src = player();
            const Unit& dst = creature();
            head(w, "SPELL_PERIODIC_DAMAGE,", src, dst);
            spell(w, src);
            w.put(",");
            block(w, dst);
            amount(w);
        } else if (roll < 345) {  // casts: 30 arguments, the block describes the caster
            // One cast in six is by a creature; half of all casts have a target, and the rest name
            // nobody.
            bool byCreature = rnd.below(6) == 0;
            const Unit& src = byCreature ? creature() : player();
            if (rnd.below(2)) {
                head(w, "SPELL_CAST_SUCCESS,", src, byCreature ? player() : creature());
            } else {
                headToNobody(w, "SPELL_CAST_SUCCESS,", src);
            }
            spell(w, src);
            w.put(",");
            block(w, src);
        } else if (roll < 465) {
            const Unit& src = player();
            const Unit& dst = player();
            head(w, "SPELL_HEAL,", src, dst);
            spell(w, src);
            w.put(",");
            block(w, dst);
            w.put(",70703,70703,0,0,nil");
        } else if (roll < 510) {
            const Unit& src = player();
            // The player heals itself, and the block describes that player.
            head(w, "SPELL_PERIODIC_HEAL,", src, src);
            spell(w, src);
            w.put(",");
            block(w, src);
            w.put(",30112,30112,1200,0,nil");
        } else if (roll < 770) {  // auras
            static const char* kinds[] = {"SPELL_AURA_APPLIED,", "SPELL_AURA_REMOVED,", "SPELL_AURA_REFRESH,",
                                          "SPELL_AURA_APPLIED_DOSE,"};
            bool byCreature = rnd.below(4) == 0;
            const Unit& src = byCreature ? creature() : player();
            head(w, kinds[rnd.below(4)], src, player());
            spell(w, src);
            // Two auras in three are buffs; debuffs carry an extra ",3".
            w.put(rnd.below(3) ? ",BUFF" : ",DEBUFF,3");
        } else if (roll < 850) {
            const Unit& src = creature();
            head(w, "SPELL_ABSORBED,", src, player());
            spell(w, src);
            w.put(",");
            unit(w, player());
            // The absorbing spell is always the same one, whoever absorbs.
            w.put(",17,\"Power Word: Shield\",0x2,");
            w.num(50000 + static_cast<int64_t>(rnd.below(300000)));
            w.put(",339142,nil");
        } else if (roll < 890) {
            const Unit& src = player();
            head(w, "SPELL_ENERGIZE,", src, src);
            spell(w, src);
            w.put(",");
            block(w, src);
            w.put(",1.0000,0.0000,16,4");
        } else if (roll < 940) {
            const Unit& src = player();
            head(w, rnd.below(2) ? "SPELL_MISSED," : "SPELL_PERIODIC_MISSED,", src, creature());
            spell(w, src);
            w.put(",ABSORB,nil,357,356,nil");
        } else if (roll < 975) {
            const Unit& src = player();
            headToNobody(w, rnd.below(2) ? "SPELL_CAST_START," : "SPELL_CAST_FAILED,", src);
            spell(w, src);
        } else if (roll < 990) {  // melee: a boss's swing (block: the attacker), a pet's landed hit (block: the target)
            if (rnd.below(2)) {
                const Unit& src = creature();
                head(w, "SWING_DAMAGE,", src, player());
                w.put(",");
                block(w, src);
            } else {
                const Unit& dst = creature();
                // The pet's landed hit uses the target's block, unlike the boss swing above, which
                // uses the attacker's.
                head(w, "SWING_DAMAGE_LANDED,", pets[rnd.below(pets.size())], dst);
                w.put(",");
                block(w, dst);
            }
            amount(w);
        } else if (roll < 995) {
            const Unit& dst = creature();
            // Deaths have no source: nobody stands first, then the creature.
            w.put("UNIT_DIED,");
            w.put(nobody);
            w.put(",");
            unit(w, dst);
            w.put(",0");
        } else {
            const Unit& src = player();
            const Unit& dst = creature();
            head(w, "RANGE_DAMAGE,", src, dst);
            w.put(",75,\"Auto Shot\",0x1,");
            block(w, dst);
            amount(w);
        }
        w.end();
    }

    // A pull: start, the raid's combatant records, the fight, its end.
    void pull(Writer& w, int encounter, size_t lines) {
        // Writes one start line, 20 COMBATANT_INFO lines, `lines` event lines and one end line,
        // all stamped from the same advancing clock.
        stamp(w);
        w.put("ENCOUNTER_START,");
        w.num(encounter);
        w.put(",\"Queen Ansurek\",16,20,2657");
        w.end();
        for (const Unit& p : players) {
            stamp(w);
            w.put("COMBATANT_INFO,");
            w.put(p.id);
            w.put(",1,11260,16110,894717,127697,0,0,0,410,410,410,0,1020,5290,5290,5290,0,22072,25826,25826,25826,"
                  "35863,257,[");
            // 60 parenthesized triples, then 18 bracketed groups below, make each COMBATANT_INFO
            // line long but identical in shape for every player.
            for (int t = 0; t < 60; ++t) {
                w.put(t ? ",(" : "(");
                w.num(82554 + t * 7);
                w.put(",");
                w.num(103675 + t * 11);
                w.put(",1)");
            }
            w.put("],(0,197268,408557,215982),[");
            for (int g = 0; g < 18; ++g) {
                w.put(g ? ",(" : "(");
                w.num(230333 + g * 97);
                w.put(",710,(),(12265,12035,10837,10832,1569),())");
            }
            w.put("],[],0,0,0");
            w.end();
        }
        for (size_t i = 0; i < lines; ++i) line(w);
        stamp(w);
        w.put("ENCOUNTER_END,");
        w.num(encounter);
        w.put(",\"Queen Ansurek\",16,20,");
        // One pull in three ends with 1 in this field.
        w.put(rnd.below(3) == 0 ? "1" : "0");
        w.put(",412345");
        w.end();
    }
};

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

struct Run {
    double wall = 0;
    // Taken from the child's rusage; main compares readers by this rather than by wall time.
    double cpu = 0;  // user and system time
    // ru_maxrss, in kilobytes on Linux; the reader's figure is replaced later by its own VmHWM.
    long peakKiB = 0;
    // Stays -1 until wait4; a child killed by a signal gets 128 plus the signal number.
    int status = -1;
    std::string out;
};

// Runs argv to its end; its standard output is collected.
Run run(const std::vector<std::string>& argv) {
    // The child's standard output goes into the write end, and the parent reads from the other
    // end.
    int fds[2];
    if (::pipe(fds) != 0) std::exit(2);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    // The child closes both original descriptors after dup2, and the parent closes its write end,
    // so read returns 0 once the child exits.
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only if exec fails; _exit skips flushing stdio buffers copied from the parent,
        // which would otherwise write the parent's pending output a second time. The 127 makes
        // main report the run as failed.
        _exit(127);
    }
    ::close(fds[1]);
    Run r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // wait4 gives both the exit status and the resource usage of this one child.
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    r.wall = seconds(start);
    // Seconds and microseconds are summed separately: 1 s 800000 µs user plus 0 s 400000 µs system
    // gives 2.2.
    r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.peakKiB = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Writes a raid log of at least mib MiB to path.
bool generate(const std::string& path, size_t mib) {
    // written and lines start at 0; out may be null, which is checked on the next line.
    Writer w{std::fopen(path.c_str(), "wb"), {}};
    if (!w.out) return false;
    // Above the 4 MiB flush threshold, so appending to the buffer does not reallocate.
    w.buf.reserve(5u << 20);
    Raid raid;
    // The version header comes first, before any pull.
    w.put("9/14/2025 20:00:00.0000-4  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.2.5,PROJECT_ID,1");
    w.end();
    // Size is checked only between pulls, so the file exceeds mib << 20 (1073741824 bytes for
    // 1024) by up to one pull. With mib 0 only the header is written.
    for (int pull = 0; w.written + w.buf.size() < (mib << 20); ++pull) {
        // Encounter ids cycle from 2917 to 2924, and each pull holds 30000 to 89999 event lines.
        raid.pull(w, 2917 + pull % 8, 30000 + raid.rnd.below(60000));
    }
    // end() flushes only at 4 MiB, so the last partial buffer is written here.
    w.flush();
    return std::fclose(w.out) == 0;
}

// The child side: a single pass of readCombatLogs over root, with its results printed on standard
// output for the parent to parse.
int readMode(const std::string& stateDir, const std::string& root) {
    auto state = openStateAt(stateDir);
    // Printing goes to stderr, so the parent sees only a nonzero status.
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().message.c_str());
        return 1;
    }
    // A single client entry, whose folder and version must match what main used to lay out the
    // log.
    CombatLog log = readCombatLogs(*state, {{root, clientFolder, clientVersion}});
    size_t creatures = 0, levels = 0, spells = 0;
    // Totals over all builds show that the pass did real work, and let the repeated pass be
    // compared against the first.
    for (const auto& [build, facts] : log.builds) {
        creatures += facts.creatures.size();
        for (const auto& [id, c] : facts.creatures) {
            levels += c.levels.size();
            spells += c.spells.size();
        }
    }
    // The first file's read offset and advanced flag; with no file, both are printed as 0.
    int64_t offset = log.files.empty() ? 0 : log.files.begin()->second.offset;
    int advanced = log.files.empty() ? 0 : log.files.begin()->second.advanced;
    std::printf("offset=%lld advanced=%d creatures=%zu levels=%zu spells=%zu\n", static_cast<long long>(offset),
                advanced, creatures, levels, spells);
    // The peak of this program image alone: the rusage of a forked child
    // also counts what it shared with the parent before exec.
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status != nullptr) {
        char row[256];
        while (std::fgets(row, sizeof row, status) != nullptr) {
            // VmHWM is in kB; main looks for "peak=" and uses this number as the reader's peak.
            if (std::strncmp(row, "VmHWM:", 6) == 0) std::printf("peak=%ld\n", std::strtol(row + 6, nullptr, 10));
        }
        std::fclose(status);
    }
    return 0;
}

// Latin-1 decodes any byte, so arbitrary log bytes never stop the split; newline='' is the form
// the csv module expects. It prints the total field count.
const char* pythonSplit = R"(import csv, sys
fields = 0
with open(sys.argv[1], newline='', encoding='latin-1') as f:
    for row in csv.reader(f):
        fields += len(row)
print(fields)
)";

}  // namespace

int main(int argc, char** argv) {
    // The order is STATE then ROOT; main launches it that way through /proc/self/exe.
    if (argc == 4 && std::string(argv[1]) == "--read") return readMode(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        // strtoul gives 0 for text that is not a number, so such a size writes only the header.
        return generate(argv[2], std::strtoul(argv[3], nullptr, 10)) ? 0 : 2;
    }
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;

    namespace fs = std::filesystem;
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer of the string.
    std::string pattern = (fs::temp_directory_path() / "bench_combatlog-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    const std::string tmp = pattern;
    // Its destructor removes the whole temporary folder on every return from main after this
    // point, failures included; the error_code overload keeps it from throwing.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{tmp};

    // The log lands under root/_retail_/Logs, and readMode is given root together with that same
    // clientFolder.
    std::string root = tmp + "/World of Warcraft";
    std::string logs = root + "/" + clientFolder + "/Logs";
    fs::create_directories(logs);
    std::string path = logs + "/WoWCombatLog-091425_204107.txt";

    auto genStart = std::chrono::steady_clock::now();
    if (!generate(path, mib)) return 2;
    // MB here means 10^6 bytes, which is the unit of every MB/s column.
    double mb = static_cast<double>(fs::file_size(path)) / 1e6;
    std::printf("generated %s: %.1f MB in %.1f s\n", path.c_str(), mb, seconds(genStart));

    // Warm the page cache so that every reader sees the same file state.
    (void)run({"cat", path});

    // Each reader's best of three rounds, taken in turns, so that a moment
    // of other work on the machine weighs on neither alone. Every round of
    // ours reads the whole log into a state folder of its own.
    Run wc, ours;
    // Holds the last round's state folder, which has already read the whole log; `again` reuses it
    // to time a pass with no new lines.
    std::string state;
    for (int round = 0; round < 3; ++round) {
        Run w = run({"wc", "-l", path});
        state = tmp + "/state" + std::to_string(round);
        // Reruns this same binary in read mode, each round with a fresh state folder, so every
        // round reads the whole log.
        Run o = run({"/proc/self/exe", "--read", state, root});
        // A failed run is kept: it ends the benchmark below.
        if (round == 0 || (wc.status == 0 && (w.status != 0 || w.cpu < wc.cpu))) wc = w;
        if (round == 0 || (ours.status == 0 && (o.status != 0 || o.cpu < ours.cpu))) ours = o;
    }
    Run again = run({"/proc/self/exe", "--read", state, root});
    Run py = run({"python3", "-c", pythonSplit, path});
    if (wc.status != 0 || ours.status != 0 || py.status != 0 || again.status != 0) {
        std::fprintf(stderr, "a run failed: wc %d, reader %d/%d, python %d\n", wc.status, ours.status, again.status,
                     py.status);
        return 2;
    }

    // Other work on the machine stretches wall-clock times unevenly; the
    // ratios are taken on processor time (user + system) of each process.
    std::printf("file: %.0f MB (MB = 10^6 bytes)\n", mb);
    // Column widths match the row format below.
    std::printf("%-20s %9s %9s %10s %10s %12s\n", "", "wall s", "cpu s", "MB/s wall", "MB/s cpu", "peak MiB");
    // cpu is floored at 1 ms so that a near-zero time does not divide by zero; wall time has no
    // floor.
    auto row = [mb](const char* name, const Run& r) {
        std::printf("%-20s %9.2f %9.2f %10.0f %10.0f %12.1f\n", name, r.wall, r.cpu, mb / r.wall,
                    mb / std::max(r.cpu, 1e-3), r.peakKiB / 1024.0);
    };
    // The reader's own VmHWM replaces the rusage figure, and the peak line is erased so that the
    // output printed later is only the summary line. The + 5 skips "peak=".
    if (auto at = ours.out.find("peak="); at != std::string::npos) {
        ours.peakKiB = std::strtol(ours.out.c_str() + at + 5, nullptr, 10);
        ours.out.erase(at);
    }
    row("wc -l", wc);
    row("readCombatLogs", ours);
    row("python csv split", py);
    std::printf("(peak memory of wc and python: at most the figure shown, which includes the forking parent)\n");
    // wc prints the count then the path, so the text before the first space is the count; the
    // Python output loses its trailing newline.
    std::printf("wc -l: %s lines; python: %s fields\n", wc.out.substr(0, wc.out.find(' ')).c_str(),
                py.out.substr(0, py.out.size() - 1).c_str());
    std::printf("readCombatLogs: %s", ours.out.c_str());
    std::printf("next pass without new lines: %.3f s wall, %.3f s cpu\n", again.wall, again.cpu);
    double overWc = ours.cpu / std::max(wc.cpu, 1e-3);
    double overPython = py.cpu / ours.cpu;
    std::printf("ratio: readCombatLogs takes %.1fx the processor time of wc -l (%.1fx its wall time)\n", overWc,
                ours.wall / wc.wall);
    std::printf("ratio: readCombatLogs is %.1fx faster than the python csv split (%.1fx by wall time)\n", overPython,
                py.wall / ours.wall);
    // The inverse of overWc: wc at 0.5 s cpu and the reader at 1.25 s gives 0.40, shown as 40 %.
    const double ofWc = wc.cpu / std::max(ours.cpu, 1e-3);
    std::printf("ratio: readCombatLogs runs at %.0f %% of the throughput of wc -l (processor time)\n", 100 * ofWc);
    // Both limits must hold: at least 0.30 of wc's throughput, and a peak below 16384 KiB.
    bool pass = ofWc >= 0.30 && ours.peakKiB < 16 * 1024;
    std::printf("bar (>= 30 %% of wc -l's throughput, peak memory < 16 MiB): %s\n", pass ? "met" : "NOT met");
    return pass ? 0 : 1;
}
