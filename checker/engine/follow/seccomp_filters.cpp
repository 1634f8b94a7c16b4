#include "seccomp_filters.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/ptrace.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace launch_parts {
namespace {

// The machine a classic BPF program runs on, over one call's seccomp_data.
struct Machine {
  // cppcheck-suppress uninitMemberVarNoCtor
  const seccomp_data& data;
  std::array<std::uint32_t, BPF_MEMWORDS> memory{};
  std::uint32_t accumulator = 0;
  std::uint32_t index = 0;
};

// A load's value; nothing for a load the kernel's seccomp does not run. The call's instruction
// pointer is not known here: a filter that reads it is not judged.
std::optional<std::uint32_t> loaded(const Machine& machine, const sock_filter& instruction) {
  const std::uint32_t offset = instruction.k;
  switch (BPF_MODE(instruction.code)) {
    case BPF_ABS: {
      const bool reads_pointer =
          offset >= offsetof(seccomp_data, instruction_pointer) && offset < offsetof(seccomp_data, args);
      if (BPF_SIZE(instruction.code) != BPF_W || offset % 4 != 0 || offset + 4 > sizeof machine.data || reads_pointer)
        return std::nullopt;
      std::uint32_t value = 0;
      std::memcpy(&value, reinterpret_cast<const char*>(&machine.data) + offset, sizeof value);
      return value;
    }
    case BPF_LEN: return static_cast<std::uint32_t>(sizeof machine.data);
    case BPF_IMM: return offset;
    case BPF_MEM:
      if (offset >= machine.memory.size()) return std::nullopt;
      return machine.memory[offset];
    default: return std::nullopt;
  }
}

// The accumulator after an arithmetic instruction; nothing for one the kernel does not run, and a
// division by zero, where the kernel ends the program's filter with 0 (a kill), as 0 in `killed`.
std::optional<std::uint32_t> computed(std::uint32_t accumulator, const sock_filter& instruction, std::uint32_t operand,
                                      bool& killed) {
  switch (BPF_OP(instruction.code)) {
    case BPF_ADD: return accumulator + operand;
    case BPF_SUB: return accumulator - operand;
    case BPF_MUL: return accumulator * operand;
    case BPF_DIV:
    case BPF_MOD:
      if (operand == 0) {
        killed = true;
        return 0U;
      }
      return BPF_OP(instruction.code) == BPF_DIV ? accumulator / operand : accumulator % operand;
    case BPF_OR: return accumulator | operand;
    case BPF_AND: return accumulator & operand;
    case BPF_XOR: return accumulator ^ operand;
    case BPF_LSH: return operand < 32 ? accumulator << operand : 0U;
    case BPF_RSH: return operand < 32 ? accumulator >> operand : 0U;
    case BPF_NEG: return 0U - accumulator;
    default: return std::nullopt;
  }
}

// Whether a conditional jump is taken; nothing for a comparison the kernel does not run.
std::optional<bool> taken(std::uint32_t accumulator, const sock_filter& instruction, std::uint32_t operand) {
  switch (BPF_OP(instruction.code)) {
    case BPF_JEQ: return accumulator == operand;
    case BPF_JGT: return accumulator > operand;
    case BPF_JGE: return accumulator >= operand;
    case BPF_JSET: return (accumulator & operand) != 0;
    default: return std::nullopt;
  }
}

// What one instruction did: went on, past `value` instructions more than the next one; returned
// `value`; or was not one the kernel's seccomp runs.
struct Step {
  enum class Kind : std::uint8_t { On, Returned, Refused } kind = Kind::Refused;
  std::uint32_t value = 0;
};

Step step(Machine& machine, const sock_filter& instruction) {
  const std::uint32_t operand = BPF_SRC(instruction.code) == BPF_X ? machine.index : instruction.k;
  switch (BPF_CLASS(instruction.code)) {
    case BPF_LD:
    case BPF_LDX: {
      const auto value = loaded(machine, instruction);
      if (!value) return {};
      (BPF_CLASS(instruction.code) == BPF_LD ? machine.accumulator : machine.index) = *value;
      return {Step::Kind::On, 0};
    }
    case BPF_ST:
    case BPF_STX:
      if (instruction.k >= machine.memory.size()) return {};
      machine.memory[instruction.k] = BPF_CLASS(instruction.code) == BPF_ST ? machine.accumulator : machine.index;
      return {Step::Kind::On, 0};
    case BPF_ALU: {
      bool killed = false;
      const auto value = computed(machine.accumulator, instruction, operand, killed);
      if (!value) return {};
      if (killed) return {Step::Kind::Returned, 0};
      machine.accumulator = *value;
      return {Step::Kind::On, 0};
    }
    case BPF_JMP: {
      if (BPF_OP(instruction.code) == BPF_JA) return {Step::Kind::On, instruction.k};
      const auto jump = taken(machine.accumulator, instruction, operand);
      if (!jump) return {};
      return {Step::Kind::On, *jump ? instruction.jt : instruction.jf};
    }
    case BPF_RET:
      return {Step::Kind::Returned, BPF_RVAL(instruction.code) == BPF_A ? machine.accumulator : instruction.k};
    case BPF_MISC:
      if (BPF_MISCOP(instruction.code) == BPF_TAX) {
        machine.index = machine.accumulator;
      } else {
        machine.accumulator = machine.index;
      }
      return {Step::Kind::On, 0};
    default: return {};
  }
}

// Runs one classic BPF program over the call's seccomp_data as the kernel's seccomp does: the
// loads, the arithmetic, the jumps and the returns it accepts; nothing for any other instruction.
std::optional<std::uint32_t> run_program(const std::vector<sock_filter>& program, const seccomp_data& data) {
  Machine machine{data};
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const Step done = step(machine, program[pc]);
    if (done.kind == Step::Kind::Refused) return std::nullopt;
    if (done.kind == Step::Kind::Returned) return done.value;
    pc += done.value;
  }
  return std::nullopt;  // the kernel accepts no program that runs off its end
}

}  // namespace

