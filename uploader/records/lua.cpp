#include "records/lua.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "common/memory.h"
#include "records/lua_lexer.h"
#include "records/lua_parser.h"

namespace vellik {

uint32_t SavedVariables::grow(uint32_t n) {
    const uint32_t first = count;
    const uint32_t chunkSize = 1u << chunkBits;
    while (static_cast<uint64_t>(chunks.size()) * chunkSize < static_cast<uint64_t>(count) + n) {
        chunks.push_back(newChunk());
    }
    count += n;
    return first;
}

void SavedVariables::releaseBlockRest() {
    if (cut.left > 0) releasePages(cut.next, cut.left);
    cut.next = nullptr;
    cut.left = 0;
}

ArenaChunk SavedVariables::newChunk() {
    constexpr size_t chunkBytes = sizeof(LuaEntry) << chunkBits;
    static_assert(std::is_aggregate_v<LuaEntry> && std::is_trivially_destructible_v<LuaEntry>,
                  "entries come to life in mapped memory, and end with it");
    if (largeArena) {
        if (cut.left < chunkBytes) {
            if (auto block = PageBlock::map(largePage)) {
                cut.next = block.data();
                cut.left = block.size();
                blocks.push_back(std::move(block));
            }
        }
        if (cut.left >= chunkBytes) {
            // Every entry is written before it is read.
            auto* chunk = reinterpret_cast<LuaEntry*>(cut.next);
            cut.next += chunkBytes;
            cut.left -= chunkBytes;
            return ArenaChunk(chunk, ChunkFree{false});
        }
    }
    return ArenaChunk(new LuaEntry[1u << chunkBits], ChunkFree{true});
}

namespace luaparse {

size_t decimalDigits(uint64_t v) {
    size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

// The JSON length of a key as the writer writes it.
uint64_t keyJsonSize(const char* src, const LuaEntry& e) {
    switch (e.keyKind) {
        case LuaKey::position: return decimalDigits(e.keyAt) + 2;
        case LuaKey::escapedText: return jsonStringSize(std::string_view(src + e.keyAt, e.keySize));
        default: return e.keySize + 2;
    }
}

namespace {

bool isWord(const char* src, const Token& tok, std::string_view word) {
    return tok.kind == 'i' && tok.size == word.size() && std::memcmp(src + tok.at, word.data(), word.size()) == 0;
}

// The key's text: a slice of the source, or a position written in decimal into buf.
std::string_view keyView(const char* src, const LuaEntry& e, char (&buf)[24]) {
    if (e.keyKind == LuaKey::position) {
        auto end = std::to_chars(buf, buf + sizeof buf, e.keyAt).ptr;
        return std::string_view(buf, end - buf);
    }
    return std::string_view(src + e.keyAt, e.keySize);
}

int64_t integerKey(const char* src, const LuaEntry& e) {
    if (e.keyKind == LuaKey::position) return e.keyAt;
    int64_t value = 0;
    std::from_chars(src + e.keyAt, src + e.keyAt + e.keySize, value);
    return value;
}

// Keys are short and mostly differ early: a loop beats a library call. Real
// saves also have long keys that share a long start ("Name - Realm"), which
// go eight bytes at a time.
[[gnu::always_inline]] inline int compareBytes(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little) {
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            }
            return x < y ? -1 : 1;
        }
    }
    for (; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// A position against any key: the position is written in decimal first.
[[gnu::noinline]] int comparePosition(const char* src, const LuaEntry& x, const LuaEntry& y) {
    char ba[24], bb[24];
    return compareBytes(keyView(src, x, ba), keyView(src, y, bb));
}

bool keyLess(const char* src, const Pending& a, const Pending& b) {
    const LuaEntry &x = a.entry, &y = b.entry;
    // Most keys of a sorted table are texts: no decimal to write first.
    const int c = x.keyKind != LuaKey::position && y.keyKind != LuaKey::position
                      ? compareBytes(std::string_view(src + x.keyAt, x.keySize), std::string_view(src + y.keyAt, y.keySize))
                      : comparePosition(src, x, y);
    return c != 0 ? c < 0 : a.seq < b.seq;
}

// A key's first eight bytes as a big-endian number, zeros after a shorter
// key: two keys whose numbers differ are in the order of their numbers, so
// most comparisons of a sort are one comparison of integers.
uint64_t keyPrefix(std::string_view key) {
    uint64_t prefix = 0;
    if (key.size() >= 8) {
        std::memcpy(&prefix, key.data(), 8);
        return std::endian::native == std::endian::little ? __builtin_bswap64(prefix) : prefix;
    }
    if (key.empty()) return 0;
    for (char c : key) prefix = prefix << 8 | static_cast<unsigned char>(c);
    return prefix << (8 * (8 - key.size()));
}

std::string describe(const char* src, const Token& t) {
    if (t.kind == 0) return "end of file";
    if (t.kind == 's') return "string";
    if (t.kind != 'i' && t.kind != 'n') return quote(std::string(1, t.kind));
    return quote(std::string(src + t.at, t.size));
}

}  // namespace

bool Parser::unexpected(const Token& t) {
    return fail(makeError("line " + std::to_string(t.line) + ": unexpected " + describe(texts, t)));
}

// Duplicate keys are found when a table is complete (its keys are sorted
// then anyway). A key repeated in a table that is still open was met before
// whatever failed now, so the earliest such repetition is the file's error.
bool Parser::fail(Error error) {
    for (size_t i = 0; i < open.size(); ++i) {
        if (open[i].positional) continue;
        size_t to = i + 1 < open.size() ? open[i + 1].base : pending.size();
        if (auto duplicate = firstDuplicate(open[i].base, to)) {
            failure = std::move(*duplicate);
            return false;
        }
    }
    failure = std::move(error);
    return false;
}

std::optional<Error> Parser::firstDuplicate(size_t from, size_t to) const {
    std::vector<Pending> keys(pending.begin() + from, pending.begin() + to);
    const char* src = texts;
    std::sort(keys.begin(), keys.end(), [src](const Pending& a, const Pending& b) { return keyLess(src, a, b); });
    const Pending* first = nullptr;
    for (size_t i = 1; i < keys.size(); ++i) {
        char ba[24], bb[24];
        if (keyView(src, keys[i - 1].entry, ba) != keyView(src, keys[i].entry, bb)) continue;
        // Within a run of equal keys, the second in file order is where reading stopped.
        if (i >= 2 && keyView(src, keys[i - 2].entry, ba) == keyView(src, keys[i].entry, bb)) continue;
        if (first == nullptr || keys[i].seq < first->seq) first = &keys[i];
    }
    if (first == nullptr) return std::nullopt;
    char buf[24];
    return makeError("line " + std::to_string(first->line) + ": duplicate key " +
                     quote(std::string(keyView(src, first->entry, buf))));
}

// file = { name "=" value }
bool Parser::run() {
    if (vars.source.size() > maxSavedVariables) return fail(makeError(tooLargeSave));
    std::unordered_set<std::string_view> names;
    if (!advance()) return false;
    while (tok.kind != 0) {
        if (tok.kind != 'i' || !names.insert(std::string_view(texts + tok.at, tok.size)).second) {
            return unexpected(tok);
        }
        const Token name = tok;
        if (!punctuation('=') || !advance()) return false;
        LuaEntry v;
        uint64_t bytes = 0;
        if (!value(v, bytes)) return false;
        if (v.kind != LuaKind::nil) {
            v.keyKind = LuaKey::text;
            v.keyAt = name.at;
            v.keySize = name.size;
            vars.globals.push_back(v);
            vars.globalBytes.push_back(bytes);
        }
        if (tail != nullptr && !joinAssignments(names)) return false;
    }
    const char* src = texts;
    std::vector<uint32_t> order(vars.globals.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto name = [&](uint32_t i) { return std::string_view(src + vars.globals[i].keyAt, vars.globals[i].keySize); };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return name(a) < name(b); });
    std::vector<LuaEntry> globals;
    std::vector<uint64_t> bytes;
    for (uint32_t i : order) {
        globals.push_back(vars.globals[i]);
        bytes.push_back(vars.globalBytes[i]);
    }
    vars.globals = std::move(globals);
    vars.globalBytes = std::move(bytes);
    return true;
}

// The second part's assignments after the outermost table, up to the end
// of input. Whether a name was used before is for the first part to tell.
bool Parser::runAssignments() {
    topLevel = true;
    open.clear();
    pending.clear();
    while (tok.kind != 0) {
        if (tok.kind != 'i') return unexpected(tok);
        const Token name = tok;
        if (!punctuation('=') || !advance()) return false;
        Global g;
        if (!value(g.entry, g.bytes)) return false;
        g.entry.keyKind = LuaKey::text;
        g.entry.keyAt = name.at;
        g.entry.keySize = name.size;
        g.line = name.line;
        globals->push_back(g);
    }
    return true;
}

// The first part, done with the table the second part ended in, takes on
// the assignments that the second part read after it, in their order, and
// is at the end of input.
bool Parser::joinAssignments(std::unordered_set<std::string_view>& names) {
    Split& split = *tail;
    tail = nullptr;
    // Their texts go after those of the tables, where the second part's
    // entries point; nothing is read from the file after this.
    const uint32_t from = split.levels.back().copied;
    std::memcpy(lex.src + split.at + from, split.copies.get() + from, split.copied - from);
    lex.kept = split.at + split.copied;
    for (const Global& g : split.globals) {
        Token name;
        name.kind = 'i';
        name.at = g.entry.keyAt;
        name.size = g.entry.keySize;
        name.line = g.line + tailLines;
        if (!names.insert(std::string_view(texts + name.at, name.size)).second) return unexpected(name);
        if (g.entry.kind == LuaKind::nil) continue;
        vars.globals.push_back(g.entry);
        vars.globalBytes.push_back(g.bytes);
    }
    split.copies.reset();
    lex.pos = lex.end;
    return advance();
}

// The second part of a file: the fields of the table it begins in, and of
// the tables around it, up to the bracket that closes the outermost.
bool Parser::runTable() {
    open.push_back(TableBuilder{});
    LuaEntry unused;
    uint64_t bytes = 0;
    return advance() && value(unused, bytes, true);
}

// value = "true" | "false" | "nil" | number | string | table
// table = "{" [ field { ("," | ";") field } [ "," | ";" ] ] "}"
// field = "[" key "]" "=" value | name "=" value | value
//
// Tables are read with an explicit stack (open, pending) rather than by
// recursion, so that no input can exhaust the thread's stack.
bool Parser::value(LuaEntry& out, uint64_t& outBytes, bool inTable) {
    enum class Step { value, field, stored, close };
    Step step = inTable ? Step::field : Step::value;
    LuaEntry v;
    uint64_t bytes = 0;  // the JSON length of v
    for (;;) {
        switch (step) {
            case Step::value: {
                const Token t = tok;
                if (!advance()) return false;
                if (t.kind == '{') {
                    if (open.size() >= maxDepth) {
                        return fail(makeError("line " + std::to_string(t.line) + ": tables nested too deeply"));
                    }
                    if (second && !topLevel) {
                        // Nesting beyond the tables begun before: whether it is too deep
                        // is known once it is known how many those are.
                        excess = std::max(excess, static_cast<int64_t>(open.size()) - 1 -
                                                      static_cast<int64_t>(levels->size()));
                    }
                    open.push_back(TableBuilder{pending.size()});
                    step = Step::field;
                } else {
                    if (!scalar(t, v, bytes)) return false;
                    step = Step::stored;
                }
                break;
            }
            case Step::field: {
                if (tok.kind == '}') {
                    step = Step::close;
                    break;
                }
                if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) {
                    return fail(makeError("abandoned"));
                }
                TableBuilder& table = open.back();
                Pending p;
                p.line = tok.line;
                p.seq = static_cast<uint32_t>(pending.size() - table.base);
                if (!fieldKey(table, p.entry)) return false;
                if (p.entry.keyKind != LuaKey::position) table.positional = false;
                pending.push_back(p);
                step = Step::value;
                break;
            }
            case Step::stored: {
                if (open.empty()) {
                    out = v;
                    outBytes = bytes;
                    return true;
                }
                store(v, bytes);
                if (tok.kind == ',' || tok.kind == ';') {
                    if (!advanceToField()) return false;
                    step = Step::field;
                } else {
                    step = Step::close;
                }
                break;
            }
            case Step::close: {
                if (tok.kind != '}') return unexpected(tok);
                if (second && !topLevel && open.size() == 1) {
                    // A table begun before the second part: it is finished where it
                    // was begun. The second part reads on in the table around it,
                    // unless this was the outermost.
                    if (!closeLevel() || !advance()) return false;
                    if (tok.kind == ',' || tok.kind == ';') {
                        if (!advanceToField()) return false;
                        step = Step::field;
                    } else if (tok.kind != '}') {
                        return true;
                    }
                    break;
                }
                if (!closeTable(v, bytes) || !advance()) return false;
                step = Step::stored;
                break;
            }
        }
    }
}

