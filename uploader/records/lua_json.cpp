// The uploader's JSON form of a SavedVariables tree and of JSON values.
#include <algorithm>
#include <atomic>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/memory.h"
#include "common/pieces.h"
#include "records/lua.h"
#include "records/lua_lexer.h"

namespace vellik {

namespace {

// The tree is written twice through the same code: once to count its bytes,
// once into a string of exactly that size.
struct CountSink {
    static constexpr bool releases = false;
    size_t n = 0;
    void put(char) { ++n; }
    void put(const char*, size_t k) { n += k; }
    void put(std::string_view s) { n += s.size(); }
};

struct WriteSink {
    static constexpr bool releases = false;
    char* p;
    void put(char c) { *p++ = c; }
    void put(const char* s, size_t k) {
        std::memcpy(p, s, k);
        p += k;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
};

// A writer that gives the tree up as it goes: once a table is written, the
// whole pages of the file that hold only its texts go back to the system
// (a table's texts lie together, in the order of the file), a batch of
// tables at a time. So the text grows as the tree shrinks, rather than both
// being whole at once.
struct ReleaseSink : WriteSink {
    static constexpr bool releases = true;
    const SavedVariables* vars = nullptr;
    // The entries of each arena chunk not yet written: a chunk whose tables
    // are all written goes back too. (Chunks only partly filled never reach
    // zero, and stay.)
    std::atomic<uint32_t>* unwritten = nullptr;
    // Cleared while another thread may still read texts written already.
    const std::atomic<bool>* allowed = nullptr;
    // A batch goes back once it has this many new bytes. Runs shorter than
    // shortSpan wait for their neighbours, up to shortBytes of them; then
    // those of dropSpan or more go, and the rest are left to the tables
    // around them. Spans under tinySpan are left to those at once.
    static constexpr size_t batchBytes = size_t{1} << 20, shortSpan = 64 << 10, shortBytes = size_t{8} << 20,
                            dropSpan = 12 << 10, tinySpan = 2 << 10;
    struct Batch {
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        size_t bytes = 0;
        size_t waiting = 0;
    };
    Batch* batch = nullptr;  // this writer's

    bool mayRelease() const { return allowed == nullptr || allowed->load(std::memory_order_acquire); }

    void written(uint32_t first, uint32_t end) const {
        constexpr uint32_t size = 1u << SavedVariables::chunkBits;
        for (uint32_t at = first; at < end;) {
            const uint32_t chunk = at >> SavedVariables::chunkBits;
            const uint32_t stop = std::min(end, (chunk + 1) * size);
            if (unwritten[chunk].fetch_sub(stop - at, std::memory_order_acq_rel) == stop - at && mayRelease()) {
                releasePages(vars->chunks[chunk].get(), size * sizeof(LuaEntry));
            }
            at = stop;
        }
    }

    // A table's texts are all copied: they go back with others, since each
    // call stops the other core to clear its view of the memory (thousands
    // of calls, one per table, cost more than the copying on a virtual
    // machine). A batch's spans that lie side by side in the file (its texts
    // are packed together as it is read) go in one call.
    void copied(uint32_t lo, uint32_t hi) const {
        if (hi - lo < tinySpan) return;  // left to the table around it
        batch->spans.emplace_back(lo, hi);
        batch->bytes += hi - lo;
        if (batch->bytes >= batch->waiting + batchBytes) releaseBatch(false);
    }

    void releaseBatch(bool all = true) const {
        if (!mayRelease()) return;
        auto& spans = batch->spans;
        std::sort(spans.begin(), spans.end());
        size_t kept = 0, keptBytes = 0;
        for (size_t i = 0; i < spans.size();) {
            uint32_t lo = spans[i].first, hi = spans[i].second;
            for (++i; i < spans.size() && spans[i].first <= hi; ++i) hi = std::max(hi, spans[i].second);
            if (!all && hi - lo < shortSpan) {
                spans[kept++] = {lo, hi};
                keptBytes += hi - lo;
            } else {
                releasePages(vars->source.data() + lo, hi - lo);
            }
        }
        spans.resize(kept);
        batch->bytes = keptBytes;
        batch->waiting = keptBytes;
        if (keptBytes > shortBytes) {
            // Too much waits: the longer spans go now; the shortest are left
            // to the tables around them, which give them back when written.
            for (const auto& [lo, hi] : spans) {
                if (hi - lo >= dropSpan) releasePages(vars->source.data() + lo, hi - lo);
            }
            spans.clear();
            batch->bytes = batch->waiting = 0;
        }
    }
};

// A writer into pieces of a megabyte, handed on as each fills.
struct PieceSink {
    static constexpr bool releases = false;
    Pieces* pieces;
    char* start;
    char* p;
    char* end;

