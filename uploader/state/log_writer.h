// Which process writes the log's lines, and the rounds in which a line is
// written once.
#pragma once

#include <string_view>

namespace vellik {

// Names the process in every log line it writes from now on
// ("<local time> by=<writer> <message>"): "service", or a command's name, so
// that the lines of a command and of the service sharing one log can be told
// apart. Called once at start, before any other thread runs.
void markLogWriter(std::string_view writer);

// Starts a new round of log lines on the calling thread: from now on a line
// this thread already wrote in the round is not written again. A command is
// one round; the service starts one after each wake-up and each job, so the
// same news is told once per wake-up. Threads that never call it (account
// links, the local API) write every line.
void beginLogRound();

}  // namespace vellik
