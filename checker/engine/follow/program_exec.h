// Which exec of a launch is the program's: the exec of a process whose image is the program's
// file (or its very bytes, copied elsewhere), told apart from the launcher's own execs and from
// the kernel's binfmt_misc handler run in the program's place. What else ran is kept to say,
// when the program never ran, what did.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binfmt.h"
#include "case.h"

namespace launch_parts {

class ProgramExec {
 public:
  ProgramExec();
  // At the entry of an exec call of a launcher's process: whether it names the program's file,
  // told while the directory or descriptor its path is relative to is still there.
  void entering(pid_t pid, const __ptrace_syscall_info& info);
  void entering_itself(pid_t pid) { execs_program_[pid] = true; }  // the launch's first process, with no launcher
  // After an exec by `caller`, now `pid`: whether it executed the program.
  bool executed(pid_t pid, pid_t caller);
  // When no process executed the program: why, as the outcome's sentence. Where the checker could
  // not read what a process executed, the machine hid it: the case is not judged (machine.h).
  void never_executed(const Launch& launch, Outcome& outcome);

 private:
  bool is_program_file(const std::string& path) const;
  bool is_program(pid_t pid);

  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_ = 0;
  std::string bytes_;                    // read once a copy of the same size must be compared
  std::vector<std::string> others_;      // what else was executed on the way
  std::string unreadable_;               // a process's image that /proc would not show the checker
  std::map<pid_t, bool> execs_program_;  // by the thread in an exec call: whether it names the program
  std::optional<BinfmtHandler> binfmt_;  // the kernel's handler that ran the program's path
};

}  // namespace launch_parts