    explicit PieceSink(Pieces& to) : pieces(&to), start(to.first()), p(start), end(start + Pieces::pieceBytes) {}
    void put(char c) {
        if (p == end) [[unlikely]] next();
        *p++ = c;
    }
    void put(const char* s, size_t k) {
        while (k > static_cast<size_t>(end - p)) [[unlikely]] {
            const size_t n = static_cast<size_t>(end - p);
            std::memcpy(p, s, n);
            p += n;
            s += n;
            k -= n;
            next();
        }
        std::memcpy(p, s, k);
        p += k;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    // Hands the piece written so far over and goes on in an empty one.
    void next() {
        pieces->hand(start, static_cast<size_t>(p - start));
        start = pieces->next();
        p = start;
        end = start + Pieces::pieceBytes;
    }
    size_t finish() {
        pieces->hand(start, static_cast<size_t>(p - start));
        return pieces->finish();
    }
};

struct StringSink {
    std::string& s;
    void put(char c) { s.push_back(c); }
    void put(const char* d, size_t k) { s.append(d, k); }
    void put(std::string_view d) { s.append(d); }
};

// Bytes copied as they are; 0xE2 may start U+2028 or U+2029 and is looked at.
constexpr std::array<bool, 256> plainBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c >= 0x20 && c != '"' && c != '\\' && c != 0xE2;
    return t;
}();

#if defined(__SSE2__)
// Which of sixteen bytes are not plain: below 0x20, a double quote, a
// backslash or 0xE2.
inline unsigned notPlain(const unsigned char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2)))));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, marks)));
}
#endif

// Plain stretches go sixteen bytes at a time (long item links and names
// beyond ASCII are the bulk of a save's strings); each byte that is not
// plain is then looked at alone.
template <class Sink>
void escapedString(Sink& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t run = 0;
    out.put('"');
    for (size_t i = 0; i < n;) {
#if defined(__SSE2__)
        if (i + 16 <= n) {
            const unsigned mask = notPlain(b + i);
            if (mask == 0) {
                i += 16;
                continue;
            }
            i += static_cast<size_t>(std::countr_zero(mask));
        }
#endif
        unsigned char c = b[i];
        if (plainBytes[c]) {
            ++i;
            continue;
        }
        if (c == 0xE2) {
            if (i + 2 < n && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
                out.put(s.data() + run, i - run);
                out.put("\\u202", 5);
                out.put(b[i + 2] == 0xA8 ? '8' : '9');
                i += 3;
                run = i;
            } else {
                ++i;
            }
            continue;
        }
        out.put(s.data() + run, i - run);
        switch (c) {
            case '"': out.put("\\\"", 2); break;
            case '\\': out.put("\\\\", 2); break;
            case '\b': out.put("\\b", 2); break;
            case '\f': out.put("\\f", 2); break;
            case '\n': out.put("\\n", 2); break;
            case '\r': out.put("\\r", 2); break;
            case '\t': out.put("\\t", 2); break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.put(u, 6);
            }
        }
        ++i;
        run = i;
    }
    out.put(s.data() + run, n - run);
    out.put('"');
}

template <class Sink>
void plainString(Sink& out, std::string_view s) {
    out.put('"');
    out.put(s);
    out.put('"');
}

