// The forked child's side of a launch: what it is handed before the fork, and its last steps
// before the exec.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "case.h"

namespace launch_parts {

// Everything the forked child needs, prepared before the fork: after it only async-signal-safe
// calls may run.
struct ChildPlan {
  std::array<int, 3> standard_fds{-1, -1, -1};  // a negative descriptor leaves that stream closed
  int terminal = -1;                            // made the controlling terminal of a new session
  bool reopen_terminal = false;                 // descriptor 1 opened again as /dev/tty
  Job job = Job::Foreground;
  int report = -1;      // errno of a failed exec; closes on a successful one
  int job_report = -1;  // the job's stop signal and wait status, in job-control runs
  int attached = -1;    // one byte arrives here once the tracer has attached
  sigset_t blocked{};
  std::vector<int> ignored;
  std::optional<rlim_t> file_size_limit;
  // The descriptor limit the checker was started with, which it raised for itself.
  rlimit descriptor_limit{RLIM_INFINITY, RLIM_INFINITY};
  // The processors the checker was started on, where a helper keeps itself to one of them; null
  // where nothing narrowed them.
  const cpu_set_t* processors = nullptr;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

bool write_all(int fd, const void* data, std::size_t size);
// Standard streams, signals, limits, then the exec; reports a failed exec and exits.
[[noreturn]] void exec_program(const ChildPlan& plan);

}  // namespace launch_parts
