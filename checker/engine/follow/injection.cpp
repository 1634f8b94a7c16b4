/*
 * Edits a traced call's registers at entry and repairs them at exit, keeping the originals in
 * between.
 */
#include "injection.h"

namespace launch_parts {

bool Injection::begin(pid_t pid, const Fault& fault) {
  host_arch::CallRegisters regs;
  if (!regs.read(pid)) return false;
  before_ = regs;
  switch (fault.action) {
    case Fault::Action::Fail:
      // Negated, as the kernel returns errors: a value of 5 answers -5.
      answer_ = -fault.value;
      regs.skip_call();
      break;
    case Fault::Action::Answer:
      answer_ = fault.value;
      regs.skip_call();
      break;
    // The call still runs, so answer_ stays empty and the kernel's result stands.
    case Fault::Action::Truncate: regs.set_argument(2, static_cast<std::uint64_t>(fault.value)); break;
    case Fault::Action::QueryOnly: regs.set_argument(0, 0); break;
  }
  regs.write(pid);
  return true;
}

std::optional<long> Injection::finish(pid_t pid) {
  // Copied before the reset, and returned even when the registers cannot be read.
  const std::optional<long> answer = answer_;
  host_arch::CallRegisters regs;
  if (before_ && regs.read(pid)) {
    regs.keep_arguments(*before_);
    if (answer) regs.set_result(*answer);
    regs.write(pid);
  }
  answer_.reset();
  before_.reset();
  return answer;
}

}  // namespace launch_parts