// The value just read goes into the field it belongs to.
void Parser::store(const LuaEntry& v, uint64_t bytes) {
    TableBuilder& table = open.back();
    LuaEntry& e = pending.back().entry;
    e.kind = v.kind;
    e.at = v.at;
    e.size = v.size;
    if (v.kind != LuaKind::nil) {
        ++table.stored;
        table.valueBytes += bytes;
        table.keyBytes += keyJsonSize(texts, e) + 1;
        if (e.keyKind == LuaKey::position) {
            table.lastStored = e.keyAt;
        } else if (e.keyKind != LuaKey::integer) {
            table.onlyInts = false;
        }
    }
}

// The innermost table is complete: its value, with its JSON length.
bool Parser::closeTable(LuaEntry& out, uint64_t& bytes) {
    if (!result(open.back(), out, bytes)) return false;
    if (bytes >= SavedVariables::measuredTable) {
        vars.tableAt.push_back(out.at);
        vars.tableBytes.push_back(bytes);
    }
    pending.resize(open.back().base);
    open.pop_back();
    // The bytes read since, behind the texts kept, are never read again: their
    // pages go back now rather than at the end, a megabyte at a time. The
    // texts kept later fill most of them again where texts are most of the
    // file, and filling a page given back costs a fresh page: so only where
    // they were at most half of what was read since. (The second part reads
    // bytes that are not its own; joining it, the texts kept may lie beyond
    // the position.)
    if (const uint32_t from = std::max(lex.kept, released); !second && lex.pos > from && lex.pos - from >= releaseStep) {
        if (lex.pos - from >= (lex.pos - released) / 2) releasePages(lex.src + from, lex.pos - from);
        released = lex.pos;
    }
    return true;
}