template <class Sink>
void writeKey(const SavedVariables& vars, const LuaEntry& e, Sink& out) {
    switch (e.keyKind) {
        case LuaKey::position: {
            char buf[16];
            auto end = std::to_chars(buf, buf + sizeof buf, e.keyAt).ptr;
            out.put('"');
            out.put(buf, end - buf);
            out.put('"');
            break;
        }
        case LuaKey::integer:
        case LuaKey::text: plainString(out, std::string_view(vars.source.data() + e.keyAt, e.keySize)); break;
        case LuaKey::escapedText: escapedString(out, std::string_view(vars.source.data() + e.keyAt, e.keySize)); break;
        case LuaKey::extra: escapedString(out, std::string_view(vars.extra.data() + e.keyAt, e.keySize)); break;
    }
}

struct Frame {
    uint32_t first, next, end;
    bool array;
    uint32_t lo = UINT32_MAX, hi = 0;  // the texts of the file written within, for a ReleaseSink
};

// Where in the file an entry's own texts lie, noted in its table's frame.
inline void noteTexts(Frame& f, const LuaEntry& e) {
    if (e.keyKind == LuaKey::integer || e.keyKind == LuaKey::text || e.keyKind == LuaKey::escapedText) {
        f.lo = std::min(f.lo, e.keyAt);
        f.hi = std::max(f.hi, e.keyAt + e.keySize);
    }
    if (e.kind == LuaKind::number || e.kind == LuaKind::text || e.kind == LuaKind::escapedText) {
        f.lo = std::min(f.lo, e.at);
        f.hi = std::max(f.hi, e.at + e.size);
    }
}

// Writes a scalar, or opens a table: its first bracket now, its entries
// later from the stack.
template <class Sink>
void openValue(const SavedVariables& vars, const LuaEntry& e, Sink& out, std::vector<Frame>& stack) {
    switch (e.kind) {
        case LuaKind::nil: out.put("null", 4); break;
        case LuaKind::false_: out.put("false", 5); break;
        case LuaKind::true_: out.put("true", 4); break;
        case LuaKind::number: out.put(vars.source.data() + e.at, e.size); break;
        case LuaKind::text: plainString(out, std::string_view(vars.source.data() + e.at, e.size)); break;
        case LuaKind::escapedText: escapedString(out, std::string_view(vars.source.data() + e.at, e.size)); break;
        case LuaKind::json: out.put(vars.extra.data() + e.at, e.size); break;
        case LuaKind::array:
        case LuaKind::object: {
            bool array = e.kind == LuaKind::array;
            out.put(array ? '[' : '{');
            if (e.size == 0) {
                out.put(array ? ']' : '}');
            } else {
                stack.push_back(Frame{e.at, e.at, e.at + e.size, array});
            }
            break;
        }
    }
}

// Writes the entries of the frames above floor on the stack, and closes them.
// hole, if given, is an entry that the writer does not write: it calls
// skip, which writes from there to the end of that table elsewhere.
template <class Sink, class Skip>
void writeFrames(const SavedVariables& vars, Sink& out, std::vector<Frame>& stack, size_t floor, uint32_t hole,
                 Skip&& skip) {
    while (stack.size() > floor) {
        Frame& f = stack.back();
        if (f.next == hole) [[unlikely]] {
            skip();
            f.next = f.end;
        }
        if (f.next == f.end) {
            out.put(f.array ? ']' : '}');
            if constexpr (Sink::releases) {
                const uint32_t lo = f.lo, hi = f.hi;
                out.written(f.first, f.end);
                stack.pop_back();
                if (lo < hi) out.copied(lo, hi);
                if (!stack.empty()) {
                    stack.back().lo = std::min(stack.back().lo, lo);
                    stack.back().hi = std::max(stack.back().hi, hi);
                }
            } else {
                stack.pop_back();
            }
            continue;
        }
        if (f.next != f.first) out.put(',');
        const LuaEntry& e = vars.entry(f.next++);
        if constexpr (Sink::releases) noteTexts(f, e);
        if (!f.array) {
            writeKey(vars, e, out);
            out.put(':');
        }
        const size_t depth = stack.size();
        openValue(vars, e, out, stack);
        // A table's span starts at its key: so siblings' spans meet.
        if constexpr (Sink::releases) {
            if (stack.size() > depth && e.keyKind != LuaKey::position && e.keyKind != LuaKey::extra) {
                stack.back().lo = e.keyAt;
                stack.back().hi = e.keyAt + e.keySize;
            }
        }
    }
}

