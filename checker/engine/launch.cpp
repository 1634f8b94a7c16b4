#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

using Clock = std::chrono::steady_clock;

namespace {

// How long the readers may wait for the end of standard output and error once the launch has
// ended; only something still holding them can take longer.
constexpr std::chrono::milliseconds kGrace{500};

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

std::pair<Fd, Fd> make_pipe(int flags = 0) {
  int ends[2];
  check(pipe2(ends, O_CLOEXEC | flags), "pipe2");
  return {Fd(ends[0]), Fd(ends[1])};
}

Fd open_device(const char* path) { return Fd(check(open(path, O_RDWR | O_CLOEXEC), path)); }

// A harness started without standard input or output would hand those numbers to the pipes
// below, and the child's dup2 onto 0, 1 and 2 would then clobber them.
void ensure_standard_fds_open() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) check(open("/dev/null", O_RDWR), "/dev/null");
}

// Raw mode, so the terminal hands on every byte unchanged (no "\n" to "\r\n").
std::pair<Fd, Fd> make_terminal(bool stop_background_writers) {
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
  if (stop_background_writers) mode.c_lflag |= TOSTOP;
  check(tcsetattr(slave.get(), TCSANOW, &mode), "tcsetattr");
  return {std::move(master), std::move(slave)};
}

// What the case hands the program as descriptor 1, and how the suite reads it back.
struct Output {
  Fd child;     // becomes descriptor 1 (and the controlling terminal, for the terminal sinks)
  Fd readable;  // read while the launch runs; not for files, which are read at the end
  Fd held;      // kept open and unread, so that a pipe stays full or a socket unconnected
};

