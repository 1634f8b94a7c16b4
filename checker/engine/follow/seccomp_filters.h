#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <optional>
#include <vector>

#include "case.h"

namespace launch_parts {

// The seccomp filters a stopped tracee runs under, as the kernel hands them to a tracer that may
// read them (CAP_SYS_ADMIN, PTRACE_SECCOMP_GET_FILTER), run on a call as the kernel runs them: so
// that an error the program got can be told to be a filter's answer, not the kernel's.
class SeccompFilters {
 public:
  // Nothing where the kernel does not hand them over (no such request, no privilege) or where the
  // tracee runs under none.
  static std::optional<SeccompFilters> of(pid_t pid);
  // The error number the filters answer the x86-64 call with, where the action that wins among
  // them is SECCOMP_RET_ERRNO; nothing where it is another, or a filter holds an instruction the
  // kernel's seccomp does not run.
  std::optional<int> answer(const SystemCall& call) const;
  explicit SeccompFilters(std::vector<std::vector<sock_filter>> programs) : programs_(std::move(programs)) {}

 private:
  std::vector<std::vector<sock_filter>> programs_;
};

}  // namespace launch_parts
