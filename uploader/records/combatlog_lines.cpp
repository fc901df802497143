// Reading combat-log files line by line into facts.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records/combatlog.h"
#include "records/combatlog_scan.h"

namespace vellik {

namespace {

// Each read fills at most this much of the buffer: the lines are then
// read while the bytes just copied in are still in the processor's nearest
// caches.
constexpr size_t readSize = 64 * 1024;

// The rest of a line after the longest line of the buffer is scanned
// through this much more memory.
constexpr size_t tailSize = 64 * 1024;

// The unit flags of a non-player character (0x800) controlled by the game
// (0x200) outside the player's group (0x8).
constexpr int64_t creatureFlags = 0x8 | 0x200 | 0x800;

using scan::keptFields;

std::optional<int64_t> parseInteger(std::string_view text);

template <class Map>
auto& entry(Map& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
    return it->second;
}

void insert(TextSet& set, std::string_view key) {
    if (set.find(key) == set.end()) set.emplace(key);
}

// Equal texts, compared in place, sixteen or eight bytes at a time: what
// is compared here is short (unit ids, numbers), and a library call costs
// more than the comparison.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    size_t n = a.size();
#if defined(__SSE2__)
    if (n >= 16) {
        auto differs = [](const char* x, const char* y) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(u, v)) != 0xFFFF;
        };
        for (; n > 16; p += 16, q += 16, n -= 16) {
            if (differs(p, q)) return false;
        }
        // The last sixteen bytes, overlapping those compared already.
        return !differs(p + n - 16, q + n - 16);
    }
#endif
    // Shorter texts as two pieces that overlap, without a loop: the first
    // and the last eight, four or one bytes (and the middle one of three).
    auto pieces = [&]<class Word>(Word) {
        Word x0, y0, x1, y1;
        std::memcpy(&x0, p, sizeof(Word));
        std::memcpy(&y0, q, sizeof(Word));
        std::memcpy(&x1, p + n - sizeof(Word), sizeof(Word));
        std::memcpy(&y1, q + n - sizeof(Word), sizeof(Word));
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    };
    if (n >= 8) {
        for (; n > 16; p += 8, q += 8, n -= 8) {
            if (!pieces(uint64_t{})) return false;
        }
        return pieces(uint64_t{});
    }
    if (n >= 4) return pieces(uint32_t{});
    if (n == 0) return true;
    return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

// A unit met before, and where its facts are. A unit id names one
// creature on one map for good, so the map is entered in its facts once;
// the creature is entered in the current encounter once per encounter; its
// level and spells are looked up again only when they change.
struct UnitMemo {
    std::string unit;
    std::string flags;
    bool isCreature = false;
    std::string id;                           // the creature id, when a creature
    CreatureFacts* facts = nullptr;
    const EncounterFacts* entered = nullptr;  // the encounter that holds it already
    int64_t level = -1;                       // the level of highest, or -1
    int64_t* highest = nullptr;
};

struct SpellMemo {
    const CreatureFacts* owner = nullptr;
    std::string spell;
    int64_t* casts = nullptr;
};

// Direct-mapped: a unit or spell whose slot is taken by another is looked
// up again, nothing worse. Map nodes never move, so the pointers hold for
// as long as the facts do.
struct Memo {
    const BuildFacts* facts = nullptr;
    std::array<UnitMemo, 1 << 10> units;     // as many as slotOf(..., 10) gives
    std::array<SpellMemo, 1 << 12> spells;   // as many as slotOf(..., 12) gives
    bool encounterKnown = false;  // current is the file's encounter; encounter lines unset it
    EncounterFacts* current = nullptr;
};