Output make_output(Sink sink, const Launch& launch) {
  Output output;
  switch (sink) {
    case Sink::Terminal:
    case Sink::DevTty: std::tie(output.readable, output.child) = make_terminal(launch.job != Job::Foreground); break;
    case Sink::Pipe: std::tie(output.readable, output.child) = make_pipe(); break;
    case Sink::GoneReader: output.child = make_pipe().second; break;
    case Sink::FullPipe: {
      std::tie(output.held, output.child) = make_pipe(O_NONBLOCK);
      const std::string block(65536, 'x');
      while (write(output.child.get(), block.data(), block.size()) > 0) {
      }
      break;
    }
    case Sink::File: {
      char name[] = "/tmp/prog-out-XXXXXX";
      output.child.reset(check(mkostemp(name, O_CLOEXEC), "mkostemp"));
      unlink(name);
      if (write(output.child.get(), kEarlierFileBytes.data(), kEarlierFileBytes.size()) !=
          static_cast<ssize_t>(kEarlierFileBytes.size()))
        throw std::runtime_error("cannot write the file's earlier bytes");
      break;
    }
    case Sink::Null: output.child = open_device("/dev/null"); break;
    case Sink::Full: output.child = open_device("/dev/full"); break;
    case Sink::Closed: break;
    case Sink::GonePeerStream: {
      int ends[2];
      check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "socketpair");
      close(ends[1]);
      output.child.reset(ends[0]);
      break;
    }
    case Sink::LoneDatagram: output.child.reset(check(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket")); break;
  }
  return output;
}

// Everything the forked child needs, prepared before the fork: after it only async-signal-safe
// calls may run.
struct ChildPlan {
  std::array<int, 3> standard_fds;  // a negative descriptor leaves that stream closed
  int terminal = -1;                // made the controlling terminal of a new session
  bool reopen_terminal = false;     // descriptor 1 opened again as /dev/tty
  Job job = Job::Foreground;
  int report = -1;      // errno of a failed exec; closes on a successful one
  int job_report = -1;  // the job's stop signal and wait status, in job-control runs
  int attached = -1;    // one byte arrives here once the tracer has attached
  sigset_t blocked;
  std::vector<int> ignored;
  std::optional<rlim_t> file_size_limit;
  const char* path;
  char* const* argv;
};

bool write_all(int fd, const void* data, std::size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

// The last step of every child: standard streams, signals, limits, then the exec.
[[noreturn]] void exec_program(const ChildPlan& plan) {
  bool ready = true;
  for (int fd = 0; fd < 3; ++fd) {
    const int source = plan.standard_fds[static_cast<std::size_t>(fd)];
    ready = ready && (source >= 0 ? dup2(source, fd) == fd : close(fd) == 0);
  }
  if (ready && plan.reopen_terminal) {
    const int tty = open("/dev/tty", O_RDWR);
    ready = tty >= 0 && dup2(tty, 1) == 1 && close(tty) == 0;
  }
  ready = ready && signal(SIGPIPE, SIG_DFL) != SIG_ERR && signal(SIGXFSZ, SIG_DFL) != SIG_ERR;
  for (const int ignored : plan.ignored) ready = ready && signal(ignored, SIG_IGN) != SIG_ERR;
  ready = ready && sigprocmask(SIG_SETMASK, &plan.blocked, nullptr) == 0;
  if (plan.file_size_limit) {
    const rlimit limit{*plan.file_size_limit, *plan.file_size_limit};
    ready = ready && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  char byte = 0;
  if (ready && plan.attached >= 0) ready = read(plan.attached, &byte, 1) == 1;
  if (ready) execve(plan.path, plan.argv, environ);
  const int error = errno;
  if (!write_all(plan.report, &error, sizeof error)) _exit(126);
  _exit(127);
}

// The stops a shell ignores for itself, and which its jobs must meet with the default action.
constexpr std::array<int, 3> kJobStopSignals = {SIGTTOU, SIGTTIN, SIGTSTP};

// The background job's side of job control: its own process group, which waits to be told
// that its parent is ready (a parent that leaves the session first makes it orphaned).
[[noreturn]] void start_job(const ChildPlan& plan, int ready_read) {
  char ready = 0;
  bool started = setpgid(0, 0) == 0 && read(ready_read, &ready, 1) == 1;
  for (const int stop : kJobStopSignals) started = started && signal(stop, SIG_DFL) != SIG_ERR;
  if (!started) _exit(126);
  exec_program(plan);
}

[[noreturn]] void end_job_report(const ChildPlan& plan, const launch_parts::JobReport& report) {
  _exit(write_all(plan.job_report, &report, sizeof report) ? 0 : 126);
}

// The shell's wait for the job: each time it stops, the job gets the terminal and is continued.
[[noreturn]] void shell_waits_for(const ChildPlan& plan, pid_t job) {
  launch_parts::JobReport report;
  const auto give_up = [&](launch_parts::JobReport::Step step) {
    report.failed_step = step;
    report.error = errno;
    (void)kill(-job, SIGKILL);
    (void)waitpid(job, &report.wait_status, 0);
    end_job_report(plan, report);
  };
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) != job) give_up(launch_parts::JobReport::Wait);
    if (!WIFSTOPPED(status)) {
      report.wait_status = status;
      end_job_report(plan, report);
    }
    const int signal_number = WSTOPSIG(status);
    if (report.stops++ == 0) report.first_signal = signal_number;
    if (signal_number != report.first_signal) report.other_signal = signal_number;
    if (tcsetpgrp(plan.terminal, job) != 0) give_up(launch_parts::JobReport::GiveTerminal);
    if (kill(-job, SIGCONT) != 0) give_up(launch_parts::JobReport::Continue);
  }
}

