// The Battle.net launcher's product database: a Protocol Buffers message
// walked on the wire for the few fields that say where the game is installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discovery/clients.h"

namespace vellik {

// The contents of every length-delimited field with that number at the top
// level of message, in order, as views into message. The walk stops at the
// first damaged or unsupported field; what came before it is kept.
std::vector<std::string_view> fields(std::string_view message, std::uint64_t number);

// The install paths that the database lists for products of clients, cleaned,
// in file order (a path may appear more than once).
std::vector<std::string> productInstalls(std::string_view database, const std::vector<GameClient>& clients);

// productInstalls of the file at path for the current contract; a missing or
// unreadable file gives an empty list.
std::vector<std::string> battleNetInstalls(const std::string& path);

}  // namespace vellik
