// `seccomp_launch [--kill] ALLOWLIST NAME PROGRAM [ARGS...]` runs PROGRAM with argv[0] NAME under
// a seccomp filter that allows exactly the system calls named in the file ALLOWLIST. Any other
// call stops the program: it is named on standard error and the program is killed. Otherwise
// the launcher ends as the program did, with its status or by its signal.
// With --kill the launcher becomes the program itself, with no tracing parent: a call outside
// the list kills it by SIGSYS at once, and whoever traces it can see which call that was.
#include <fcntl.h>
#include <seccomp.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSeccompTrap = 1;  // si_code of a SIGSYS from a filter: the kernel's SYS_SECCOMP, not in glibc
// A shell's conventions, which callers of a launcher read: 127 when the command could not be
// run, 128+N for a death by signal N.
constexpr int kCannotRunStatus = 127;
constexpr int kSignalBase = 128;
constexpr int kEventShift = 16;  // a ptrace event sits above the stop signal in a wait status

[[noreturn]] void fail(const std::string& message) {
  (void)std::fprintf(stderr, "seccomp_launch: %s\n", message.c_str());
  std::exit(2);
}

std::vector<int> read_allowlist(const char* path) {
  std::ifstream file(path);
  if (!file) fail(std::string("cannot read the allowlist ") + path);
  std::vector<int> numbers;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string name; words >> name;) {
      const int number = seccomp_syscall_resolve_name(name.c_str());
      if (number == __NR_SCMP_ERROR) fail("unknown system call \"" + name + "\" in " + path);
      numbers.push_back(number);
    }
  }
  return numbers;
}

// Loads the filter and executes the program; after the filter is loaded only execve is made,
// and on failure write and exit. `other_calls` is what the filter does with a call not listed.
[[noreturn]] void exec_filtered(std::uint32_t other_calls, const std::vector<int>& allowed, const char* path,
                                char** argv) {
  scmp_filter_ctx filter = seccomp_init(other_calls);
  if (filter == nullptr) fail("seccomp_init failed");
  for (const int number : allowed)
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) != 0) fail("seccomp_rule_add failed");
  if (seccomp_load(filter) != 0) fail("seccomp_load failed");
  execv(path, argv);
  static constexpr char kCannotRun[] = "seccomp_launch: cannot run the program\n";
  if (write(STDERR_FILENO, kCannotRun, sizeof kCannotRun - 1) < 0) {
  }
  syscall(SYS_exit, kCannotRunStatus);
  std::abort();
}

// The filter traps instead of killing outright, so that the tracing parent sees which call it
// was before it kills the program. The child waits at the gate until the parent traces it.
[[noreturn]] void exec_traced(int gate, const std::vector<int>& allowed, const char* path, char** argv) {
  char byte = 0;
  while (read(gate, &byte, 1) < 0 && errno == EINTR) {
  }
  exec_filtered(SCMP_ACT_TRAP, allowed, path, argv);
}

// Dies by the same signal, without leaving a core file behind.
[[noreturn]] void end_by_signal(int signal_number) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  (void)std::signal(signal_number, SIG_DFL);
  sigset_t just_that;
  sigemptyset(&just_that);
  sigaddset(&just_that, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_that, nullptr);
  (void)raise(signal_number);
  // cppcheck-suppress unreachableCode ; raise returns when the signal does not end the process
  std::_Exit(kSignalBase + signal_number);
}

// True, after naming the call, when the SIGSYS came from the filter rather than from kill.
bool report_trapped_call(pid_t pid, const char* allowlist) {
  siginfo_t info{};
  if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0 || info.si_code != kSeccompTrap) return false;
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, info.si_syscall);
  (void)std::fprintf(stderr, "seccomp_launch: system call %s (%d) is not in %s; program killed\n",
                     name != nullptr ? name : "?", info.si_syscall, allowlist);
  std::free(name);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool kill_at_once = argc > 1 && std::string(argv[1]) == "--kill";
  if (kill_at_once) {
    --argc;
    ++argv;
  }
  if (argc < 4) fail("usage: seccomp_launch [--kill] ALLOWLIST NAME PROGRAM [ARGS...]");
  const char* allowlist = argv[1];
  const std::vector<int> allowed = read_allowlist(allowlist);
  const char* path = argv[3];
  argv[3] = argv[2];  // the program's vector: NAME, then ARGS
  // The filter kills outright, and the launcher's own process becomes the program.
  if (kill_at_once) exec_filtered(SCMP_ACT_KILL_PROCESS, allowed, path, argv + 3);
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) fail("pipe2 failed");
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    close(gate[1]);
    exec_traced(gate[0], allowed, path, argv + 3);
  }
  close(gate[0]);
  if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_EXITKILL) != 0) {
    kill(pid, SIGKILL);
    fail("cannot trace the program");
  }
  close(gate[1]);

  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      fail("waitpid failed");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end_by_signal(WTERMSIG(status));
    if (status >> kEventShift == PTRACE_EVENT_STOP) {  // a group stop: let it stay stopped until resumed
      ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
      continue;
    }
    const int signal_number = WSTOPSIG(status);
    if (signal_number == SIGSYS && report_trapped_call(pid, allowlist)) kill(pid, SIGKILL);
    ptrace(PTRACE_CONT, pid, nullptr, signal_number);
  }
}
