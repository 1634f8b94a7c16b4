#include "program_run.h"

#include <elf.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "elf_image.h"
#include "follow.h"
#include "proc_text.h"
#include "program_calls.h"
#include "program_state.h"

namespace launch_parts {

namespace {

// Since 5.18 the kernel turns an empty argument vector into {""}; rebuild the older layout
// (argc 0, then the vector's terminating null) by dropping that one slot from the stack.
void make_name_null(pid_t pid, host_arch::ProgramRegisters& regs) {
  const std::uint64_t stack = regs.stack_pointer();
  const long argc = peek(pid, stack);
  if (argc == 0) return;
  if (argc != 1 || peek(pid, stack + 16) != 0) throw std::runtime_error("unexpected initial stack");
  if (ptrace(PTRACE_POKEDATA, pid, stack + 8, 0L) == -1)
    throw std::system_error(errno, std::generic_category(), "PTRACE_POKEDATA");
  regs.set_stack_pointer(stack + 8);
}

// Marks the vDSO's entry of the auxiliary vector AT_IGNORE, which the C library passes over: it
// then finds no vDSO, and its clock reads become system calls, as on a host without a vDSO clock.
void hide_vdso(pid_t pid, std::uint64_t stack) {
  constexpr std::uint64_t kWord = sizeof(long);
  const auto slot = vdso_entry_index([pid, stack](std::size_t index) -> std::optional<std::uint64_t> {
    try {
      return static_cast<std::uint64_t>(peek(pid, stack + (index * kWord)));
    } catch (const std::system_error&) {  // past what the stack holds: the walk ends there
      return std::nullopt;
    }
  });
  if (slot && ptrace(PTRACE_POKEDATA, pid, stack + (*slot * kWord), static_cast<long>(AT_IGNORE)) == -1)
    throw std::system_error(errno, std::generic_category(), "PTRACE_POKEDATA");
}

// What a call that failed or answered 0 returned, as a sentence ends with it.
std::string answered(std::int64_t result) {
  if (result == 0) return "answered 0";
  return "failed with " + error_name(static_cast<int>(-result));
}

}  // namespace

bool SpinCount::proven(bool same_as_before, std::int64_t result) {
  const bool failed_or_zero = result == 0 || error_returned(result).has_value();
  repeats_ = failed_or_zero ? (same_as_before ? repeats_ + 1 : 1) : 0;
  return repeats_ >= kSpinCalls;
}

std::string spin_sentence(const std::string& call, std::int64_t result) {
  return "spins: the same " + call + " call " + answered(result) + ", again and again";
}

std::string counted_spin_proof(const std::string& maker, const std::string& why_counted) {
  return maker + " made it " + std::to_string(kSpinCalls) + " times in a row (" + why_counted + ")";
}

// The watched functions are set at main's entry, so that only what main reaches is told, not
// what the start-up reached before it.
constexpr const char* kWatchFrom = "main";
constexpr unsigned char kBreakpointInstruction = 0xcc;  // int3

void ProgramRun::set_breakpoint(pid_t pid, std::uint64_t address, const std::string& function) {
  if (breakpoints_.count(address) != 0) return;
  const long word = peek(pid, address);
  const auto replaced = static_cast<unsigned char>(static_cast<unsigned long>(word) & 0xffU);
  const long with_trap = static_cast<long>((static_cast<unsigned long>(word) & ~0xffUL) | kBreakpointInstruction);
  if (ptrace(PTRACE_POKEDATA, pid, address, with_trap) == -1)
    throw std::system_error(errno, std::generic_category(), "PTRACE_POKEDATA");
  breakpoints_[address] = {function, replaced};
}

bool ProgramRun::reached_breakpoint(pid_t pid) {
  host_arch::ProgramRegisters regs;
  if (breakpoints_.empty() || !regs.read(pid)) return false;
  // The trap reports the address after its one-byte instruction.
  const std::uint64_t address = regs.instruction_pointer() - 1;
  const auto found = breakpoints_.find(address);
  if (found == breakpoints_.end()) return false;
  const long word = peek(pid, address);
  const long restored = static_cast<long>((static_cast<unsigned long>(word) & ~0xffUL) | found->second.replaced);
  if (ptrace(PTRACE_POKEDATA, pid, address, restored) == -1)
    throw std::system_error(errno, std::generic_category(), "PTRACE_POKEDATA");
  const std::string function = found->second.function;
  breakpoints_.erase(found);
  regs.set_instruction_pointer(address);
  regs.write(pid);
  if (function == kWatchFrom) {
    for (const auto& [entry, watched] : watched_entries_) set_breakpoint(pid, entry, watched);
    watched_entries_.clear();
  }
  if (function != kWatchFrom || std::find(launch_.watched_functions.begin(), launch_.watched_functions.end(),
                                          kWatchFrom) != launch_.watched_functions.end())
    outcome_.functions_reached.push_back(function);
  return true;
}

void ProgramRun::started(pid_t pid) {
  if (outcome_.seccomp_filtered) filters_ = SeccompFilters::of(pid);
  if (!launch_.watched_functions.empty()) {
    // The file is read once: main's breakpoint now, the watched ones' entries kept for it.
    const ElfImage image = load_elf(program_path());
    for (const auto& watched : launch_.watched_functions)
      for (const auto& symbol : image.symbols_named(watched))
        if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC) watched_entries_.emplace_back(symbol.st_value, watched);
    set_breakpoint(pid, unique_symbol(image, kWatchFrom).st_value, kWatchFrom);
  }
  if (launch_.entry == Entry::Main && !launch_.hide_vdso) return;
  host_arch::ProgramRegisters regs;
  if (!regs.read(pid)) return;
  if (launch_.hide_vdso) hide_vdso(pid, regs.stack_pointer());
  if (launch_.entry == Entry::NullName) make_name_null(pid, regs);
  if (launch_.entry == Entry::SuccessExit)
    regs.set_instruction_pointer(unique_symbol(load_elf(program_path()), "success_exit").st_value);
  regs.write(pid);
}