// The second part at the bracket of a table begun before it: what it read
// of that table is kept, and it goes on with the table around it, of which
// it knows nothing yet either.
bool Parser::closeLevel() {
    Level level;
    level.pending = std::move(pending);
    level.table = open.back();
    level.closedAt = tok.at;
    level.closedLine = tok.line;
    level.copied = lex.kept;
    levels->push_back(std::move(level));
    pending = {};
    open.back() = TableBuilder{};
    return true;
}

bool Parser::scalar(const Token& t, LuaEntry& out, uint64_t& bytes) {
    out = LuaEntry{};
    switch (t.kind) {
        case 'n':
            out.kind = LuaKind::number;
            bytes = t.size;
            break;
        case 's':
            out.kind = t.escaped ? LuaKind::escapedText : LuaKind::text;
            bytes = t.escaped ? jsonStringSize(std::string_view(texts + t.at, t.size)) : t.size + 2;
            break;
        case 'i':
            if (isWord(texts, t, "true")) {
                out.kind = LuaKind::true_;
                bytes = 4;
            } else if (isWord(texts, t, "false")) {
                out.kind = LuaKind::false_;
                bytes = 5;
            } else if (isWord(texts, t, "nil")) {
                out.kind = LuaKind::nil;
                bytes = 0;
            } else {
                return unexpected(t);
            }
            return true;
        default:
            return unexpected(t);
    }
    out.at = t.at;
    out.size = t.size;
    return true;
}