// A slot of a table of 1 << bits for text: the top bits of a product
// depend on every bit of the text's first and last eight bytes.
size_t slotOf(std::string_view text, uint64_t seed, unsigned bits) {
    uint64_t x = seed ^ text.size();
    if (text.size() >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, text.data(), 8);
        std::memcpy(&tail, text.data() + text.size() - 8, 8);
        x ^= head ^ std::rotl(tail, 29);
    } else {
        for (char c : text) x = (x << 8 | static_cast<unsigned char>(c)) ^ (x >> 56);
    }
    return static_cast<size_t>((x * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

// Asks the processor for a unit's memo entry and its id's bytes, ahead of
// their use.
void prefetchUnit(const Memo& memo, std::string_view unit) {
    const UnitMemo& m = memo.units[slotOf(unit, 0, 10)];
    __builtin_prefetch(&m);
    __builtin_prefetch(m.unit.data());
}

UnitMemo& unitMemo(Memo& memo, const LogUnit& unit, BuildFacts& facts) {
    UnitMemo& m = memo.units[slotOf(unit.id, 0, 10)];
    if (same(m.unit, unit.id) && same(m.flags, unit.flags)) return m;
    m = UnitMemo{};
    m.unit = unit.id;
    m.flags = unit.flags;
    if (auto c = creature(unit.id, unit.flags)) {
        m.isCreature = true;
        m.id = std::string(c->id);
        m.facts = &entry(facts.creatures, c->id);
        insert(m.facts->maps, c->map);
    }
    return m;
}

// The casts of a spell by a creature, when the spell id reads as an
// integer; only such ids enter the memo, so a hit needs no reading.
int64_t* spellCasts(Memo& memo, CreatureFacts& facts, std::string_view spell) {
    SpellMemo& m = memo.spells[slotOf(spell, reinterpret_cast<uintptr_t>(&facts), 12)];
    if (m.owner == &facts && same(m.spell, spell)) return m.casts;
    if (!parseInteger(spell)) return nullptr;
    m = SpellMemo{&facts, std::string(spell), &entry(facts.spells, spell)};
    return m.casts;
}

// Whether a unit id has the prefix of a creature's; creature() decides.
bool mayBeCreature(std::string_view unit) {
    if (unit.size() < 8) return false;
    uint64_t head;
    std::memcpy(&head, unit.data(), 8);
    static constexpr auto word = [](const char* text) {
        uint64_t out = 0;
        for (int i = 7; i >= 0; --i) out = out << 8 | static_cast<unsigned char>(text[i]);
        return out;
    };
    if constexpr (std::endian::native == std::endian::little) {
        return (head == word("Creature") && unit.size() > 8 && unit[8] == '-') || head == word("Vehicle-");
    }
    return unit.starts_with("Creature-") || unit.starts_with("Vehicle-");
}

inline bool isCast(std::string_view event) { return same(event, "SPELL_CAST_SUCCESS"); }

// The arguments of a line that the file reader scanned: cut out of the
// line only when a rule looks at them.
struct ScanArgs {
    scan::Line* line;
    size_t count;  // arguments, at most keptFields
    size_t kept;   // arguments that can be looked at

    std::string_view operator[](size_t i) const { return i < kept ? line->field(i + 1) : std::string_view(); }
};

size_t keptOf(const LogArgs& args) { return args.kept.size(); }
size_t keptOf(const ScanArgs& args) { return args.kept; }

// The advanced block's length, learned from SPELL_CAST_SUCCESS lines: 16
// fields in classic clients, 17 in retail, 19 since retail 11.2.
template <class Args>
void learnAdvanced(std::string_view event, const Args& args, size_t size, LogFile& file) {
    if ((args.count == size + 24 || args.count == size + 25 || args.count == size + 27) && isCast(event)) {
        file.advanced = static_cast<int>(args.count - size - 8);
    }
}

// Which of the units the advanced block describes (0 or 1), if any, and
// its current health, maximum health and level when they read as the rules
// want them.
struct Described {
    size_t unit = 0;
    int64_t maximum = 0;
    int64_t level = 0;
};

// The length of the advanced block when the file's lines can have one
// that the rules read, else 0.
size_t usableBlock(const LogFile& file, size_t first) {
    if (file.advanced < 4) return 0;
    const size_t length = static_cast<size_t>(file.advanced);
    return first + length > keptFields - 1 ? 0 : length;
}

// A block reaching past the fields that the file reader keeps is never
// applied, however the line was read: the reader and the line-by-line
// rules give the same facts.
template <class Args, class Units, class IsCreature>
std::optional<Described> describedUnit(const Args& args, size_t size, const Units& units, const LogFile& file,
                                       IsCreature&& isCreature) {
    const size_t first = size + 8;
    const size_t length = usableBlock(file, first);
    if (length == 0 || args.count < first + length || keptOf(args) < first + length) return std::nullopt;
    std::string_view owner = args[first];
    for (size_t i = 0; i < units.size(); ++i) {
        if (!same(units[i].id, owner)) continue;
        if (!isCreature(i)) return std::nullopt;
        auto current = parseInteger(args[first + 2]);
        auto maximum = parseInteger(args[first + 3]);
        auto level = parseInteger(args[first + length - 1]);
        if (current && maximum && level && *maximum >= 1 && *maximum >= *current && *level >= 1) {
            return Described{i, *maximum, *level};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Empties the memo for other facts. Out of line: the empty memo built
// here is large, and the frame of the function for every line stays small.
[[gnu::noinline]] void restartMemo(Memo& memo, const BuildFacts& facts) {
    memo = Memo{};
    memo.facts = &facts;
}

// The rules of a SWING_, SPELL_ or RANGE_ line of a file being read, with
// the memo's shortcuts; the same facts as readFields.
void readFieldsMemo(Memo& memo, std::string_view event, const ScanArgs& args, size_t size, LogFile& file,
                    BuildFacts& facts) {
    if (memo.facts != &facts) restartMemo(memo, facts);
    const std::array<LogUnit, 2> units{LogUnit{args[0], args[2]}, LogUnit{args[4], args[6]}};
    if (!memo.encounterKnown) {
        auto it = file.encounter.empty() ? facts.encounters.end() : facts.encounters.find(file.encounter);
        memo.current = it != facts.encounters.end() ? &it->second : nullptr;
        memo.encounterKnown = true;
    }
    EncounterFacts* current = memo.current;
    std::array<UnitMemo*, 2> seen{};
    for (size_t i = 0; i < units.size(); ++i) {
        // A unit that cannot be a creature needs no memo.
        if (!mayBeCreature(units[i].id)) continue;
        UnitMemo& m = unitMemo(memo, units[i], facts);
        if (!m.isCreature) continue;
        seen[i] = &m;
        if (current != nullptr && m.entered != current) {
            insert(current->creatures, m.id);
            m.entered = current;
        }
        if (i == 0 && size == 3) {
            if (int64_t* casts = spellCasts(memo, *m.facts, args[8]); casts != nullptr && isCast(event)) ++*casts;
        }
    }
    learnAdvanced(event, args, size, file);
    auto described = describedUnit(args, size, units, file, [&](size_t i) { return seen[i] != nullptr; });
    if (!described) return;
    UnitMemo& m = *seen[described->unit];
    if (m.level != described->level) {
        char digits[24];
        auto written = std::to_chars(digits, digits + sizeof digits, described->level);
        m.highest = &entry(m.facts->levels, std::string_view(digits, static_cast<size_t>(written.ptr - digits)));
        m.level = described->level;
    }
    if (described->maximum > *m.highest) *m.highest = described->maximum;
}

// The size of the prefix that an event's own arguments take before the
// units' and the advanced block's (0 for SWING_, 3 for SPELL_ and RANGE_),
// or none for events whose units the rules do not read.
std::optional<size_t> prefixSize(std::string_view event) {
    if (event.starts_with("SWING_")) return 0;
    if (event.starts_with("SPELL_") || event.starts_with("RANGE_")) return 3;
    return std::nullopt;
}

// ENCOUNTER_END: counts a kill of a known encounter and ends the current one.
void encounterEnd(const LogArgs& args, LogFile& file, BuildFacts& facts) {
    if (args.count >= 5 && args[4] == "1") {
        if (auto it = facts.encounters.find(args[0]); it != facts.encounters.end()) ++it->second.kills;
    }
    file.encounter.clear();
}

// The rules of one line split into its event and arguments, as they are
// stated: every lookup made afresh.
void readFields(std::string_view event, const LogArgs& args, LogFile& file, BuildFacts& facts) {
    if (event == "ENCOUNTER_END") {
        encounterEnd(args, file, facts);
        return;
    }
    if (event == "ENCOUNTER_START") {
        encounterStart(args, file, facts);
        return;
    }
    auto prefix = prefixSize(event);
    if (!prefix) return;
    const size_t size = *prefix;
    if (args.count < size + 8) return;

    const std::array<LogUnit, 2> units{LogUnit{args[0], args[2]}, LogUnit{args[4], args[6]}};
    EncounterFacts* current = nullptr;
    if (!file.encounter.empty()) {
        if (auto it = facts.encounters.find(file.encounter); it != facts.encounters.end()) current = &it->second;
    }
    for (size_t i = 0; i < units.size(); ++i) {
        auto unit = creature(units[i].id, units[i].flags);
        if (!unit) continue;
        CreatureFacts& seen = entry(facts.creatures, unit->id);
        insert(seen.maps, unit->map);
        if (current != nullptr) insert(current->creatures, unit->id);
        if (i == 0 && size == 3 && logInteger(args[8])) {
            int64_t& casts = entry(seen.spells, args[8]);
            if (event == "SPELL_CAST_SUCCESS") ++casts;
        }
    }
    advanced(event, args, size, units, file, facts);
}

// The rules of one line of a file being read, its fields after the time
// stamp handed to the scanner: the same facts as readFields. Lines of other
// events end once their name is known. False when the line has not ended
// yet: then nothing was read.
bool readScanned(scan::Line& line, Memo& memo, LogFile& file, BuildFacts& facts) {
    // The event and the units' ids: mostly within the first block.
    line.scanTo(6);
    std::string_view event = line.field(0);
    auto prefix = prefixSize(event);
    if (!prefix) {
        if (!event.starts_with("ENCOUNTER_")) return line.complete();
        // Rare lines: given to the rules as they are stated.
        const size_t count = line.count();
        if (!line.complete()) return false;
        std::array<std::string_view, keptFields> views;
        const size_t kept = std::min(count, keptFields);
        for (size_t i = 0; i < kept; ++i) views[i] = line.field(i);
        LogArgs args{std::span<const std::string_view>(views.data() + 1, kept - 1), count - 1};
        readFields(views[0], args, file, facts);
        memo.encounterKnown = false;
        return true;
    }
    // Too few arguments for any rule; or, without a unit that can be a
    // creature, nothing but a cast's length of the advanced block to learn:
    // such lines end here, before the longer part of the line is scanned.
    if (line.state.found < 6) return line.complete();
    const bool cast = isCast(event);
    const std::string_view source = line.field(1), target = line.field(5);
    const bool creatures[] = {mayBeCreature(source), mayBeCreature(target)};
    if (!creatures[0] && !creatures[1] && !cast) return line.complete();
    // The units' memo entries are asked for now and arrive while the rest
    // of the line is scanned.
    if (creatures[0]) prefetchUnit(memo, source);
    if (creatures[1]) prefetchUnit(memo, target);
    // Only a cast's exact length can teach the block's length. The others
    // are read as far as the block's last field (the level) and no further,
    // and the fields between the block's maximum health and its level are
    // only counted.
    size_t count;
    const size_t first = *prefix + 8;
    if (cast) {
        count = line.count();
    } else if (const size_t length = usableBlock(file, first); length > 0) {
        count = line.countTo(first + length + 1, first + 5, first + length - 1);
    } else {
        count = line.countTo(first + 1, 0, 0);
    }
    if (!line.complete()) return false;
    ScanArgs args{&line, count - 1, std::min(count, keptFields) - 1};
    if (args.count >= *prefix + 8) readFieldsMemo(memo, event, args, *prefix, file, facts);
    return true;
}

struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

ssize_t readAt(int fd, char* into, size_t size, int64_t at) {
    for (;;) {
        ssize_t n = ::pread(fd, into, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Where reading one file stands: the buffer holds the file's bytes from
// the current line's start up to end, which sits at position pos.
struct Reader {
    int fd;
    const std::string& path;
    char* buffer;
    size_t capacity;
    size_t end = 0;
    int64_t pos = 0;
    std::unique_ptr<char[]> tail;
    scan::Line line;
    std::unique_ptr<Memo> memo = std::make_unique<Memo>();
};

// A line that does not fit the buffer: the buffer holds its first capacity
// bytes, and the rest is only looked through for the line feed. The rules
// look at the event, the arguments up to the end of the advanced block and
// the number of arguments; when more fields than that lie within the
// buffer, those are whole and the exact number changes no rule (it only
// matters for SPELL_CAST_SUCCESS lines of at most 30 arguments), so the
// facts come out as if the whole line had been read. Otherwise the line is
// only counted. Sets *complete when the line ended before the end of the
// file.
Status readLongLine(Reader& r, LogFile& file, BuildFacts& facts, bool* complete) {
    *complete = false;
    int64_t length = static_cast<int64_t>(r.capacity);
    size_t size = std::min(tailSize, r.capacity);
    if (!r.tail) r.tail = std::make_unique<char[]>(size);
    for (;;) {
        ssize_t n = readAt(r.fd, r.tail.get(), size, r.pos);
        if (n < 0) return pathError("read", r.path, errno);
        if (n == 0) return {};
        r.pos += n;
        const char* bytes = r.tail.get();
        auto feed = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(n)));
        if (feed == nullptr) {
            length += n;
            continue;
        }
        size_t used = static_cast<size_t>(feed - bytes) + 1;
        file.offset += length + static_cast<int64_t>(used);
        size_t none;
        if (size_t gap = scan::activeScanner.gap(r.buffer, r.capacity, &none); gap != std::string_view::npos) {
            r.line.start(r.buffer + gap + 2, r.capacity - gap - 2, true);
            if (r.line.count() > keptFields) readScanned(r.line, *r.memo, file, facts);
        }
        // What follows the line feed starts the next lines.
        r.end = static_cast<size_t>(n) - used;
        std::memcpy(r.buffer, bytes + used, r.end);
        *complete = true;
        return {};
    }
}

// ParseInt with base 0 (sign, then "0x", "0o", "0b" or a leading "0"),
// without digit separators.
std::optional<int64_t> parseInteger(std::string_view text) {
    // Most numbers of a log: plain decimals short enough not to overflow.
    // Any other character after a leading 1 to 9 makes the text no number.
    if (!text.empty() && text.size() <= 18 && text[0] >= '1' && text[0] <= '9') {
        uint64_t value = 0;
        for (char c : text) {
            const unsigned digit = static_cast<unsigned>(c) - '0';
            if (digit > 9) return std::nullopt;
            value = value * 10 + digit;
        }
        return static_cast<int64_t>(value);
    }
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned base = 10;
    if (text[0] == '0' && text.size() >= 2) {
        char mark = static_cast<char>(text[1] | 0x20);
        if (text.size() >= 3 && mark == 'x') {
            base = 16;
            text.remove_prefix(2);
        } else if (text.size() >= 3 && mark == 'o') {
            base = 8;
            text.remove_prefix(2);
        } else if (text.size() >= 3 && mark == 'b') {
            base = 2;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        // No division per digit: past 2^63 the value is out of range anyway.
        if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, digit, &value) ||
            value > limit + 1) {
            return std::nullopt;
        }
    }
    if (!negative && value > limit) return std::nullopt;
    if (negative) return value == limit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

}  // namespace

std::optional<int64_t> logInteger(std::string_view text) { return parseInteger(text); }

std::vector<std::string> logFields(std::string_view text) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

std::optional<CreatureUnit> creature(std::string_view unit, std::string_view flags) {
    if (!mayBeCreature(unit)) return std::nullopt;
    std::array<std::string_view, 7> parts;
    size_t count = 0;
    size_t from = 0;
    for (;;) {
        if (count == parts.size()) return std::nullopt;
        size_t dash = unit.find('-', from);
        parts[count++] = unit.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    if (count != parts.size()) return std::nullopt;
    auto bits = parseInteger(flags);
    if (!bits || (*bits & creatureFlags) != creatureFlags) return std::nullopt;
    if (!parseInteger(parts[5])) return std::nullopt;
    return CreatureUnit{parts[5], parts[3]};
}

void encounterStart(const LogArgs& args, LogFile& file, BuildFacts& facts) {
    if (args.count < 5 || !parseInteger(args[0])) return;
    EncounterFacts& encounter = entry(facts.encounters, args[0]);
    if (auto map = parseInteger(args[4])) encounter.map = *map;
    ++encounter.starts;
    file.encounter = std::string(args[0]);
}

void advanced(std::string_view event, const LogArgs& args, size_t size, const std::array<LogUnit, 2>& units,
              LogFile& file, BuildFacts& facts) {
    learnAdvanced(event, args, size, file);
    std::array<std::optional<CreatureUnit>, 2> creatures;
    auto described = describedUnit(args, size, units, file, [&](size_t i) {
        creatures[i] = creature(units[i].id, units[i].flags);
        return creatures[i].has_value();
    });
    if (!described) return;
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, described->level);
    std::string_view key(digits, static_cast<size_t>(written.ptr - digits));
    int64_t& highest = entry(entry(facts.creatures, creatures[described->unit]->id).levels, key);
    if (described->maximum > highest) highest = described->maximum;
}

void readLine(std::string_view line, LogFile& file, BuildFacts& facts) {
    size_t gap = line.find("  ");
    if (gap == std::string_view::npos) return;
    const std::vector<std::string> fields = logFields(line.substr(gap + 2));
    const std::vector<std::string_view> views(fields.begin(), fields.end());
    LogArgs args{std::span<const std::string_view>(views).subspan(1), views.size() - 1};
    readFields(views[0], args, file, facts);
}

Status readLogFile(const std::string& path, LogFile& file, BuildFacts& facts, size_t bufferSize) {
    // Positions within the buffer are kept in 32 bits.
    bufferSize = std::clamp<size_t>(bufferSize, 1, size_t{1} << 31);
    // Not blocking: a pipe given the name of a log must not hold the pass.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return pathError("open", path, errno);
    }
    Descriptor closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return pathError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (file.offset < 0 || st.st_size < file.offset) {
        // Replaced by a shorter file: it is a new log.
        file = LogFile{};
    }

    // The scanner may look a little past the end of the buffer's last line.
    auto buffer = std::make_unique<char[]>(bufferSize + scan::padding);
    Reader r{fd, path, buffer.get(), bufferSize, 0, file.offset, nullptr, {}};
    for (;;) {
        size_t start = 0;
        while (start < r.end) {
            // One pass over each line: the search for the time stamp's end
            // and the scan of the fields also find the line feed, and only
            // what they did not look at is searched for it.
            const char* line = r.buffer + start;
            const size_t avail = r.end - start;
            size_t feed;
            const size_t gap = scan::activeScanner.gap(line, avail, &feed);
            if (gap != std::string_view::npos) {
                r.line.start(line + gap + 2, avail - gap - 2);
                if (!readScanned(r.line, *r.memo, file, facts)) break;
                feed = gap + 2 + r.line.feed;
            } else if (feed == std::string_view::npos) {
                break;
            }
            file.offset += static_cast<int64_t>(feed + 1);
            start += feed + 1;
        }
        if (start > 0) {
            std::memmove(r.buffer, r.buffer + start, r.end - start);
            r.end -= start;
        }
        if (r.end == r.capacity) {
            bool complete = false;
            if (auto read = readLongLine(r, file, facts, &complete); !read) return read;
            if (!complete) return {};
            continue;
        }
        ssize_t n = readAt(fd, r.buffer + r.end, std::min(r.capacity - r.end, readSize), r.pos);
        if (n < 0) return pathError("read", path, errno);
        // A last piece without line feed waits for the next pass.
        if (n == 0) return {};
        r.end += static_cast<size_t>(n);
        r.pos += n;
    }
}

}  // namespace vellik
