#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "elf_image.h"

#ifndef PROG_DEFAULT
#error "PROG_DEFAULT must name the executable under test"
#endif

namespace {

template <typename Result>
Result check(Result result, const char* what) {
  if (result == -1) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::pair<Fd, Fd> make_pipe() {
  int ends[2];
  check(pipe2(ends, O_CLOEXEC), "pipe2");
  return {Fd(ends[0]), Fd(ends[1])};
}

Fd open_device(const char* path) { return Fd(check(open(path, O_RDWR | O_CLOEXEC), path)); }

// A harness started without standard input or output would hand those numbers to the pipes
// below, and the child's dup2 onto 0, 1 and 2 would then clobber them.
void ensure_standard_fds_open() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) check(open("/dev/null", O_RDWR), "/dev/null");
}

// Reads to the end: end of file, or EIO once every terminal slave is closed.
void read_all(int fd, std::string& into) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return;
    }
  }
}

// The parent reads while the child runs: a pipe or terminal that fills up would stall it.
std::thread drain(int fd, std::string& into) {
  return std::thread([fd, &into] { read_all(fd, into); });
}

// Raw mode, so the terminal hands on every byte unchanged (no "\n" to "\r\n").
std::pair<Fd, Fd> make_terminal() {
  Fd master(check(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
  check(grantpt(master.get()), "grantpt");
  check(unlockpt(master.get()), "unlockpt");
  char slave_name[128];
  if (const int error = ptsname_r(master.get(), slave_name, sizeof slave_name))
    throw std::system_error(error, std::generic_category(), "ptsname_r");
  Fd slave(check(open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC), slave_name));
  termios mode{};
  check(tcgetattr(slave.get(), &mode), "tcgetattr");
  cfmakeraw(&mode);
  check(tcsetattr(slave.get(), TCSANOW, &mode), "tcsetattr");
  return {std::move(master), std::move(slave)};
}

long peek(pid_t pid, std::uint64_t address) {
  errno = 0;
  const long word = ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
  if (errno != 0) throw std::system_error(errno, std::generic_category(), "PTRACE_PEEKDATA");
  return word;
}

// Since 5.18 the kernel turns an empty argument vector into {""}; rebuild the older layout
// (argc 0, then the vector's terminating null) by dropping that one slot from the stack.
void make_name_null(pid_t pid, user_regs_struct& regs) {
  const long argc = peek(pid, regs.rsp);
  if (argc == 0) return;
  if (argc != 1 || peek(pid, regs.rsp + 16) != 0) throw std::runtime_error("unexpected initial stack");
  check(ptrace(PTRACE_POKEDATA, pid, regs.rsp + 8, 0L), "PTRACE_POKEDATA");
  regs.rsp += 8;
}

// Stops at the exec, applies the entry, then runs to the end recording system-call entries.
int trace(pid_t pid, const Launch& launch, std::vector<SystemCall>& calls) {
  int status = 0;
  check(waitpid(pid, &status, 0), "waitpid");
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) return status;  // exec failed
  check(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), "PTRACE_SETOPTIONS");
  user_regs_struct regs{};
  check(ptrace(PTRACE_GETREGS, pid, nullptr, &regs), "PTRACE_GETREGS");
  if (launch.entry == Entry::NullName) make_name_null(pid, regs);
  if (launch.entry == Entry::SuccessExit) regs.rip = unique_symbol(load_elf(program_path()), "success_exit").st_value;
  check(ptrace(PTRACE_SETREGS, pid, nullptr, &regs), "PTRACE_SETREGS");

  int pass_signal = 0;
  for (;;) {
    check(ptrace(PTRACE_SYSCALL, pid, nullptr, pass_signal), "PTRACE_SYSCALL");
    check(waitpid(pid, &status, 0), "waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) return status;
    pass_signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      check(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info), "PTRACE_GET_SYSCALL_INFO");
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        SystemCall call{info.entry.nr, {}};
        std::copy(std::begin(info.entry.args), std::end(info.entry.args), call.args);
        calls.push_back(call);
      }
    } else {
      pass_signal = WSTOPSIG(status);
    }
  }
}

// Runs in the forked child, so only async-signal-safe calls until execve. A negative descriptor
// leaves that standard stream closed. Any failure ends with 127, which no run of the program gives.
[[noreturn]] void exec_child(std::array<int, 3> standard_fds, bool ignore_sigpipe, bool traced, const char* path,
                             char* const* argv) {
  bool ready = true;
  for (int fd = 0; fd < 3; ++fd) {
    const int source = standard_fds[static_cast<std::size_t>(fd)];
    ready = ready && (source >= 0 ? dup2(source, fd) == fd : close(fd) == 0);
  }
  sigset_t none;
  ready = ready && signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL) != SIG_ERR && sigemptyset(&none) == 0 &&
          sigprocmask(SIG_SETMASK, &none, nullptr) == 0 &&
          (!traced || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
  if (ready) execve(path, argv, environ);
  _exit(127);
}

}  // namespace

std::string program_path() {
  const char* chosen = getenv("PROG");
  return chosen != nullptr && *chosen != '\0' ? chosen : PROG_DEFAULT;
}

std::string ending(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

Outcome run(const Launch& launch) {
  ensure_standard_fds_open();
  const std::string path = program_path();
  const bool traced = launch.trace || launch.entry != Entry::Main;

  std::vector<std::string> words{launch.name};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  if (launch.entry != Entry::NullName)
    for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Fd child_out;
  Fd readable;
  switch (launch.sink) {
    case Sink::Terminal: std::tie(readable, child_out) = make_terminal(); break;
    case Sink::Pipe: std::tie(readable, child_out) = make_pipe(); break;
    case Sink::GoneReader: child_out = make_pipe().second; break;
    case Sink::File: {
      char name[] = "/tmp/prog-out-XXXXXX";
      child_out.reset(check(mkostemp(name, O_CLOEXEC), "mkostemp"));
      unlink(name);
      break;
    }
    case Sink::Null: child_out = open_device("/dev/null"); break;
    case Sink::Full: child_out = open_device("/dev/full"); break;
    case Sink::Closed: break;
  }
  Fd child_in = open_device("/dev/null");
  auto [err_read, err_write] = make_pipe();

  const pid_t pid = check(fork(), "fork");
  if (pid == 0)
    exec_child({child_in.get(), child_out.get(), err_write.get()}, launch.ignore_sigpipe, traced, path.c_str(),
               argv.data());

  Outcome outcome;
  err_write.reset();
  if (launch.sink != Sink::File) child_out.reset();  // so readers see the end when the child ends
  std::thread err_reader = drain(err_read.get(), outcome.err);
  std::thread out_reader = readable.get() >= 0 ? drain(readable.get(), outcome.out) : std::thread();
  const auto finish_readers = [&] {
    if (out_reader.joinable()) out_reader.join();
    err_reader.join();
  };
  try {
    if (traced) {
      outcome.wait_status = trace(pid, launch, outcome.calls);
    } else {
      check(waitpid(pid, &outcome.wait_status, 0), "waitpid");
    }
  } catch (...) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    finish_readers();
    throw;
  }
  finish_readers();

  if (launch.sink == Sink::File) {
    check(lseek(child_out.get(), 0, SEEK_SET), "lseek");
    read_all(child_out.get(), outcome.out);
  }
  return outcome;
}
