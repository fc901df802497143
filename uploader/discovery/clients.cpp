/*
 * Reads the client contract from the site's JSON, checks it, and publishes it as a shared
 * immutable list that other code reads through knownClients. fetchClients downloads the contract
 * and parseClients decodes it with case-blind keys, rejecting an empty or malformed contract.
 * readClients stores a good result as clients.json and, when the fetch fails, falls back to that
 * copy through the same parser. Publication swaps a shared pointer under a mutex, so a reader
 * keeps its snapshot while a newer list replaces it.
 */
#include "discovery/clients.h"

#include <limits>
#include <mutex>
#include <optional>

#include "common/files.h"
#include "common/json.h"
#include "site/network.h"

namespace vellik {

namespace {

// The most of a contract that is read; a longer one is cut and fails to parse.
constexpr size_t contractLimit = 1 << 20;

// The contract in use. Never destroyed: the watch thread of a service that
// is ending may still read it while the process's statics are torn down.
struct Known {
    // Guards only the pointer swap; the vectors themselves are const once made.
    std::mutex mu;
    // Starts as an empty list, so knownClients never hands out a null pointer before a contract is
    // read.
    ClientList list = std::make_shared<const std::vector<GameClient>>();
};
Known& known() {
    static Known* const shared = new Known;
    return *shared;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Folds only ASCII letters: "Clients" matches "clients", while every other byte must be equal.
bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

Error decodeError(const std::string& where, const char* what) {
    return makeError("cannot decode " + where + ": " + what);
}

// A JSON null leaves the field as it was, as for any decoder into records.
Status decodeText(const Json& value, const std::string& where, std::string& out) {
    if (value.is_null()) return {};
    if (!value.is_string()) return decodeError(where, "not a text");
    out = value.get<std::string>();
    return {};
}

Status decodeTexts(const Json& value, const std::string& where, std::vector<std::string>& out) {
    if (value.is_null()) return {};
    if (!value.is_array()) return decodeError(where, "not a list");
    std::vector<std::string> items;
    for (size_t i = 0; i < value.size(); ++i) {
        std::string item;
        // The first bad item stops decoding and leaves out unchanged; its path names the index, as
        // in "clients[2].builds[1]".
        if (auto decoded = decodeText(value[i], where + "[" + std::to_string(i) + "]", item); !decoded) return decoded;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

Status decodeIntegers(const Json& value, const std::string& where, std::vector<std::int64_t>& out) {
    if (value.is_null()) return {};
    if (!value.is_array()) return decodeError(where, "not a list");
    std::vector<std::int64_t> items;
    for (size_t i = 0; i < value.size(); ++i) {
        const Json& item = value[i];
        std::string at = where + "[" + std::to_string(i) + "]";
        // A null item becomes 0, which malformed later rejects because every interface must be at
        // least 1.
        if (item.is_null()) {
            items.push_back(0);
        } else if (item.is_number_integer() && !item.is_number_unsigned()) {
            items.push_back(item.get<std::int64_t>());
        } else if (item.is_number_unsigned()) {
            // Unsigned JSON numbers are kept out of the signed branch above so they are
            // range-checked here; anything above int64_t's maximum, such as 9223372036854775808,
            // is refused rather than wrapped.
            auto n = item.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return decodeError(at, "integer out of range");
            }
            items.push_back(static_cast<std::int64_t>(n));
        } else {
            return decodeError(at, "not an integer");
        }
    }
    out = std::move(items);
    return {};
}

Status decodeClient(const Json& value, const std::string& where, GameClient& out) {
    if (value.is_null()) return {};
    if (!value.is_object()) return decodeError(where, "not an object");
    // A key given twice is decoded twice, the later value overwriting the earlier one unless it is
    // null.
    for (const auto& [key, field] : value.items()) {
        Status decoded;
        if (sameKey(key, "product")) decoded = decodeText(field, where + ".product", out.product);
        else if (sameKey(key, "flavor")) decoded = decodeText(field, where + ".flavor", out.flavor);
        else if (sameKey(key, "builds")) decoded = decodeTexts(field, where + ".builds", out.builds);
        else if (sameKey(key, "interfaces")) decoded = decodeIntegers(field, where + ".interfaces", out.interfaces);
        if (!decoded) return decoded;
    }
    return {};
}

Result<std::vector<GameClient>> decodeContract(std::string_view data) {
    auto doc = parseJSON(data);
    if (!doc) return doc.error();
    std::vector<GameClient> clients;
    // A document that is only null decodes to no clients, which parseClients then rejects.
    if (doc->is_null()) return clients;
    if (!doc->is_object()) return decodeError("the contract", "not an object");
    for (const auto& [key, field] : doc->items()) {
        // Every key spelled like "clients" in any letter case is taken, and the last one replaces
        // what earlier ones gave.
        if (!sameKey(key, "clients")) continue;
        if (field.is_null()) continue;
        if (!field.is_array()) return decodeError("clients", "not a list");
        std::vector<GameClient> list;
        for (size_t i = 0; i < field.size(); ++i) {
            GameClient client;
            if (auto decoded = decodeClient(field[i], "clients[" + std::to_string(i) + "]", client); !decoded) {
                return decoded.error();
            }
            list.push_back(std::move(client));
        }
        clients = std::move(list);
    }
    return clients;
}

// Example: product "wow_classic", flavor "_classic_", builds {"1.15."} and interfaces {11507}
// pass; an empty list or an interface of 0 makes the client malformed.
bool malformed(const GameClient& client) {
    if (!isClientProduct(client.product) || !isClientFolder(client.flavor)) return true;
    if (client.builds.empty() || client.interfaces.empty()) return true;
    for (const auto& build : client.builds) {
        if (!isBuildPrefix(build)) return true;
    }
    for (auto number : client.interfaces) {
        if (number < 1) return true;
    }
    return false;
}

}  // namespace

std::string GameClient::interfaceLine() const {
    // Interfaces {110200, 110205} give "110200, 110205"; no interfaces give the empty text.
    std::string line;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        if (i > 0) line += ", ";
        line += std::to_string(interfaces[i]);
    }
    return line;
}

bool GameClient::reads(std::string_view version) const {
    for (const auto& build : builds) {
        // A shorter version yields a shorter slice and cannot match; the final dot of a prefix
        // keeps "11.2." from matching "11.20.1".
        if (version.substr(0, build.size()) == build) return true;
    }
    return false;
}

bool isClientFolder(std::string_view name) {
    // An underscore, groups of [a-z0-9] joined by single underscores, an underscore.
    if (name.size() < 3 || name.front() != '_' || name.back() != '_') return false;
    // A length of 3 or more makes inner non-empty, so its front and back can be read; "___" fails
    // on the next check.
    std::string_view inner = name.substr(1, name.size() - 2);
    if (inner.front() == '_' || inner.back() == '_') return false;
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '_') {
            // The look-ahead stays in range because inner does not end in '_'; "_a__b_" fails
            // here.
            if (inner[i + 1] == '_') return false;
        } else if (!isLowerAlnum(c)) {
            return false;
        }
    }
    return true;
}

