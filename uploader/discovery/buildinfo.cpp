// ".build.info": the launcher's table of installed builds. Records are lines,
// cells are separated by "|" and may be quoted as in RFC 4180.
#include <optional>

#include "discovery/installation.h"
#include "common/files.h"

namespace vellik {

namespace {

constexpr const char* errUnreadable = "The selected folder has no readable Battle.net installation metadata (.build.info).";
constexpr const char* errHeader = "Battle.net installation metadata could not be read.";
constexpr const char* errColumns = "Battle.net installation metadata is missing product, active or version information.";
constexpr const char* errIncomplete =
    "Battle.net installation metadata is incomplete. Finish or repair the game installation in Battle.net.";

constexpr char separator = '|';

enum class Read { record, end, malformed };

struct Table {
    std::string_view text;
    size_t pos = 0;
    size_t cells = 0;  // of the header; every later record must match

    // The next line with its line feed, a carriage return before the line
    // feed dropped; at the end of the text, the rest without a final carriage return.
    std::optional<std::string> line() {
        if (pos >= text.size()) return std::nullopt;
        size_t feed = text.find('\n', pos);
        std::string out;
        if (feed == std::string_view::npos) {
            out = std::string(text.substr(pos));
            pos = text.size();
            if (!out.empty() && out.back() == '\r') out.pop_back();
        } else {
            out = std::string(text.substr(pos, feed + 1 - pos));
            pos = feed + 1;
            if (out.size() >= 2 && out[out.size() - 2] == '\r') out.erase(out.size() - 2, 1);
        }
        return out;
    }

    static size_t feedLength(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

    // record = cell { "|" cell } line-end
    // cell = plain | '"' { any but '"' | '""' } '"'
    Read record(std::vector<std::string>& out) {
        out.clear();
        std::optional<std::string> current;
        for (;;) {
            current = line();
            if (!current) return Read::end;
            if (current->size() == feedLength(*current)) continue;  // blank line
            break;
        }
        std::string_view rest = *current;
        for (;;) {
            if (rest.empty() || rest.front() != '"') {
                size_t cut = rest.find(separator);
                std::string_view cell = cut == std::string_view::npos ? rest.substr(0, rest.size() - feedLength(rest))
                                                                      : rest.substr(0, cut);
                if (cell.find('"') != std::string_view::npos) return Read::malformed;
                out.emplace_back(cell);
                if (cut == std::string_view::npos) break;
                rest.remove_prefix(cut + 1);
                continue;
            }
            // A quoted cell may run over several lines.
            rest.remove_prefix(1);
            std::string cell;
            bool more = true;
            while (more) {
                size_t quote = rest.find('"');
                if (quote != std::string_view::npos) {
                    cell.append(rest.substr(0, quote));
                    rest.remove_prefix(quote + 1);
                    if (!rest.empty() && rest.front() == '"') {
                        cell += '"';
                        rest.remove_prefix(1);
                    } else if (!rest.empty() && rest.front() == separator) {
                        rest.remove_prefix(1);
                        out.push_back(std::move(cell));
                        more = false;
                    } else if (rest.size() == feedLength(rest)) {
                        out.push_back(std::move(cell));
                        return finish(out);
                    } else {
                        return Read::malformed;
                    }
                } else if (!rest.empty()) {
                    cell.append(rest);
                    current = line();
                    if (!current) return Read::malformed;  // the file ends inside quotes
                    rest = *current;
                } else {
                    return Read::malformed;
                }
            }
        }
        return finish(out);
    }

    Read finish(const std::vector<std::string>& record) {
        if (cells == 0) cells = record.size();
        else if (record.size() != cells) return Read::malformed;
        return Read::record;
    }
};

// A header cell's name: without a leading byte-order mark, up to the first "!".
std::string columnName(std::string cell) {
    if (cell.starts_with("\xEF\xBB\xBF")) cell.erase(0, 3);
    return cell.substr(0, cell.find('!'));
}

std::optional<size_t> column(const std::vector<std::string>& names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

}  // namespace

Result<std::map<std::string, std::string>> parseBuildInfo(std::string_view text) {
    Table table{text};
    std::vector<std::string> record;
    if (table.record(record) != Read::record) return makeError(errHeader);
    std::vector<std::string> names;
    for (auto& cell : record) names.push_back(columnName(cell));
    auto product = column(names, "Product");
    auto active = column(names, "Active");
    auto version = column(names, "Version");
    if (!product || !active || !version) return makeError(errColumns);

    std::map<std::string, std::string> builds;
    for (;;) {
        Read got = table.record(record);
        if (got == Read::end) return builds;
        if (got == Read::malformed) return makeError(errIncomplete);
        if (record[*active] == "1") builds[record[*product]] = record[*version];
    }
}

Result<std::map<std::string, std::string>> activeBuilds(const std::string& path) {
    // A few lines a product and region; the launcher's own file.
    constexpr size_t maxBuildInfo = size_t{1} << 20;
    auto text = readFile(path, maxBuildInfo);
    if (!text) {
        // Opened but not read (a folder in its place): the header is unreadable.
        if (text.error().op == "open") return makeError(errUnreadable);
        return makeError(errHeader);
    }
    return parseBuildInfo(*text);
}

}  // namespace vellik
