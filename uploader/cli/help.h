// The command line's own words: the version, the list of commands and one
// paragraph for each. Nothing here touches the network or the state folder.
#pragma once

#include <optional>
#include <string>

namespace vellik {

// "orvane-vellik 1.7.7" and a line feed.
std::string versionText();

// Whether name is one of the commands the program runs.
bool isCommand(const std::string& name);

// The whole help: what the program is, every command in a paragraph, the
// options, and where the state folder and its log live.
std::string helpText();

// One command's paragraph with the options and the state folder; nothing
// for a name that is not a command.
std::optional<std::string> commandHelp(const std::string& name);

// What an unknown command is told, naming the help command.
std::string unknownCommandText(const std::string& name);

}  // namespace vellik