// The key of a field: bracketed, a name followed by "=", or the next position.
bool Parser::fieldKey(TableBuilder& table, LuaEntry& key) {
    if (tok.kind == '[') return bracketKey(key);
    if (tok.kind == 'i' && !isWord(texts, tok, "true") && !isWord(texts, tok, "false") &&
        !isWord(texts, tok, "nil")) {
        key.keyKind = LuaKey::text;
        key.keyAt = tok.at;
        key.keySize = tok.size;
        return punctuation('=') && advance();
    }
    key.keyKind = LuaKey::position;
    key.keyAt = table.next++;
    key.keySize = 0;
    return true;
}

// "[" key "]" "="
bool Parser::bracketKey(LuaEntry& key) {
    return advance() && keyText(key) && punctuation(']') && punctuation('=') && advance();
}

// key = string | number; an integer is its canonical decimal text
bool Parser::keyText(LuaEntry& key) {
    key.keyAt = tok.at;
    key.keySize = tok.size;
    if (tok.kind == 's') {
        key.keyKind = tok.escaped ? LuaKey::escapedText : LuaKey::text;
        return true;
    }
    if (tok.kind != 'n') return unexpected(tok);
    std::string_view text(texts + tok.at, tok.size);
    // The lexer passes only JSON's numbers: an integer is a sign and digits.
    for (size_t i = text[0] == '-' ? 1 : 0; i < text.size(); ++i) {
        if (!luachars::digit(text[i])) {
            key.keyKind = LuaKey::text;
            return true;
        }
    }
    // Eighteen digits always fit; a longer integer is checked.
    if (text.size() > 18) {
        int64_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size()) {
            return fail(makeError("parsing " + quote(std::string(text)) + ": value out of range"));
        }
    }
    key.keyKind = LuaKey::integer;
    // The number grammar leaves "-0" as the only integer not in canonical form.
    if (text == "-0") {
        key.keyAt += 1;
        key.keySize = 1;
    }
    return true;
}