// Runs in the session leader: puts the program in a background process group of the
// terminal's session; each time the job stops, brings it to the foreground and continues it,
// as a shell's fg would. Like a shell it ignores the terminal's stop signals itself: once the
// job has the terminal, giving it again after a later stop is a background process's call.
// For an orphaned job an intermediate process leaves the session first.
[[noreturn]] void run_job(const ChildPlan& plan) {
  for (const int stop : kJobStopSignals) (void)signal(stop, SIG_IGN);
  int ready[2];
  if (pipe(ready) != 0) _exit(126);
  const pid_t waiter = plan.job == Job::Orphaned ? fork() : 0;
  if (waiter > 0) {  // the leader stays, so the terminal keeps its session
    close(plan.report);
    int status = 0;
    _exit(waitpid(waiter, &status, 0) == waiter && WIFEXITED(status) ? WEXITSTATUS(status) : 126);
  }
  if (waiter < 0) _exit(126);
  const pid_t job = fork();
  if (job < 0) _exit(126);
  if (job == 0) start_job(plan, ready[0]);
  close(plan.report);
  setpgid(job, job);
  if (plan.job == Job::Orphaned && setsid() < 0) _exit(126);
  if (!write_all(ready[1], "g", 1)) _exit(126);
  shell_waits_for(plan, job);
}

[[noreturn]] void child(const ChildPlan& plan) {
  if (plan.terminal >= 0 && (setsid() < 0 || ioctl(plan.terminal, TIOCSCTTY, 0) != 0)) {
    const int error = errno;
    if (!write_all(plan.report, &error, sizeof error)) _exit(126);
    _exit(127);
  }
  if (plan.job != Job::Foreground) run_job(plan);
  exec_program(plan);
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
    struct stat status = {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::runtime_error("launcher \"" + word + "\" not found on PATH");
}

constexpr std::string_view kNameWord = "{name}";

std::string with_name(std::string word, const std::string& name) {
  for (std::size_t at = word.find(kNameWord); at != std::string::npos; at = word.find(kNameWord, at + name.size()))
    word.replace(at, kNameWord.size(), name);
  return word;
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
    for (const auto& word : launch.launcher) command.words.push_back(with_name(word, launch.name));
    command.words.push_back(program);
  }
  command.words.insert(command.words.end(), launch.args.begin(), launch.args.end());
  return command;
}

bool launcher_sets_name(const Launch& launch) {
  return std::any_of(launch.launcher.begin(), launch.launcher.end(),
                     [](const std::string& word) { return word.find(kNameWord) != std::string::npos; });
}

// Reads to the end (end of file, or EIO once every terminal slave is closed) while the launch
// runs, so that a pipe or terminal never fills up; gives up at `give_up_at` once that is set.
class Reader {
 public:
  Reader(int fd, std::string& into) : thread_([this, fd, &into] { read_all(fd, into); }) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { finish(Clock::now()); }
  // True when the end was seen, false when the reader gave up at `give_up_at`.
  bool finish(Clock::time_point give_up_at) {
    give_up_at_ = give_up_at.time_since_epoch().count();
    if (thread_.joinable()) thread_.join();
    return reached_end_;
  }

 private:
  void read_all(int fd, std::string& into) {
    char chunk[65536];
    for (;;) {
      pollfd readable{fd, POLLIN, 0};
      const int ready = poll(&readable, 1, 20);
      if (ready == 0) {
        if (Clock::now().time_since_epoch().count() >= give_up_at_) return;
        continue;
      }
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got > 0) {
        into.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        reached_end_ = true;
        return;
      }
    }
  }

  std::atomic<Clock::rep> give_up_at_{Clock::time_point::max().time_since_epoch().count()};
  bool reached_end_ = false;
  std::thread thread_;
};

// Kills the launch's whole tree if it runs past its deadline.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds deadline)
      : thread_([this, deadline] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!stop_.wait_for(lock, deadline, [this] { return stopped_; })) {
            // Seen before the kill: how each process stood says what the launch waited for.
            at_deadline_ = launch_parts::processes_now();
            expired_ = true;
            launch_parts::kill_descendants();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { stop(); }
  const std::atomic<bool>& expired() const { return expired_; }
  // The launch's processes as the deadline found them; read only after stop().
  const std::vector<launch_parts::ProcessAtDeadline>& at_deadline() const { return at_deadline_; }
  bool stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    stop_.notify_one();
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;
  std::atomic<bool> expired_{false};
  std::vector<launch_parts::ProcessAtDeadline> at_deadline_;
  std::thread thread_;
};