bool isClientProduct(std::string_view code) {
    // A code shorter than three characters gives a shorter slice and fails; "wow" alone passes
    // with nothing after it.
    if (code.substr(0, 3) != "wow") return false;
    for (char c : code.substr(3)) {
        if (!isLowerAlnum(c) && c != '_') return false;
    }
    return true;
}

bool isBuildPrefix(std::string_view prefix) {
    // Digits, a dot, digits, a dot.
    size_t i = 0;
    // "11.2." passes with i ending at 5, its size; "11.2" fails for lack of the second dot and
    // "11.2.7" because text follows it.
    for (int part = 0; part < 2; ++part) {
        size_t start = i;
        while (i < prefix.size() && isDigit(prefix[i])) ++i;
        if (i == start || i >= prefix.size() || prefix[i] != '.') return false;
        ++i;
    }
    return i == prefix.size();
}

Result<std::vector<GameClient>> parseClients(std::string_view data) {
    auto clients = decodeContract(data);
    if (!clients) return clients.error();
    // An empty contract is an error, so readClients never publishes a blank document as the
    // current list.
    if (clients->empty()) return makeError("the contract lists no client");
    for (const auto& client : *clients) {
        if (malformed(client)) return makeError("the contract's client " + quote(client.product) + " is malformed");
    }
    return clients;
}

std::string encodeClients(const std::vector<GameClient>& clients) {
    Json list = Json::array();
    for (const auto& client : clients) {
        Json entry = Json::object();
        entry["product"] = client.product;
        entry["flavor"] = client.flavor;
        entry["builds"] = client.builds;
        entry["interfaces"] = client.interfaces;
        list.push_back(std::move(entry));
    }
    Json doc = Json::object();
    doc["clients"] = std::move(list);
    return wireJSON(doc);
}

Result<std::vector<GameClient>> fetchClients(const std::string& endpoint) {
    auto base = siteBase(endpoint);
    if (!base) return base.error();
    auto response = get(*base + "/api/contrib/clients");
    if (!response) return response.error();
    if (response->status != 200) return statusError(response->status);
    // The body is closed before its read result is checked, so it is closed on both paths; a body
    // over the limit is cut and then fails to parse.
    auto body = response->body.readAll(contractLimit);
    response->body.close();
    if (!body) return body.error();
    return parseClients(*body);
}

void readClients(const State& state, const std::string& endpoint) {
    auto clients = fetchClients(endpoint);
    if (clients) {
        // A failed write is only logged; the freshly fetched list is still published.
        if (auto kept = state.write("clients.json", encodeClients(*clients)); !kept) {
            state.log("clients result=not kept: " + pathless(kept.error()).message);
        }
    } else {
        // The kept copy goes through parseClients, so it must pass the same checks as a fetched
        // contract.
        auto copy = readRecovered<std::vector<GameClient>>(state, "clients.json", smallStateFile, parseClients);
        if (!copy) {
            state.log("clients result=failed: " + clients.error().message);
            // Neither source worked, so the current list stays as it was.
            return;
        }
        state.log("clients result=kept copy: " + clients.error().message);
        clients = std::move(*copy);
    }
    replaceKnownClients(std::move(*clients));
}

ClientList knownClients() {
    Known& k = known();
    std::lock_guard lock(k.mu);
    // Returns a copy of the pointer, so the caller's list stays valid after a later replace.
    return k.list;
}

void replaceKnownClients(std::vector<GameClient> clients) {
    // The list is built outside the lock, so the locked section is only the pointer swap.
    auto published = std::make_shared<const std::vector<GameClient>>(std::move(clients));
    Known& k = known();
    std::lock_guard lock(k.mu);
    k.list = std::move(published);
}

}  // namespace vellik
