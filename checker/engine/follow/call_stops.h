// Each system-call stop of the tracees, told as the call it is: by PTRACE_GET_SYSCALL_INFO
// (Linux 5.3), or where the kernel lacks that request (gVisor's) by the registers, each tracee's
// stops being a call's entry and its exit in turn.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <map>
#include <optional>

namespace launch_parts {

class CallStops {
 public:
  // `from_registers`: the kernel lacks the request. Otherwise every stop is the kernel's account.
  explicit CallStops(bool from_registers) : from_registers_(from_registers) {}
  // At a system-call stop: the call, or nothing when the tracee is gone meanwhile. Throws where
  // neither the kernel nor this host's registers tell it.
  std::optional<__ptrace_syscall_info> at_stop(pid_t pid);
  // At an exec's event: `pid` (once `former`, a thread that is gone now) stops next at the exec's exit.
  void executed(pid_t pid, pid_t former);
  void ended(pid_t pid);

 private:
  bool from_registers_;
  std::map<pid_t, bool> inside_;  // by the registers: the tracees whose last stop was a call's entry
};

}  // namespace launch_parts