void ProgramRun::entered(pid_t pid, const __ptrace_syscall_info& info) {
  SystemCall call{info.entry.nr, {}, 0};
  std::copy(std::begin(info.entry.args), std::end(info.entry.args), call.args);
  outcome_.calls.push_back(call);
  inject_at_entry(pid, call);
}

// An error the kernel's call did not give: the launcher's filter answered it in the kernel's place.
void ProgramRun::note_filter_answer(const SystemCall& call) {
  const std::optional<int> error = error_returned(call.result);
  if (!filters_ || !outcome_.filter_answer.empty() || !error || filters_->answer(call) != *error) return;
  outcome_.filter_answer = system_call_name(static_cast<long>(call.number)) + " with " + error_name(*error);
}

bool ProgramRun::exited(pid_t pid, const __ptrace_syscall_info& info) {
  if (outcome_.calls.empty()) return false;
  outcome_.calls.back().result = info.exit.rval;
  // By the kernel's own answer, not a fault's: what the kernel registered, it writes to.
  note_rseq(outcome_.calls.back());
  if (injection_.pending()) {
    if (const auto answer = injection_.finish(pid)) outcome_.calls.back().result = *answer;
  } else {
    note_filter_answer(outcome_.calls.back());
  }
  return spins(pid, outcome_.calls.back());
}

// The same call with the same arguments and the same failing or zero answer, again and again: the
// program can only go on so, never ending by itself. Proven once such a call comes from the same
// registers and writable memory as the one before it, since the program then does what it did
// between them once more, and so for ever; or, where its state changes or cannot be read whole,
// once kSpinCalls of them are counted.
bool ProgramRun::spins(pid_t pid, const SystemCall& call) {
  const std::size_t count = outcome_.calls.size();
  const bool again = count >= 2 && [&] {
    const SystemCall& before = outcome_.calls[count - 2];
    return before.number == call.number && before.result == call.result &&
           std::equal(std::begin(call.args), std::end(call.args), std::begin(before.args));
  }();
  const bool counted = spin_.proven(again, call.result);
  const std::string name = system_call_name(static_cast<long>(call.number));
  if (counted) {
    outcome_.spin = spin_sentence(name, call.result);
    outcome_.spin_proof =
        counted_spin_proof("the program", state_unreadable_ ? "its state could not be read whole to prove it sooner"
                                                            : "its registers or memory changed from each to the next");
    return true;
  }
  if (spin_.repeats() < 2) {  // the state is read from the first repeat on, not for every failing call
    state_before_.reset();
    state_unreadable_ = false;
    return false;
  }
  if (spin_.repeats() > kStateComparisons + 1) return false;
  std::optional<std::string> state = program_state(pid, kernel_written_);
  state_unreadable_ = state_unreadable_ || !state;
  if (state && state_before_ && *state == *state_before_) {
    outcome_.spin = spin_sentence(name, call.result);
    outcome_.spin_proof = "the program made it " + std::to_string(spin_.repeats()) +
                          " times in a row, the last from the same registers and writable memory as the one before";
    return true;
  }
  state_before_ = std::move(state);
  return false;
}

// rseq(area, length, flags, signature): flags 0 registers the area, RSEQ_FLAG_UNREGISTER (1) takes
// it back; only an answer of 0 did either.
void ProgramRun::note_rseq(const SystemCall& call) {
  constexpr std::uint64_t kUnregister = 1;  // RSEQ_FLAG_UNREGISTER
  if (call.number != static_cast<std::uint64_t>(program_call::kRseq) || call.result != 0) return;
  if (call.args[2] == 0) {
    kernel_written_ = rseq_kernel_fields(call.args[0], call.args[1]);
  } else if (call.args[2] == kUnregister) {
    kernel_written_.clear();
  }
}

void ProgramRun::inject_at_entry(pid_t pid, const SystemCall& call) {
  const auto& fault = launch_.fault;
  if (!fault) return;
  const bool asked_for =
      std::find(fault->calls.begin(), fault->calls.end(), static_cast<long>(call.number)) != fault->calls.end();
  if (!asked_for) return;
  if (fault->first_argument && call.args[0] != *fault->first_argument) return;
  if (!fault->second_arguments.empty() && std::find(fault->second_arguments.begin(), fault->second_arguments.end(),
                                                    call.args[1]) == fault->second_arguments.end())
    return;
  ++matching_calls_;
  if (fault->occurrence != 0 && matching_calls_ != fault->occurrence) return;
  if (injection_.begin(pid, *fault)) ++outcome_.faults_injected;
}

}  // namespace launch_parts
