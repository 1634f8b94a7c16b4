// Single-steps one run of an executable under ptrace, on the real CPU, and counts the user-mode
// instructions it executes, the CPUID instructions among them and the system calls. The
// environment is empty, because the C library's start-up walks all of it.
//   stepcount PROGRAM               prints: instructions cpuid syscalls
//   stepcount --cpuid-leaves PROGRAM prints the (eax, ecx) of each CPUID, in order, as C++ rows
// Standard output of PROGRAM is /dev/null. A rep-prefixed string instruction counts once per
// iteration, as the processor traps after each one.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Two-byte opcodes as they read from memory into the low bytes of a little-endian word.
constexpr std::uint64_t kOpcodeMask = 0xFFFF;
constexpr std::uint64_t kCpuid = 0xA20F;    // 0F A2
constexpr std::uint64_t kSyscall = 0x050F;  // 0F 05
constexpr unsigned long long kLow32 = 0xFFFFFFFF;
constexpr int kExecFailed = 127;

struct Counts {
  std::uint64_t instructions = 0;
  std::uint64_t cpuids = 0;
  std::uint64_t syscalls = 0;
};

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

// Starts `path` stopped at its first instruction, standard output on /dev/null, no environment.
pid_t start_traced(char* path) {
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    char* const child_argv[] = {path, nullptr};
    char* const no_environment[] = {nullptr};
    if (null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
      execve(path, child_argv, no_environment);
    _exit(kExecFailed);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) fail("exec");
  return pid;
}

// Looks at each instruction before stepping over it, until the process ends.
Counts step_through(pid_t pid, bool list_leaves) {
  Counts counts;
  for (;;) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) fail("PTRACE_GETREGS");
    errno = 0;
    const auto opcode = static_cast<std::uint64_t>(ptrace(PTRACE_PEEKTEXT, pid, regs.rip, nullptr)) & kOpcodeMask;
    if (errno != 0) fail("PTRACE_PEEKTEXT");
    if (opcode == kCpuid) {
      ++counts.cpuids;
      if (list_leaves) std::printf("{0x%llx, 0x%llx},\n", regs.rax & kLow32, regs.rcx & kLow32);
    }
    if (opcode == kSyscall) ++counts.syscalls;
    int status = 0;
    if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0) fail("PTRACE_SINGLESTEP");
    if (waitpid(pid, &status, 0) != pid) fail("waitpid");
    ++counts.instructions;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return counts;
    if (WSTOPSIG(status) != SIGTRAP) fail("unexpected signal");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool list_leaves = argc == 3 && std::strcmp(argv[1], "--cpuid-leaves") == 0;
  if (argc != 2 && !list_leaves) {
    (void)std::fputs("usage: stepcount [--cpuid-leaves] PROGRAM\n", stderr);
    return 2;
  }
  const Counts counts = step_through(start_traced(argv[argc - 1]), list_leaves);
  if (!list_leaves)
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(counts.instructions),
                static_cast<unsigned long long>(counts.cpuids), static_cast<unsigned long long>(counts.syscalls));
  return 0;
}
