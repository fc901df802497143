// A large file read in two parts on two threads (see lua_parser.h).
#include <cstring>
#include <system_error>
#include <thread>

#include "frame/memory.h"
#include "records/lua_parser.h"

namespace vellik::luaparse {

namespace {

// The tables open at a line's first byte after its indentation, as the game
// indents (one tab a table); false if at is not such a byte.
bool depthAt(const std::string& s, uint32_t at, uint32_t& depth) {
    if (at == 0 || at >= s.size()) return false;
    uint32_t k = at;
    while (k > 0 && s[k - 1] == '\t') --k;
    if (k == 0 || s[k - 1] != '\n' || k == at) return false;
    depth = at - k;
    return true;
}

// Whether the line ending at the line feed lf ends with a comma, perhaps
// followed by the game's "-- [n]" comment.
bool endsWithComma(const std::string& s, size_t lf) {
    size_t j = lf;
    if (j > 0 && s[j - 1] == '\r') --j;
    if (j > 0 && s[j - 1] == ',') return true;
    for (size_t k = j; k >= 4 && j - k < 24 && s[k - 1] != '\n'; --k) {
        if (s[k - 1] == '-' && s[k - 2] == '-' && s[k - 3] == ' ' && s[k - 4] == ',') return true;
    }
    return false;
}

// Where the second part begins: in a stretch of lines past the middle, the
// first of those with the least indentation that start a field after a
// field, so that it begins near the middle and its table runs on far.
bool chooseSplit(const std::string& s, LuaSplit how, uint32_t& at, uint32_t& depth) {
    if (how.mode == LuaSplit::none) return false;
    if (how.mode == LuaSplit::at) {
        at = how.offset;
        return depthAt(s, at, depth);
    }
    if (s.size() < largeBuffer / 4 || std::thread::hardware_concurrency() < 2) return false;
    const size_t stretch = std::min<size_t>(s.size() / 8, largeBuffer * 2);
    const size_t last = s.size() / 2 + stretch;
    uint32_t best = 0;
    for (size_t lf = s.size() / 2; lf < last;) {
        const auto* found = static_cast<const char*>(std::memchr(s.data() + lf, '\n', last - lf));
        if (found == nullptr) break;
        lf = static_cast<size_t>(found - s.data());
        size_t first = lf + 1;
        while (first < s.size() && s[first] == '\t') ++first;
        const auto tabs = static_cast<uint32_t>(first - lf - 1);
        const char c = first < s.size() ? s[first] : '\n';
        if (tabs >= 1 && (best == 0 || tabs < best) && c != '}' && c != '\n' && c != '\r' && c != '-' &&
            endsWithComma(s, lf)) {
            best = tabs;
            at = static_cast<uint32_t>(first);
            if (tabs == 1) break;
        }
        lf = first;
    }
    depth = best;
    return best != 0;
}

// Where a second part's entry points: its texts where they will be once
// joined (from `at` on), its tables in the arena from `arena` on.
void relocate(LuaEntry& e, uint32_t at, uint32_t arena) {
    if (e.keyKind == LuaKey::integer || e.keyKind == LuaKey::text || e.keyKind == LuaKey::escapedText) e.keyAt += at;
    switch (e.kind) {
        case LuaKind::number:
        case LuaKind::text:
        case LuaKind::escapedText: e.at += at; break;
        case LuaKind::array:
        case LuaKind::object: e.at += arena; break;
        default: break;
    }
}

void readSecondPart(Split& split, char* src, uint32_t end) {
    Parser part(split.vars);
    part.lex.src = src;
    part.lex.end = end;
    part.lex.pos = split.at;
    part.lex.copies = split.copies.get();
    part.texts = split.copies.get();
    part.second = true;
    part.outer = split.depth - 1;
    part.abandoned = &split.abandoned;
    if (!part.runTable()) return;
    // Its entries are made to point where they will be once joined, here,
    // beside the first part, rather than at the join.
    for (uint32_t i = 0; i < split.vars.count; ++i) relocate(split.vars.entry(i), split.at, split.arena);
    for (Pending& field : part.pending) relocate(field.entry, split.at, split.arena);
    for (uint32_t& table : split.vars.tableAt) table += split.arena;
    split.pending = std::move(part.pending);
    split.table = part.open.back();
    split.copied = part.lex.kept;
    split.closedAt = part.closedAt;
    split.closedLine = part.closedLine;
    split.read = true;
}

// Joins the second part to the table the parser is reading: its arena
// after the parser's, its texts where it found them, its fields after the
// parser's, numbered on; the parser goes on at the closing bracket.
void join(Parser& p, Split& split) {
    SavedVariables& vars = p.vars;
    const uint32_t at = split.at;
    const uint32_t lines = p.tok.line - 1;
    // The second part's chunks go in from split.arena on.
    vars.chunks.resize(split.arena >> SavedVariables::chunkBits);
    for (auto& chunk : split.vars.chunks) vars.chunks.push_back(std::move(chunk));
    vars.count = split.arena + split.vars.count;
    vars.tableAt.insert(vars.tableAt.end(), split.vars.tableAt.begin(), split.vars.tableAt.end());
    vars.tableBytes.insert(vars.tableBytes.end(), split.vars.tableBytes.begin(), split.vars.tableBytes.end());

    // The texts go where the second part read them; the first part's room
    // between its own texts and them is handed back.
    std::memcpy(p.lex.src + at, split.copies.get(), split.copied);
    if (at > p.lex.kept) releasePages(p.lex.src + p.lex.kept, at - p.lex.kept);
    p.lex.kept = at + split.copied;

    TableBuilder& table = p.open.back();
    const uint32_t positions = table.next - 1;
    const auto seq = static_cast<uint32_t>(p.pending.size() - table.base);
    uint64_t keyBytes = split.table.keyBytes;
    for (Pending field : split.pending) {
        field.line += lines;
        field.seq += seq;
        if (field.entry.keyKind == LuaKey::position) {
            if (field.entry.kind != LuaKind::nil) {
                keyBytes += decimalDigits(field.entry.keyAt + positions) - decimalDigits(field.entry.keyAt);
            }
            field.entry.keyAt += positions;
        }
        p.pending.push_back(field);
    }
    table.next += split.table.next - 1;
    table.positional = table.positional && split.table.positional;
    table.onlyInts = table.onlyInts && split.table.onlyInts;
    table.stored += split.table.stored;
    if (split.table.lastStored != 0) table.lastStored = split.table.lastStored + positions;
    table.valueBytes += split.table.valueBytes;
    table.keyBytes += keyBytes;

    p.lex.pos = split.closedAt;
    p.lex.line = split.closedLine + lines;
}

}  // namespace

std::unique_ptr<Split> startSplit(Parser& parser, LuaSplit how) {
    uint32_t at = 0, depth = 0;
    if (!chooseSplit(parser.vars.source, how, at, depth)) return nullptr;
    auto split = std::make_unique<Split>();
    split->at = at;
    split->depth = depth;
    // A stored field takes two bytes at least ("1,"), so the part before at
    // fills fewer chunks than this.
    const uint64_t entries = at / 2 + 2;
    split->arena = static_cast<uint32_t>(((entries >> SavedVariables::chunkBits) + 1) << SavedVariables::chunkBits);
    const uint32_t room = parser.lex.end - at + Lexer::copySlack;
    split->copies = std::make_unique_for_overwrite<char[]>(room);
    preferLargePages(split->copies.get(), room);
    try {
        split->thread = std::thread(readSecondPart, std::ref(*split), parser.lex.src, parser.lex.end);
    } catch (const std::system_error&) {
        return nullptr;
    }
    parser.lex.limit = at;
    return split;
}

bool reachSplit(Parser& p, bool atField) {
    Split& split = *p.split;
    // From here on the parser reads by itself, whatever becomes of the second part.
    p.split = nullptr;
    p.lex.limit = UINT32_MAX;
    const bool joinable = atField && p.lex.pos == split.at && p.open.size() == split.depth;
    if (!joinable) split.abandoned.store(true, std::memory_order_relaxed);
    split.thread.join();
    // The first part cannot have filled the arena up to where the second
    // part's entries begin (see startSplit); were it otherwise, reading on
    // alone would still give the right result.
    const bool room = p.vars.chunks.size() <= (split.arena >> SavedVariables::chunkBits);
    if (joinable && split.read && room) join(p, split);
    split.copies.reset();
    split.pending = {};
    split.vars = {};
    return p.advance();
}

void dropSplit(Split& split) {
    split.abandoned.store(true, std::memory_order_relaxed);
    if (split.thread.joinable()) split.thread.join();
}

}  // namespace vellik::luaparse
