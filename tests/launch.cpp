#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <sstream>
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
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) return status;  // ended before its first instruction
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
// leaves that standard stream closed. A failure sends errno through `report`, which closes on a
// successful exec, so the parent can tell a launch that failed from a program that ended.
[[noreturn]] void exec_child(std::array<int, 3> standard_fds, int report, bool ignore_sigpipe, bool traced,
                             const char* path, char* const* argv) {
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
  const int error = errno;
  if (write(report, &error, sizeof error) != sizeof error) _exit(126);
  _exit(127);
}

// A launcher's first word is looked up on PATH as a shell would; a word with a slash is a path.
std::string find_executable(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const char* search = getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + word;
    struct stat status {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::runtime_error("launcher \"" + word + "\" not found on PATH");
}

struct Command {
  std::string path;                // what execve runs
  std::vector<std::string> words;  // its argument vector
};

Command command_for(const Launch& launch) {
  const std::string program = program_path();
  Command command;
  if (launch.launcher.empty()) {
    command = {program, {launch.name}};
  } else {
    command.path = find_executable(launch.launcher.front());
    for (const auto& word : launch.launcher) command.words.push_back(word == "{name}" ? launch.name : word);
    command.words.push_back(program);
  }
  command.words.insert(command.words.end(), launch.args.begin(), launch.args.end());
  return command;
}

// Any entry but a plain start is set up from the exec stop, so it needs the trace too.
bool traced(const Launch& launch) { return launch.trace || launch.entry != Entry::Main; }

bool launcher_sets_name(const Launch& launch) {
  return std::find(launch.launcher.begin(), launch.launcher.end(), "{name}") != launch.launcher.end();
}

}  // namespace

std::vector<std::string> launcher_from_environment() {
  const char* line = getenv("PROG_LAUNCHER");
  std::istringstream words(line != nullptr ? line : "");
  return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

std::string reason_not_judged(const Launch& launch, Expectation expectation) {
  if (launch.launcher.empty()) return "";
  if (traced(launch)) return "observed with ptrace, which under a launcher would trace the launcher, not the program";
  if (expectation == Expectation::ShowsName && !launcher_sets_name(launch))
    return "the launcher has no {name} word, so it picks argv[0] itself and the expected greeting is unknown";
  return "";
}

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
  if (traced(launch) && !launch.launcher.empty())
    throw std::logic_error(reason_not_judged(launch, Expectation::IgnoresName));

  Command command = command_for(launch);
  std::vector<char*> argv;
  if (launch.entry != Entry::NullName)
    for (auto& word : command.words) argv.push_back(word.data());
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
  auto [report_read, report_write] = make_pipe();

  const pid_t pid = check(fork(), "fork");
  if (pid == 0)
    exec_child({child_in.get(), child_out.get(), err_write.get()}, report_write.get(), launch.ignore_sigpipe,
               traced(launch), command.path.c_str(), argv.data());

  report_write.reset();
  int exec_error = 0;
  if (read(report_read.get(), &exec_error, sizeof exec_error) > 0) {
    waitpid(pid, nullptr, 0);
    throw std::system_error(exec_error, std::generic_category(), "cannot run " + command.path);
  }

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
    if (traced(launch)) {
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
