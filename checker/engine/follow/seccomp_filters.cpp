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

// Runs one classic BPF program over the call's seccomp_data as the kernel's seccomp does: the
// loads, the arithmetic, the jumps and the returns it accepts; nothing for any other instruction.
std::optional<std::uint32_t> run_program(const std::vector<sock_filter>& program, const seccomp_data& data) {
  std::array<std::uint32_t, BPF_MEMWORDS> memory{};
  std::uint32_t accumulator = 0;
  std::uint32_t index = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& instruction = program[pc];
    const std::uint32_t k = instruction.k;
    const std::uint32_t operand = BPF_SRC(instruction.code) == BPF_X ? index : k;
    switch (BPF_CLASS(instruction.code)) {
      case BPF_LD:
      case BPF_LDX: {
        std::uint32_t value = 0;
        switch (BPF_MODE(instruction.code)) {
          case BPF_ABS:
            // The call's instruction pointer is not known here: a filter that reads it is not judged.
            if (BPF_SIZE(instruction.code) != BPF_W || k % 4 != 0 || k + 4 > sizeof data ||
                (k >= offsetof(seccomp_data, instruction_pointer) && k < offsetof(seccomp_data, args)))
              return std::nullopt;
            std::memcpy(&value, reinterpret_cast<const char*>(&data) + k, sizeof value);
            break;
          case BPF_LEN: value = sizeof data; break;
          case BPF_IMM: value = k; break;
          case BPF_MEM:
            if (k >= memory.size()) return std::nullopt;
            value = memory[k];
            break;
          default: return std::nullopt;
        }
        (BPF_CLASS(instruction.code) == BPF_LD ? accumulator : index) = value;
        break;
      }
      case BPF_ST:
      case BPF_STX:
        if (k >= memory.size()) return std::nullopt;
        memory[k] = BPF_CLASS(instruction.code) == BPF_ST ? accumulator : index;
        break;
      case BPF_ALU:
        switch (BPF_OP(instruction.code)) {
          case BPF_ADD: accumulator += operand; break;
          case BPF_SUB: accumulator -= operand; break;
          case BPF_MUL: accumulator *= operand; break;
          case BPF_DIV:
            if (operand == 0) return 0;  // the kernel ends the program with 0: a kill
            accumulator /= operand;
            break;
          case BPF_MOD:
            if (operand == 0) return 0;
            accumulator %= operand;
            break;
          case BPF_OR: accumulator |= operand; break;
          case BPF_AND: accumulator &= operand; break;
          case BPF_XOR: accumulator ^= operand; break;
          case BPF_LSH: accumulator = operand < 32 ? accumulator << operand : 0; break;
          case BPF_RSH: accumulator = operand < 32 ? accumulator >> operand : 0; break;
          case BPF_NEG: accumulator = 0U - accumulator; break;
          default: return std::nullopt;
        }
        break;
      case BPF_JMP: {
        if (BPF_OP(instruction.code) == BPF_JA) {
          pc += k;
          break;
        }
        bool taken = false;
        switch (BPF_OP(instruction.code)) {
          case BPF_JEQ: taken = accumulator == operand; break;
          case BPF_JGT: taken = accumulator > operand; break;
          case BPF_JGE: taken = accumulator >= operand; break;
          case BPF_JSET: taken = (accumulator & operand) != 0; break;
          default: return std::nullopt;
        }
        pc += taken ? instruction.jt : instruction.jf;
        break;
      }
      case BPF_RET: return BPF_RVAL(instruction.code) == BPF_A ? accumulator : k;
      case BPF_MISC:
        if (BPF_MISCOP(instruction.code) == BPF_TAX) {
          index = accumulator;
        } else {
          accumulator = index;
        }
        break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;  // the kernel accepts no program that runs off its end
}

}  // namespace

std::optional<SeccompFilters> SeccompFilters::of(pid_t pid) {
  std::vector<std::vector<sock_filter>> programs;
  // Index 0 is the filter set last; the kernel says ENOENT past the first one set.
  for (long filter = 0;; ++filter) {
    const long length = ptrace(PTRACE_SECCOMP_GET_FILTER, pid, reinterpret_cast<void*>(filter), nullptr);
    if (length <= 0) break;
    std::vector<sock_filter> program(static_cast<std::size_t>(length));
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