constexpr uint32_t noHole = UINT32_MAX;

template <class Sink>
void writeValue(const SavedVariables& vars, const LuaEntry& e, Sink& out, std::vector<Frame>& stack) {
    const size_t floor = stack.size();
    openValue(vars, e, out, stack);
    writeFrames(vars, out, stack, floor, noHole, [] {});
}

template <class Sink, class Skip>
void writeTree(const SavedVariables& vars, Sink& out, uint32_t hole, Skip&& skip) {
    std::vector<Frame> stack;
    out.put('{');
    for (size_t g = 0; g < vars.globals.size(); ++g) {
        if (g != 0) out.put(',');
        writeKey(vars, vars.globals[g], out);
        out.put(':');
        openValue(vars, vars.globals[g], out, stack);
        writeFrames(vars, out, stack, 0, hole, skip);
    }
    out.put('}');
}

// The text of a large tree is written by two threads: the second writes
// the last entries of a big table (from `from` on) straight into their
// place, which it finds by measuring what comes before them; the first
// writes the rest and leaves that stretch to it.
struct Stretch {
    std::vector<uint32_t> path;      // the global, then the entry at each level, down to the table
    const LuaEntry* table = nullptr;  // that table
    uint32_t from = 0;               // the first entry (arena index) of the stretch
};

// A big table: down from the largest global through the child tables with
// the most entries, to the first table with many. Any choice gives the
// same text; this one gives the threads a fair share on saves as the game
// writes them.
bool chooseStretch(const SavedVariables& vars, Stretch& stretch) {
    if (vars.globals.empty()) return false;
    size_t g = 0;
    for (size_t i = 1; i < vars.globals.size(); ++i) {
        if (vars.globalBytes[i] > vars.globalBytes[g]) g = i;
    }
    stretch.path.push_back(static_cast<uint32_t>(g));
    const LuaEntry* table = &vars.globals[g];
    for (int depth = 0; depth < 16; ++depth) {
        if (table->kind != LuaKind::array && table->kind != LuaKind::object) return false;
        if (table->size >= 16) {
            stretch.table = table;
            stretch.from = table->at + table->size / 2;
            return true;
        }
        const LuaEntry* widest = nullptr;
        uint32_t index = 0;
        for (uint32_t i = 0; i < table->size; ++i) {
            const LuaEntry& child = vars.entry(table->at + i);
            const bool isTable = child.kind == LuaKind::array || child.kind == LuaKind::object;
            if (isTable && (widest == nullptr || child.size > widest->size)) widest = &child, index = i;
        }
        if (widest == nullptr) return false;
        stretch.path.push_back(index);
        table = widest;
    }
    return false;
}

// JSON lengths without writing: scalars from their texts, tables from what
// the reader measured.
size_t keyBytes(const SavedVariables& vars, const LuaEntry& e) {
    CountSink count;
    writeKey(vars, e, count);
    return count.n;
}

size_t valueBytes(const SavedVariables& vars, const LuaEntry& e) {
    if ((e.kind == LuaKind::array || e.kind == LuaKind::object) && e.size != 0) {
        auto at = std::lower_bound(vars.tableAt.begin(), vars.tableAt.end(), e.at);
        if (at != vars.tableAt.end() && *at == e.at) return vars.tableBytes[at - vars.tableAt.begin()];
    }
    CountSink count;
    std::vector<Frame> stack;
    writeValue(vars, e, count, stack);
    return count.n;
}

