/*
 * Tells each system-call stop as entry or exit, by the kernel's answer or by a per-tracee flag
 * that exec and end events keep in step.
 */
#include "call_stops.h"

#include <cerrno>
#include <system_error>

#include "host_arch.h"

namespace launch_parts {

std::optional<__ptrace_syscall_info> CallStops::at_stop(pid_t pid) {
  __ptrace_syscall_info info{};
  if (!from_registers_) {
    // The buffer's size goes where the address would.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info),  // NOLINT(performance-no-int-to-ptr)
               &info) > 0)
      return info;
    if (errno == ESRCH) return std::nullopt;  // killed meanwhile (the deadline)
    throw std::system_error(errno, std::generic_category(), "PTRACE_GET_SYSCALL_INFO");
  }
  host_arch::CallRegisters regs;
  if (!regs.read(pid)) return std::nullopt;
  bool& inside = inside_[pid];
  // A new tracee's flag starts false: its first stop flips it to true, an entry, the second back
  // to false.
  inside = !inside;
  const auto told = regs.as_call_info(inside);
  if (!told) throw std::system_error(EIO, std::generic_category(), "PTRACE_GET_SYSCALL_INFO");
  return told;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): as ptrace gives them
void CallStops::executed(pid_t pid, pid_t former) {
  // Erased before the set below, since `former` may equal `pid`.
  inside_.erase(former);
  inside_[pid] = true;
}

// A reused pid must start from false again, or its first entry would pass for an exit.
void CallStops::ended(pid_t pid) { inside_.erase(pid); }

}  // namespace launch_parts