// A proper sequence (integer keys exactly 1..n) becomes an array, anything
// else an object with its keys in ascending byte order.
bool Parser::result(TableBuilder& table, LuaEntry& out, uint64_t& bytes) {
    Pending* begin = pending.data() + table.base;
    Pending* end = pending.data() + pending.size();
    const char* src = texts;
    out = LuaEntry{};
    out.size = table.stored;
    if (table.stored == 0) {
        out.kind = LuaKind::object;
        bytes = 2;
        return true;
    }
    // Brackets, commas and the values; an object adds its keys below.
    bytes = 2 + (table.stored - 1) + table.valueBytes;

    if (table.positional && table.lastStored == table.stored) {
        // Positions 1..stored hold values; only trailing nils were left out.
        out.kind = LuaKind::array;
        out.at = vars.grow(table.stored);
        uint32_t i = out.at;
        for (Pending* p = begin; p != end; ++p) {
            if (p->entry.kind != LuaKind::nil) vars.entry(i++) = p->entry;
        }
        return true;
    }

    // The fields stay in file order; their places are sorted by key.
    order.clear();
    for (Pending* p = begin; p != end; ++p) {
        char buf[24];
        order.push_back(SortKey{keyPrefix(keyView(src, p->entry, buf)), static_cast<uint32_t>(p - begin)});
    }
    std::sort(order.begin(), order.end(), [src, begin](const SortKey& a, const SortKey& b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : keyLess(src, begin[a.index], begin[b.index]);
    });
    if (!table.positional) {
        for (size_t i = 1; i < order.size(); ++i) {
            if (order[i - 1].prefix != order[i].prefix) continue;
            char ba[24], bb[24];
            if (keyView(src, begin[order[i - 1].index].entry, ba) == keyView(src, begin[order[i].index].entry, bb)) {
                return fail(makeError("duplicate key"));
            }
        }
    }

    bool sequence = table.onlyInts;
    if (sequence) {
        for (Pending* p = begin; p != end && sequence; ++p) {
            if (p->entry.kind == LuaKind::nil) continue;
            int64_t k = integerKey(src, p->entry);
            sequence = k >= 1 && k <= table.stored;
        }
    }
    out.at = vars.grow(table.stored);
    if (sequence) {
        // Distinct keys within 1..stored: each value goes to its own place.
        out.kind = LuaKind::array;
        for (Pending* p = begin; p != end; ++p) {
            if (p->entry.kind != LuaKind::nil) vars.entry(out.at + integerKey(src, p->entry) - 1) = p->entry;
        }
    } else {
        out.kind = LuaKind::object;
        bytes += table.keyBytes;
        uint32_t i = out.at;
        for (const SortKey& k : order) {
            if (begin[k.index].entry.kind != LuaKind::nil) vars.entry(i++) = begin[k.index].entry;
        }
    }
    return true;
}

