// A large file read in two parts on two threads (see lua_parser.h).
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/memory.h"
#include "records/lua_parser.h"

namespace vellik::luaparse {

namespace {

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

// Where the second part begins: at a line past the middle that starts a
// field after a field. Where the game indents (one tab a table), the first
// of the least indented such lines in a stretch after the middle, so that
// it begins in a table that runs on far; the second part reads on to the
// end of the outermost table anyway, so without indentation the first such
// line will do.
bool chooseSplit(const std::string& s, LuaSplit how, uint32_t& at) {
    if (how.mode == LuaSplit::none) return false;
    if (how.mode == LuaSplit::at) {
        at = how.offset;
        return at > 0 && at < s.size();
    }
    if (s.size() < largeBuffer / 4 || std::thread::hardware_concurrency() < 2) return false;
    const size_t stretch = std::min<size_t>(s.size() / 8, largeBuffer * 2);
    const size_t last = s.size() / 2 + stretch;
    size_t best = SIZE_MAX;
    for (size_t lf = s.size() / 2; lf < last;) {
        const auto* found = static_cast<const char*>(std::memchr(s.data() + lf, '\n', last - lf));
        if (found == nullptr) break;
        lf = static_cast<size_t>(found - s.data());
        size_t first = lf + 1;
        while (first < s.size() && s[first] == '\t') ++first;
        const size_t tabs = first - lf - 1;
        const char c = first < s.size() ? s[first] : '\n';
        if (tabs < best && c != '}' && c != '\n' && c != '\r' && c != '-' && endsWithComma(s, lf)) {
            best = tabs;
            at = static_cast<uint32_t>(first);
            if (tabs <= 1) break;
        }
        lf = first;
    }
    return best != SIZE_MAX;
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
    // However it ends, it cuts no more chunks: the rest of its last block goes back.
    struct Rest {
        SavedVariables& vars;
        ~Rest() { vars.releaseBlockRest(); }
    } rest{split.vars};
    Parser part(split.vars);
    part.lex.src = src;
    part.lex.end = end;
    part.lex.pos = split.at;
    part.lex.copies = split.copies.get();
    part.texts = split.copies.get();
    part.second = true;
    part.levels = &split.levels;
    part.globals = &split.globals;
    part.abandoned = &split.abandoned;
    if (!part.runTable() || split.levels.empty()) return;
    // A name after the outermost table: the assignments that follow are read
    // too, to the end of input.
    if (part.tok.kind == 'i') {
        if (!part.runAssignments()) return;
        split.toEnd = true;
    }
    // Its entries are made to point where they will be once joined, here,
    // beside the first part, rather than at the join.
    for (uint32_t i = 0; i < split.vars.count; ++i) relocate(split.vars.entry(i), split.at, split.arena);
    for (Level& level : split.levels) {
        for (Pending& field : level.pending) relocate(field.entry, split.at, split.arena);
    }
    for (Global& g : split.globals) relocate(g.entry, split.at, split.arena);
    for (uint32_t& table : split.vars.tableAt) table += split.arena;
    split.excess = part.excess;
    // Not the text of a token after the last bracket unless it read on: that
    // is the first part's to read.
    split.copied = split.toEnd ? part.lex.kept : split.levels.back().copied;
    split.read = true;
}

// Joins the second part to the tables the parser is reading: its arena
// after the parser's, its texts where it found them, its fields of each
// table after the parser's, numbered on. Each table but the outermost is
// then complete, and closed as the parser would at its bracket; the parser
// goes on at the bracket of the outermost.
bool join(Parser& p, Split& split) {
    SavedVariables& vars = p.vars;
    const uint32_t at = split.at;
    const uint32_t lines = p.tok.line - 1;
    // The second part's chunks go in from split.arena on.
    vars.chunks.resize(split.arena >> SavedVariables::chunkBits);
    for (auto& chunk : split.vars.chunks) vars.chunks.push_back(std::move(chunk));
    // And the blocks they were cut from; new chunks are still cut where the parser's were.
    for (auto& block : split.vars.blocks) vars.blocks.push_back(std::move(block));
    vars.count = split.arena + split.vars.count;
    vars.tableAt.insert(vars.tableAt.end(), split.vars.tableAt.begin(), split.vars.tableAt.end());
    vars.tableBytes.insert(vars.tableBytes.end(), split.vars.tableBytes.begin(), split.vars.tableBytes.end());

    // The texts go where the second part read them; the first part's room
    // between its own texts and them is handed back.
    // (Those of the assignments after the outermost table follow once the
    // first part has read its closing bracket.)
    const uint32_t copied = split.levels.back().copied;
    std::memcpy(p.lex.src + at, split.copies.get(), copied);
    if (at > p.lex.kept) releasePages(p.lex.src + p.lex.kept, at - p.lex.kept);
    p.lex.kept = at + copied;
    if (split.toEnd) {
        p.tail = &split;
        p.tailLines = lines;
    }

    for (size_t i = 0; i < split.levels.size(); ++i) {
        const Level& level = split.levels[i];
        TableBuilder& table = p.open.back();
        const uint32_t positions = table.next - 1;
        const auto seq = static_cast<uint32_t>(p.pending.size() - table.base);
        uint64_t keyBytes = level.table.keyBytes;
        for (Pending field : level.pending) {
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
        table.next += level.table.next - 1;
        table.positional = table.positional && level.table.positional;
        table.onlyInts = table.onlyInts && level.table.onlyInts;
        table.stored += level.table.stored;
        if (level.table.lastStored != 0) table.lastStored = level.table.lastStored + positions;
        table.valueBytes += level.table.valueBytes;
        table.keyBytes += keyBytes;
        if (i + 1 == split.levels.size()) break;
        LuaEntry v;
        uint64_t bytes = 0;
        if (!p.closeTable(v, bytes)) return false;
        p.store(v, bytes);
    }
    p.lex.pos = split.levels.back().closedAt;
    p.lex.line = split.levels.back().closedLine + lines;
    return true;
}

}  // namespace

std::unique_ptr<Split> startSplit(Parser& parser, LuaSplit how) {
    uint32_t at = 0;
    if (!chooseSplit(parser.vars.source, how, at)) return nullptr;
    auto split = std::make_unique<Split>();
    split->at = at;
    split->vars.largeArena = parser.vars.largeArena;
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
    const bool here = atField && p.lex.pos == split.at;
    if (!here) split.abandoned.store(true, std::memory_order_relaxed);
    split.thread.join();
    // The second part closed as many tables as are open here, and nested no
    // deeper than one thread would have allowed. The first part cannot have
    // filled the arena up to where the second part's entries begin (see
    // startSplit); were it otherwise, reading on alone would still give the
    // right result.
    const auto depth = static_cast<int64_t>(p.open.size());
    const bool joinable = here && split.read && p.open.size() == split.levels.size() &&
                          (split.excess == INT64_MIN || depth + split.excess < static_cast<int64_t>(maxDepth)) &&
                          p.vars.chunks.size() <= (split.arena >> SavedVariables::chunkBits);
    if (joinable && !join(p, split)) return false;
    split.vars = {};
    if (p.tail == nullptr) {
        split.copies.reset();
        split.levels = {};
        split.globals = {};
    }
    return p.advance();
}

void dropSplit(Split& split) {
    split.abandoned.store(true, std::memory_order_relaxed);
    if (split.thread.joinable()) split.thread.join();
}

}  // namespace vellik::luaparse
