// A fault applied to one traced system call: changed at its entry as the fault asks (skipped with
// an answer of the case's choosing, or run with a shorter length or a null address), and finished
// at its exit, where the caller is to see the answer chosen and its argument registers as it left
// them. The same for the program's own calls and for an emulator's that carry them.
#pragma once

#include <sys/types.h>

#include <optional>

#include "case.h"
#include "host_arch.h"

namespace launch_parts {

class Injection {
 public:
  // At the call's entry; false when the tracee is gone (killed at the deadline).
  bool begin(pid_t pid, const Fault& fault);
  // At the call's exit: the answer the fault chose, when it chose one.
  std::optional<long> finish(pid_t pid);
  bool pending() const { return before_.has_value(); }

 private:
  std::optional<long> answer_;                      // the result to set at the exit of a skipped call
  std::optional<host_arch::CallRegisters> before_;  // as they were before the injection
};

}  // namespace launch_parts