// The offset of the stretch's first byte (its comma) in the text.
size_t measureBefore(const SavedVariables& vars, const Stretch& stretch) {
    size_t n = 1;  // '{'
    const uint32_t g = stretch.path[0];
    for (uint32_t i = 0; i < g; ++i) n += keyBytes(vars, vars.globals[i]) + 1 + vars.globalBytes[i] + 1;
    n += keyBytes(vars, vars.globals[g]) + 1;
    const LuaEntry* table = &vars.globals[g];
    for (size_t level = 1;; ++level) {
        const bool array = table->kind == LuaKind::array;
        n += 1;  // the bracket
        const uint32_t stop = level < stretch.path.size() ? table->at + stretch.path[level] : stretch.from;
        for (uint32_t i = table->at; i < stop; ++i) {
            const LuaEntry& e = vars.entry(i);
            if (i != table->at) n += 1;
            if (!array) n += keyBytes(vars, e) + 1;
            n += valueBytes(vars, e);
        }
        if (level == stretch.path.size()) return n;
        const LuaEntry& e = vars.entry(stop);
        if (stop != table->at) n += 1;
        if (!array) n += keyBytes(vars, e) + 1;
        table = &e;
    }
}

// Writes the stretch's entries, each after its comma.
template <class Sink>
void writeStretch(const SavedVariables& vars, const Stretch& stretch, Sink& out) {
    const LuaEntry* table = stretch.table;
    std::vector<Frame> stack;
    for (uint32_t i = stretch.from; i < table->at + table->size; ++i) {
        const LuaEntry& e = vars.entry(i);
        out.put(',');
        if (table->kind != LuaKind::array) {
            writeKey(vars, e, out);
            out.put(':');
        }
        writeValue(vars, e, out, stack);
    }
}

// A string coerced to valid UTF-8: each byte that starts no valid character becomes U+FFFD.
std::string validText(const std::string& s) {
    bool separator = false;
    if (validUTF8(s, separator)) return s;
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        uint32_t cp;
        size_t n = utf8Char(p, e, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

Status writeJson(const Json& v, std::string& s) {
    StringSink out{s};
    switch (v.type()) {
        case Json::value_t::null: out.put("null", 4); break;
        case Json::value_t::boolean: v.get<bool>() ? out.put("true", 4) : out.put("false", 5); break;
        case Json::value_t::number_integer: {
            char buf[24];
            out.put(buf, std::to_chars(buf, buf + sizeof buf, v.get<int64_t>()).ptr - buf);
            break;
        }
        case Json::value_t::number_unsigned: {
            char buf[24];
            out.put(buf, std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>()).ptr - buf);
            break;
        }
        case Json::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) return makeError("unsupported value: " + std::string(std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
            out.put(v.dump());
            break;
        }
        case Json::value_t::string: escapedString(out, validText(v.get_ref<const std::string&>())); break;
        case Json::value_t::array: {
            out.put('[');
            bool first = true;
            for (const Json& item : v) {
                if (!first) out.put(',');
                first = false;
                if (auto st = writeJson(item, s); !st) return st;
            }
            out.put(']');
            break;
        }
        case Json::value_t::object: {
            out.put('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out.put(',');
                first = false;
                escapedString(out, validText(key));
                out.put(':');
                if (auto st = writeJson(item, s); !st) return st;
            }
            out.put('}');
            break;
        }
        case Json::value_t::binary: return makeError("unsupported value: binary");
        case Json::value_t::discarded: return makeError("unsupported value: discarded");
    }
    return {};
}

}  // namespace

size_t jsonStringSize(std::string_view text) {
    CountSink count;
    escapedString(count, text);
    return count.n;
}

