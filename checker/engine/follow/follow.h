// Following a launch with ptrace, from its exec to the program's end.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "case.h"

namespace launch_parts {

// Traces the launch from its exec on: under a launcher, its whole process tree until one
// process executes the program, and that process from its exec to its end. Returns when the
// launch's first process has ended; whatever else of the tree is left is untraced by then.
// cppcheck 2.17 and later take the references for members left unset; an aggregate's
// initializer is what binds them, and it cannot leave one out.
struct Follow {
  // cppcheck-suppress uninitMemberVarNoCtor
  const Launch& launch;
  int reference_fd = -1;  // the descriptor the case made for the program's standard output, or -1
  // cppcheck-suppress uninitMemberVarNoCtor
  Outcome& outcome;
  const std::atomic<bool>* past_deadline = nullptr;  // set before the deadline's kills go out
  int status_flags = -1;  // of the case's output as the case made it (O_NONBLOCK, O_APPEND, access), or -1
  std::optional<termios> terminal_modes;  // as the case set them, when the output is its terminal
};
int follow(pid_t root, const Follow& how);  // the root's wait status

// A word of a tracee's memory; throws std::system_error when it cannot be read.
long peek(pid_t pid, std::uint64_t address);
// A string of the tracee's, such as an exec's path, up to its terminating zero or 4096 bytes.
std::string read_string(pid_t pid, std::uint64_t address);

}  // namespace launch_parts
