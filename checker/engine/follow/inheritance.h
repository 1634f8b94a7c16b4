// What the program inherits at its exec, held against what the case handed the launch: its
// signals' dispositions and masks, its descriptor 1 (the very open file the case made, at its
// offset, with its flags) and, on a terminal, the terminal's modes and the program's place in
// its job control. What a launcher changed on the way is its fault.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "follow.h"
#include "proc_text.h"

namespace launch_parts {

class Inheritance {
 public:
  Inheritance(const Follow& how, pid_t root) : follow_(how), launch_(how.launch), root_(root) {}
  // At the launch's first exec (the launcher's, or the program's): what the case handed on.
  void launch_executed(pid_t pid);
  // At the program's exec, into the outcome: what the launcher changed, as a sentence (empty when
  // nothing), and where it placed the program that changes how it can end (the first process of
  // a PID namespace, under a seccomp filter).
  void program_executed(pid_t pid, Outcome& outcome) const;
  // At any exec of the launch's up to the program's: the limits it runs under below those the case
  // handed the launch, in the outcome, the last exec's standing.
  void note_limits(pid_t pid, Outcome& outcome) const;
  // At an emulator's end: whether the descriptor 1 it ran the program with was the case's.
  void emulator_ending(pid_t pid);
  const std::string& emulator_fault() const { return emulator_fault_; }

 private:
  bool holds_case_output(pid_t pid) const;
  std::string standard_output_fault(pid_t pid) const;
  std::string terminal_fault(pid_t pid) const;

  const Follow& follow_;
  const Launch& launch_;
  pid_t root_;
  std::optional<SignalMasks> handed_signals_;  // as the case handed them to the launch
  std::string emulator_fault_;                 // what an emulator's descriptor 1 showed at its end, if not the case's
};

}  // namespace launch_parts
