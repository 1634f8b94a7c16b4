// The program's own run as its tracer sees it: how it is entered (a null argv[0], a hidden vDSO,
// success_exit as its first instruction), each system call it makes, the fault the case injects
// into one of them, and a spin, told by the same failing call made again and again.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case.h"
#include "host_arch.h"
#include "injection.h"
#include "proc_text.h"
#include "seccomp_filters.h"

namespace launch_parts {

// Identical calls in a row, each failing or answered 0, that are taken for a spin where nothing
// proves it sooner: far more than any sound program repeats one (this one makes each of its calls
// once), far fewer than a C library retrying a write that answers 0 makes before any deadline.
constexpr int kSpinCalls = 1000;
// The first repeats of such a call at which the program's state is compared with the one before:
// a loop that changes nothing at all shows it at the third call, whatever the scheduler does (what
// the kernel writes into the rseq area when the program moves to another processor is left out);
// one that counts or keeps time changes its state every time, and is left to the count.
constexpr int kStateComparisons = 8;

// A spin as the outcome's ending tells it: "spins: the same write call answered 0, again and
// again", whatever proved it.
std::string spin_sentence(const std::string& call, std::int64_t result);
// The proof by count, as the outcome tells it: who made the call kSpinCalls times in a row.
std::string counted_spin_proof(const std::string& maker, const std::string& why_counted);

// Counts the same call made again and again, each failing or answered 0.
class SpinCount {
 public:
  // After each call: whether it is the same as the one before, and its answer. True once
  // kSpinCalls are counted.
  bool proven(bool same_as_before, std::int64_t result);
  int repeats() const { return repeats_; }  // the calls of the current run of them, 0 for none

 private:
  int repeats_ = 0;
};

class ProgramRun {
 public:
  ProgramRun(const Launch& launch, Outcome& outcome) : launch_(launch), outcome_(outcome) {}
  // At the program's exec, before its first instruction: the entry the case asks for.
  void started(pid_t pid);
  void entered(pid_t pid, const __ptrace_syscall_info& info);
  // Returns true once the program spins: the launch is to end, its outcome says so.
  bool exited(pid_t pid, const __ptrace_syscall_info& info);
  // At a SIGTRAP the program stopped with: true when it was one of the watch's breakpoints, now
  // taken away, with the program set to run the instruction it replaced; false for any other trap,
  // which is the program's own to receive.
  bool reached_breakpoint(pid_t pid);

 private:
  void inject_at_entry(pid_t pid, const SystemCall& call);
  void set_breakpoint(pid_t pid, std::uint64_t address, const std::string& function);
  bool spins(pid_t pid, const SystemCall& call);
  void note_rseq(const SystemCall& call);
  void note_filter_answer(const SystemCall& call);

  const Launch& launch_;
  Outcome& outcome_;
  int matching_calls_ = 0;
  Injection injection_;
  SpinCount spin_;
  std::optional<std::string> state_before_;  // the program's state at the last call of the run, if read whole
  bool state_unreadable_ = false;            // a state of the current run could not be read whole
  // The fields of the rseq area the program registered that the kernel rewrites as it moves the
  // program between processors: none before a registration is seen to succeed.
  std::vector<AddressRange> kernel_written_;
  std::optional<SeccompFilters> filters_;  // the launcher's, where the program started under any
  struct Breakpoint {
    std::string function;
    unsigned char replaced = 0;  // the instruction's first byte, where the breakpoint stands
  };
  std::map<std::uint64_t, Breakpoint> breakpoints_;  // by address; each taken away once reached
  // The watched functions' entries and names, read at the exec, set once main is reached.
  std::vector<std::pair<std::uint64_t, std::string>> watched_entries_;
};

}  // namespace launch_parts