namespace {

// The reader measured every value's JSON length: the text's is known
// before it is written.
Result<uint64_t> textBytes(const SavedVariables& vars) {
    if (vars.globalBytes.size() != vars.globals.size()) return makeError("variables without their JSON lengths");
    uint64_t size = 2 + (vars.globals.empty() ? 0 : vars.globals.size() - 1);
    for (size_t g = 0; g < vars.globals.size(); ++g) size += keyBytes(vars, vars.globals[g]) + 1 + vars.globalBytes[g];
    return size;
}

// release: the tree's pages are given up as it is written (see ReleaseSink).
Result<std::string> encodeTree(const SavedVariables& vars, JsonThreads threads, bool release) {
    // The text is written once, into a string of exactly its size.
    auto bytes = textBytes(vars);
    if (!bytes) return bytes.error();
    const uint64_t size = *bytes;
    Stretch stretch;
    const bool two = threads == JsonThreads::two ||
                     (threads == JsonThreads::automatic && size >= largeBuffer && std::thread::hardware_concurrency() > 1);
    const bool split = two && chooseStretch(vars, stretch);
    std::string text;
    size_t written = 0;
    bool placed = true;  // the stretch began where the first writer stood
    // The second writer measures its way through texts that the first may
    // have written already: those stay until it is done.
    std::atomic<bool> measured{true};
    ReleaseSink::Batch firstBatch, secondBatch;
    auto write = [&](auto out, char* data) {
        std::thread second;
        size_t begin = 0, after = 0;
        if (split) {
            measured.store(false);
            try {
                second = std::thread([&, out] {
                    begin = measureBefore(vars, stretch);
                    measured.store(true, std::memory_order_release);
                    auto mine = out;
                    mine.p = data + begin;
                    if constexpr (decltype(out)::releases) {
                        mine.allowed = nullptr;
                        mine.batch = &secondBatch;
                    }
                    writeStretch(vars, stretch, mine);
                    after = static_cast<size_t>(mine.p - data);
                    if constexpr (decltype(out)::releases) mine.releaseBatch();
                });
            } catch (const std::system_error&) {
                measured.store(true);
            }
        }
        if (!second.joinable()) {
            writeTree(vars, out, noHole, [] {});
        } else {
            writeTree(vars, out, stretch.from, [&] {
                second.join();
                placed = begin == static_cast<size_t>(out.p - data);
                out.p = data + after;
            });
            if (second.joinable()) second.join();
        }
        if constexpr (decltype(out)::releases) out.releaseBatch();
        written = static_cast<size_t>(out.p - data);
    };
    // No zero fill: the pages are touched once, by the writing. (libstdc++ 12
    // may hand the operation more room than asked for, so size is the size.)
    text.resize_and_overwrite(size, [&](char* data, size_t) {
        preferLargePages(data, size);
        if (release) {
            const size_t chunks = vars.chunks.size();
            auto unwritten = std::make_unique<std::atomic<uint32_t>[]>(chunks);
            for (size_t c = 0; c < chunks; ++c) unwritten[c].store(vars.chunks[c] ? 1u << SavedVariables::chunkBits : 0);
            ReleaseSink out{{data}};
            out.vars = &vars;
            out.unwritten = unwritten.get();
            out.batch = &firstBatch;
            out.allowed = &measured;
            write(out, data);
        } else {
            write(WriteSink{data}, data);
        }
        return size;
    });
    if (!placed) {
        // A fault of the measuring: asked for two writers, or with the tree
        // given up, say so; otherwise write the text again on one thread.
        if (threads == JsonThreads::two || release) return makeError("JSON text written in the wrong place");
        return encodeTree(vars, JsonThreads::one, false);
    }
    if (written != size) return makeError("JSON text of unexpected length");
    return text;
}

}  // namespace

Result<std::string> encodeJSON(const SavedVariables& vars, JsonThreads threads) {
    return encodeTree(vars, threads, false);
}

Result<std::string> encodeJSON(SavedVariables&& vars, JsonThreads threads) {
    const SavedVariables given = std::move(vars);
    return encodeTree(given, threads, true);
}

Status streamJSON(SavedVariables&& vars, const std::function<void(std::string_view)>& take) {
    const SavedVariables given = std::move(vars);
    auto size = textBytes(given);
    if (!size) return size.error();
    // One writer: a second one would have to keep its stretch until the
    // first reached it, and with the taker that is three threads on two
    // cores; measured, it was slower.
    Pieces pieces(take);
    PieceSink out(pieces);
    writeTree(given, out, noHole, [] {});
    if (out.finish() != *size) return makeError("JSON text of unexpected length");
    return {};
}

Result<std::string> encodeJSON(const Json& value) {
    std::string text;
    if (auto st = writeJson(value, text); !st) return st.error();
    return text;
}

}  // namespace vellik