std::optional<SeccompFilters> SeccompFilters::of(pid_t pid) {
  std::vector<std::vector<sock_filter>> programs;
  // Index 0 is the filter set last; the kernel says ENOENT past the first one set.
  for (long filter = 0;; ++filter) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the filter's index as its address
    const long length = ptrace(PTRACE_SECCOMP_GET_FILTER, pid, reinterpret_cast<void*>(filter), nullptr);
    if (length <= 0) break;
    std::vector<sock_filter> program(static_cast<std::size_t>(length));
    // NOLINTNEXTLINE(performance-no-int-to-ptr): as above
    if (ptrace(PTRACE_SECCOMP_GET_FILTER, pid, reinterpret_cast<void*>(filter), program.data()) != length)
      return std::nullopt;
    programs.push_back(std::move(program));
  }
  if (programs.empty()) return std::nullopt;
  return SeccompFilters(std::move(programs));
}

std::optional<int> SeccompFilters::answer(const SystemCall& call) const {
  seccomp_data data{};
  data.nr = static_cast<int>(call.number);
  data.arch = AUDIT_ARCH_X86_64;
  std::copy(std::begin(call.args), std::end(call.args), std::begin(data.args));
  // Every filter runs; the action the kernel puts first wins (KILL_PROCESS, the lowest as a
  // signed number, first; ALLOW last).
  std::optional<std::uint32_t> winner;
  for (const auto& program : programs_) {
    const auto action = run_program(program, data);
    if (!action) return std::nullopt;
    const auto rank = [](std::uint32_t value) { return static_cast<std::int32_t>(value & SECCOMP_RET_ACTION_FULL); };
    if (!winner || rank(*action) < rank(*winner)) winner = action;
  }
  if (!winner || (*winner & SECCOMP_RET_ACTION_FULL) != SECCOMP_RET_ERRNO) return std::nullopt;
  // The kernel answers no more than MAX_ERRNO.
  return static_cast<int>(std::min<std::uint32_t>(*winner & SECCOMP_RET_DATA, 4095));
}

}  // namespace launch_parts