namespace {

// The file's bytes after the kept texts were read and are no longer
// needed: their pages go back to the system at once, before the JSON text is
// written. Nothing reads them again (the string's terminating NUL lies
// beyond them), and writing them would simply bring zeroed pages back.
void releaseAfter(std::string& source, uint32_t kept) {
    if (source.size() - kept >= largeBuffer / 4) releasePages(source.data() + kept, source.size() - kept);
}

}  // namespace

}  // namespace luaparse

Result<SavedVariables> parseSavedVariables(std::string source, LuaSplit how) {
    SavedVariables vars;
    vars.source = std::move(source);
    // Below this, the rest of a part's last block (up to a large page for each
    // thread, resident once touched) weighs more beside the file than the page
    // faults it saves.
    constexpr size_t largeArenaFile = size_t{32} << 20;
    vars.largeArena = vars.source.size() >= largeArenaFile;
    luaparse::Parser parser(vars);
    std::unique_ptr<luaparse::Split> split;
    if (vars.source.size() <= maxSavedVariables) split = luaparse::startSplit(parser, how);
    parser.split = split.get();
    const bool parsed = parser.run();
    if (parser.split != nullptr) luaparse::dropSplit(*parser.split);
    if (!parsed) return std::move(*parser.failure);
    luaparse::releaseAfter(vars.source, parser.lex.kept);
    vars.releaseBlockRest();
    return vars;
}

Status setVariable(SavedVariables& vars, std::string_view name, const Json& value) {
    bool separator = false;
    if (!validUTF8(name, separator)) return makeError("variable name is not UTF-8");
    auto text = encodeJSON(value);
    if (!text) return text.error();
    if (vars.extra.size() + name.size() + text->size() >= UINT32_MAX) return makeError("variable too large");
    LuaEntry e;
    e.keyKind = LuaKey::extra;
    e.keyAt = static_cast<uint32_t>(vars.extra.size());
    e.keySize = static_cast<uint32_t>(name.size());
    vars.extra.append(name);
    e.kind = LuaKind::json;
    e.at = static_cast<uint32_t>(vars.extra.size());
    e.size = static_cast<uint32_t>(text->size());
    vars.extra.append(*text);

    auto nameOf = [&vars](const LuaEntry& g) {
        const std::string& base = g.keyKind == LuaKey::extra ? vars.extra : vars.source;
        return std::string_view(base.data() + g.keyAt, g.keySize);
    };
    auto at = std::lower_bound(vars.globals.begin(), vars.globals.end(), name,
                               [&](const LuaEntry& g, std::string_view n) { return nameOf(g) < n; });
    const auto index = at - vars.globals.begin();
    if (at != vars.globals.end() && nameOf(*at) == name) {
        *at = e;
        vars.globalBytes[index] = e.size;
    } else {
        vars.globals.insert(at, e);
        vars.globalBytes.insert(vars.globalBytes.begin() + index, e.size);
    }
    return {};
}

}  // namespace vellik
