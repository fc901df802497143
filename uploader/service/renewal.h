// The service's own program file: a package upgrade replaces it, a removal
// takes it away. The work task looks at it at every wake-up (the
// quarter-hour tick among them) and follows: onto the new program, or out.
#pragma once

namespace vellik {

struct Daemon;

// Notes the program file as the service starts.
void noteProgram(Daemon& d);

// A replaced program file: the service restarts onto it (through the
// service manager under the agent, by executing it otherwise) and returns
// only when that failed. A removed one: the service logs it and ends with
// status 0. An unchanged one: nothing.
void followProgram(Daemon& d);

}  // namespace vellik
