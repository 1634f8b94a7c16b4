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

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

bool starts_with_opcode(long word, std::uint8_t second) {
  const auto bytes = static_cast<std::uint64_t>(word);
  return (bytes & 0xFFU) == 0x0FU && ((bytes >> 8U) & 0xFFU) == second;
}

}  // namespace

int main(int argc, char** argv) {
  const bool list_leaves = argc == 3 && std::strcmp(argv[1], "--cpuid-leaves") == 0;
  if (argc != 2 && !list_leaves) {
    (void)std::fputs("usage: stepcount [--cpuid-leaves] PROGRAM\n", stderr);
    return 2;
  }
  char* path = argv[argc - 1];
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    char* const child_argv[] = {path, nullptr};
    char* const no_environment[] = {nullptr};
    if (null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
      execve(path, child_argv, no_environment);
    _exit(127);
  }

  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) fail("exec");
  std::uint64_t instructions = 0;
  std::uint64_t cpuids = 0;
  std::uint64_t syscalls = 0;
  for (;;) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) fail("PTRACE_GETREGS");
    errno = 0;
    const long word = ptrace(PTRACE_PEEKTEXT, pid, regs.rip, nullptr);
    if (errno != 0) fail("PTRACE_PEEKTEXT");
    if (starts_with_opcode(word, 0xA2U)) {
      ++cpuids;
      if (list_leaves) std::printf("{0x%llx, 0x%llx},\n", regs.rax & 0xFFFFFFFFULL, regs.rcx & 0xFFFFFFFFULL);
    }
    if (starts_with_opcode(word, 0x05U)) ++syscalls;
    if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0) fail("PTRACE_SINGLESTEP");
    if (waitpid(pid, &status, 0) != pid) fail("waitpid");
    ++instructions;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) != SIGTRAP) fail("unexpected signal");
  }
  if (!list_leaves)
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(instructions),
                static_cast<unsigned long long>(cpuids), static_cast<unsigned long long>(syscalls));
  return 0;
}