// Kills and reaps whatever of the launch is left: this process is the subreaper of all of it.
void end_whole_tree() {
  for (;;) {
    launch_parts::kill_descendants();
    int status = 0;
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid == -1 && errno == EINTR) continue;
    if (pid == -1) return;  // nothing left
    // A tracee held at its exit stop is deaf to SIGKILL: let it go so it can end.
    if (WIFSTOPPED(status)) ptrace(PTRACE_DETACH, pid, nullptr, 0L);
  }
}

std::string fd_link(int fd) { return launch_parts::link_target("/proc/self/fd/" + std::to_string(fd)); }

// Who holds the file named by that link ("pipe:[N]", "/dev/pts/N"), for a message about
// standard output or error that never reached its end.
std::string holders_of(const std::string& target) {
  std::string found;
  for (const pid_t pid : launch_parts::descendants()) {
    std::error_code gone;  // the process may end while it is looked at
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", gone);
    const bool holds = !gone && std::any_of(begin(fds), end(fds), [&target](const auto& entry) {
      return launch_parts::link_target(entry.path()) == target;
    });
    if (holds) found += (found.empty() ? "" : ", ") + launch_parts::describe_process(pid);
  }
  return found.empty() ? "a process the suite cannot see" : found;
}

// Says who kept standard output or error open after the launch had ended, if anything did.
std::string lingering_holders(bool out_held, const std::string& out_target, bool err_held,
                              const std::string& err_target) {
  std::string found;
  if (out_held) found = "standard output was still held by " + holders_of(out_target);
  if (err_held)
    found += (found.empty() ? "" : "; ") + std::string("standard error was still held by ") + holders_of(err_target);
  if (!found.empty()) found += ", " + std::to_string(kGrace.count()) + " ms after the launch had ended";
  return found;
}

sigset_t signal_set(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) sigaddset(&set, signal);
  return set;
}

// The job-control helper's exit is not the program's: the program's status comes through it.
void read_job_report(int fd, Outcome& outcome) {
  launch_parts::JobReport report;
  if (read(fd, &report, sizeof report) != sizeof report) {
    if (!outcome.past_deadline)  // else killed with the rest of the tree before it could report
      outcome.job_control = "the shell's side of job control ended (" + outcome.ending() + ") without a report";
    return;
  }
  outcome.stop_signal = report.first_signal;
  outcome.wait_status = report.wait_status;
  outcome.job_control = launch_parts::job_story(report);
  if (report.failed_step != launch_parts::JobReport::Done && outcome.launcher_fault.empty())
    outcome.launcher_fault = "job control failed: " + outcome.job_control;
}

void read_file(int fd, std::string& into) {
  check(lseek(fd, 0, SEEK_SET), "lseek");
  char chunk[65536];
  for (ssize_t got = 0; (got = read(fd, chunk, sizeof chunk)) > 0;) into.append(chunk, static_cast<std::size_t>(got));
}

bool is_terminal(Sink sink) { return sink == Sink::Terminal || sink == Sink::DevTty; }

std::optional<termios> terminal_modes(Sink sink, int case_end) {
  if (!is_terminal(sink)) return std::nullopt;
  termios modes{};
  check(tcgetattr(case_end, &modes), "tcgetattr");
  return modes;
}

// How the launch's processes stood when the deadline came, and a job's stop they did not hand on.
void note_deadline(Outcome& outcome, const std::vector<launch_parts::ProcessAtDeadline>& processes) {
  outcome.at_deadline = launch_parts::describe_states(processes);
  if (outcome.launcher_fault.empty()) outcome.launcher_fault = launch_parts::stop_not_handed_on(processes);
}

// What the launch changed on the case's own end of the output, read after the launch: the status
// flags and the terminal's modes live on the open file and the terminal the case shares with it,
// so a change shows there whether or not the launch's processes were followed.
std::string changed_case_output(Sink sink, int case_end, int made_flags, const std::optional<termios>& made_modes) {
  std::string fault;
  if (made_flags >= 0 && sink != Sink::DevTty)
    fault = launch_parts::status_flags_fault(made_flags, fcntl(case_end, F_GETFL));
  termios found{};
  if (fault.empty() && made_modes && tcgetattr(case_end, &found) == 0)
    fault = launch_parts::terminal_modes_fault(*made_modes, found);
  return fault;
}

}  // namespace

