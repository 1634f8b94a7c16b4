// The program's calls that an emulator hands on to the kernel as calls of its own. An emulator
// answers most of the program's calls itself (its memory, its thread's registers, its own path),
// but what reaches the outside it must ask the kernel for: the program's writes on descriptor 1,
// its terminal query and the status of descriptor 1 become the emulator's own calls on its
// descriptor 1. They are told by what they carry (the bytes of the greeting or the message, the
// host's request for the terminal's modes, an empty path beside descriptor 1), and only from a
// process that holds the program's file mapped: the emulator, once it has loaded the program.
// The case's fault is injected there, so that the program meets it through the emulator.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "case.h"
#include "injection.h"
#include "program_run.h"

namespace launch_parts {

// Whether the calls the fault meets are of those an emulator hands on.
bool forwards(const Fault& fault);

class ForwardedCalls {
 public:
  ForwardedCalls(const Launch& launch, Outcome& outcome);
  void entered(pid_t pid, const __ptrace_syscall_info& info);
  // Returns true once the emulator spins on the program's behalf: the launch is to end.
  bool exited(pid_t pid, const __ptrace_syscall_info& info);

 private:
  bool is_emulator(pid_t pid);
  std::optional<ForwardedCall> recognised(pid_t pid, const __ptrace_syscall_info& info);
  bool fault_meets(const ForwardedCall& call);
  bool spins(const ForwardedCall& call);

  const Launch& launch_;
  Outcome& outcome_;
  dev_t device_ = 0;  // of the program's file
  ino_t inode_ = 0;
  std::set<pid_t> emulators_;
  std::map<pid_t, std::size_t> entered_;  // by process: the index of its forwarded call in progress
  std::map<pid_t, Injection> injections_;
  int matching_calls_ = 0;
  SpinCount spin_;  // of the forwarded calls
};

}  // namespace launch_parts