namespace launch_parts {

std::vector<pid_t> descendants() {
  std::multimap<pid_t, pid_t> children;
  std::error_code unreadable;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", unreadable)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    const auto status = pid > 0 ? process_status(pid) : std::nullopt;
    // A zombie leader whose other threads still run is alive for this purpose.
    if (status && (status->state != 'Z' || status->threads > 1)) children.emplace(status->parent, pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{getpid()};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (auto [first, last] = children.equal_range(parent); first != last; ++first) {
      found.push_back(first->second);
      pending.push_back(first->second);
    }
  }
  return found;
}

std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

std::string file_bytes(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char block[65536];
  ssize_t got = 0;
  while ((got = read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) bytes.append(block, static_cast<std::size_t>(got));
  close(fd);
  return bytes;
}

std::optional<ProcessStatus> process_status(pid_t pid) {
  const std::string line = file_bytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t after_name = line.rfind(')');  // the name may hold anything, parentheses too
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(after_name + 1));
  ProcessStatus status{0, 0, 0, 0, 0, 0, 0};
  std::string skipped;
  fields >> status.state >> status.parent >> status.group >> status.session >> status.terminal >> status.foreground;
  for (int field = 9; field < 20; ++field) fields >> skipped;
  fields >> status.threads;
  if (!fields) return std::nullopt;
  return status;
}

std::vector<ProcessAtDeadline> processes_now() {
  std::vector<ProcessAtDeadline> found;
  for (const pid_t pid : descendants())
    if (const auto status = process_status(pid)) found.push_back({pid, describe_process(pid), *status});
  return found;
}

void kill_descendants() {
  for (int round = 0; round < 100; ++round) {  // again, for whatever forked meanwhile
    const auto found = descendants();
    if (found.empty()) return;
    for (const pid_t pid : found) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string describe_process(pid_t pid) {
  std::string name = file_bytes("/proc/" + std::to_string(pid) + "/comm");
  name.resize(std::min(name.size(), name.find('\n')));
  return "pid " + std::to_string(pid) + " (" + name + ")";
}

}  // namespace launch_parts

std::vector<std::string> launcher_from_environment() {
  const char* line = getenv("PROG_LAUNCHER");
  std::istringstream words(line != nullptr ? line : "");
  return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

std::chrono::milliseconds deadline_from_environment() {
  const char* chosen = getenv("PROG_DEADLINE");
  if (chosen == nullptr || *chosen == '\0') return std::chrono::seconds(20);
  char* end = nullptr;
  const double seconds = std::strtod(chosen, &end);
  if (*end != '\0' || !(seconds > 0))
    throw std::invalid_argument("PROG_DEADLINE must be a positive number of seconds, not \"" + std::string(chosen) +
                                "\"");
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::string reason_not_judged(const Launch& launch, Expectation expectation) {
  if (expectation == Expectation::ShowsName && !launch.launcher.empty() && !launcher_sets_name(launch))
    return "the launcher has no {name} word, so it picks argv[0] itself and the expected greeting is unknown";
  return "";
}

std::string program_path() {
  const char* chosen = getenv("PROG");
  if (chosen == nullptr || *chosen == '\0') throw std::logic_error("PROG names no program to judge");
  return chosen;
}

std::string ending_of(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return ended_by_signal(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

std::string Outcome::ending() const { return past_deadline ? "killed at the deadline" : ending_of(wait_status); }

Outcome run(const Launch& launch) {
  ensure_standard_fds_open();
  // Whatever the launch leaves behind is reparented here, so it can be found and ended.
  check(prctl(PR_SET_CHILD_SUBREAPER, 1), "PR_SET_CHILD_SUBREAPER");
  const bool traced = launch.trace || launch.entry != Entry::Main || launch.fault.has_value();
  const bool followed = launch.job == Job::Foreground && (traced || !launch.launcher.empty());
  if (traced && launch.job != Job::Foreground)
    throw std::logic_error("a job-control launch cannot be traced: its stops are the job's own");

  Command command = command_for(launch);
  std::vector<char*> argv;
  // Under a launcher the null name is made at the program's exec; the launcher needs its words.
  if (launch.entry != Entry::NullName || !launch.launcher.empty())
    std::transform(command.words.begin(), command.words.end(), std::back_inserter(argv),
                   // execv takes char*, which only a string that is not const gives.
                   // cppcheck-suppress constParameterReference
                   [](std::string& word) { return word.data(); });
  argv.push_back(nullptr);

  Output output = make_output(launch.sink, launch);
  Fd child_in = open_device("/dev/null");
  auto [err_read, err_write] = make_pipe();
  auto [report_read, report_write] = make_pipe();
  auto [job_read, job_write] = make_pipe();
  auto [attach_read, attach_write] = make_pipe();

  ChildPlan plan{{child_in.get(), output.child.get(), err_write.get()},
                 is_terminal(launch.sink) ? output.child.get() : -1,
                 launch.sink == Sink::DevTty,
                 launch.job,
                 report_write.get(),
                 job_write.get(),
                 followed ? attach_read.get() : -1,
                 signal_set(launch.blocked_signals),
                 launch.ignored_signals,
                 launch.file_size_limit,
                 command.path.c_str(),
                 argv.data()};

  const int case_flags = output.child.get() >= 0 ? fcntl(output.child.get(), F_GETFL) : -1;
  const std::optional<termios> case_modes = terminal_modes(launch.sink, output.child.get());
  Outcome outcome;
  Watchdog watchdog(launch.deadline);
  const pid_t pid = check(fork(), "fork");
  if (pid == 0) child(plan);
  try {
    report_write.reset();
    job_write.reset();
    attach_read.reset();
    err_write.reset();
    if (followed) {
      check(ptrace(PTRACE_SEIZE, pid, nullptr,
                   PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT),
            "PTRACE_SEIZE");
      check(write(attach_write.get(), "g", 1), "write");
    }
    attach_write.reset();
    int exec_error = 0;
    if (read(report_read.get(), &exec_error, sizeof exec_error) > 0)
      throw std::system_error(exec_error, std::generic_category(), "cannot run " + command.path);

    Reader err_reader(err_read.get(), outcome.err);
    std::optional<Reader> out_reader;
    if (output.readable.get() >= 0) out_reader.emplace(output.readable.get(), outcome.out);
    if (followed) {
      outcome.wait_status =
          launch_parts::follow(pid, {launch, output.child.get(), outcome, watchdog.expired(), case_flags, case_modes});
    } else {
      check(waitpid(pid, &outcome.wait_status, 0), "waitpid");
    }
    outcome.past_deadline = watchdog.stop();
    if (outcome.past_deadline) note_deadline(outcome, watchdog.at_deadline());
    if (outcome.launcher_fault.empty())
      outcome.launcher_fault = changed_case_output(launch.sink, output.child.get(), case_flags, case_modes);

    // Only the launch may hold its output now; the readers must see the end within the grace.
    const std::string out_target = fd_link(output.child.get() >= 0 ? output.child.get() : output.readable.get());
    if (launch.sink != Sink::File) output.child.reset();
    const auto give_up_at = Clock::now() + kGrace;
    outcome.lingering = lingering_holders(out_reader && !out_reader->finish(give_up_at), out_target,
                                          !err_reader.finish(give_up_at), fd_link(err_read.get()));
  } catch (...) {
    end_whole_tree();
    throw;
  }
  end_whole_tree();

  if (launch.job != Job::Foreground) read_job_report(job_read.get(), outcome);
  if (launch.sink == Sink::File) read_file(output.child.get(), outcome.out);
  return outcome;
}
