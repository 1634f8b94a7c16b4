#include "process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace launch_parts {
namespace {

std::string holders_of(const std::string& target) {
  const std::string found = descendants_holding(target);
  return found.empty() ? "a process the suite cannot see" : found;
}

}  // namespace

std::string descendants_holding(const std::string& target) {
  std::string found;
  for (const pid_t pid : descendants()) {
    std::error_code gone;  // the process may end while it is looked at
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", gone);
    const bool holds = !gone && std::any_of(begin(fds), end(fds), [&target](const auto& entry) {
      return link_target(entry.path()) == target;
    });
    if (holds) found += (found.empty() ? "" : ", ") + describe_process(pid);
  }
  return found;
}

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
  return parse_process_stat(file_bytes("/proc/" + std::to_string(pid) + "/stat"));
}

std::vector<ProcessAtDeadline> processes_now() {
  std::vector<ProcessAtDeadline> found;
  for (const pid_t pid : descendants())
    if (const auto status = process_status(pid)) found.push_back({pid, describe_process(pid), *status});
  return found;
}

void kill_descendants() {
  // The tree is read again until a reading finds no process not yet killed: a fork under way
  // when its parent is killed either ends before kill() returns, its child then in the next
  // reading, or fails. A killed process can stay in the tree a while (a tracee held at its exit
  // by this very process, its tracer), so waiting for an empty tree could only wait out the bound.
  std::set<pid_t> killed;
  for (int round = 0; round < 100; ++round) {  // a bound for a tree that forks faster than it is read
    bool found_new = false;
    for (const pid_t pid : descendants())
      if (killed.insert(pid).second) {
        kill(pid, SIGKILL);
        found_new = true;
      }
    if (!found_new) break;
  }
  // SIGKILL only starts a process's end. One whose parent died with it is no longer a descendant
  // here once it is orphaned, yet may still be running its exit; the caller is told all is ended
  // only once each has ended (a zombie, or gone), within a bound for a pid taken again meanwhile.
  // A tracee killed stops at its exit for its tracer ('t'), which lets it go: it runs no more.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto ended = [](char state) { return state == 'Z' || state == 'X' || state == 't'; };
  for (const pid_t pid : killed)
    for (auto status = process_status(pid);
         status && !ended(status->state) && std::chrono::steady_clock::now() < give_up; status = process_status(pid))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string describe_process(pid_t pid) {
  std::string name = file_bytes("/proc/" + std::to_string(pid) + "/comm");
  name.resize(std::min(name.size(), name.find('\n')));
  return "pid " + std::to_string(pid) + " (" + name + ")";
}

std::string fd_link(int fd) { return link_target("/proc/self/fd/" + std::to_string(fd)); }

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

// Kills and reaps whatever of the launch is left: this process is the subreaper of all of it.
void end_whole_tree() {
  for (;;) {
    int status = 0;
    // Every process left of the launch has this one as its parent or an ancestor (the subreaper),
    // so when no child is left there is nothing to look for in /proc: the usual end of a launch.
    pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
    if (pid == 0) {
      kill_descendants();
      pid = waitpid(-1, &status, __WALL);
    }
    if (pid == -1 && errno == EINTR) continue;
    if (pid == -1) return;  // nothing left
    // A tracee held at its exit stop is deaf to SIGKILL: let it go so it can end.
    if (WIFSTOPPED(status)) ptrace(PTRACE_DETACH, pid, nullptr, 0L);
  }
}

namespace {

// A task's time waiting to run, from /proc/PID/task/TID/schedstat ("run_ns wait_ns slices"), or
// -1 once it is gone (or where the kernel keeps no such account).
long long waited_of(const std::string& task) {
  const std::string text = file_bytes(task + "/schedstat");
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return -1;
  return std::strtoll(text.c_str() + space + 1, nullptr, 10);
}

// Reading the tasks' waits takes a few descriptors while a launch runs, which a machine that
// gives the checker only a few may need for the launch itself: below this many, a deadline counts
// the time passed, as it once did everywhere.
constexpr rlim_t kDescriptorsForLooks = 64;

bool descriptors_to_spare() {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= kDescriptorsForLooks;
}

std::string seconds_said(std::chrono::nanoseconds time) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << std::chrono::duration<double>(time).count() << " s";
  return text.str();
}

}  // namespace

std::string HeldBack::follower_task() const {
  return "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(follower_);
}

// The follower's wait before the launch is not the launch's: it counts from here. The launch's
// tasks are all new, their whole wait the launch's.
HeldBack::HeldBack(pid_t follower) : follower_(follower), reads_(descriptors_to_spare()) {
  if (reads_ && follower_ > 0) waited_[follower_] = std::max(0LL, waited_of(follower_task()));
}

std::chrono::nanoseconds HeldBack::look(std::chrono::nanoseconds since) {
  if (!reads_) return std::chrono::nanoseconds::zero();
  std::map<pid_t, long long> now;
  long long held = 0;
  const auto count = [&](pid_t task, const std::string& folder) {
    const long long waited = waited_of(folder);
    if (waited < 0) return;
    now[task] = waited;
    const auto before = waited_.find(task);
    held += waited - (before == waited_.end() ? 0 : std::min(before->second, waited));
  };
  if (follower_ > 0) count(follower_, follower_task());
  for (const pid_t pid : descendants()) {
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone))
      count(static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10)), task.path());
  }
  waited_ = std::move(now);
  return std::min(std::chrono::nanoseconds(held), since);
}

Watchdog::Watchdog(std::chrono::milliseconds deadline)
    : thread_([this, deadline, follower = gettid()] { watch(deadline, follower); }) {}

void Watchdog::watch(std::chrono::milliseconds deadline, pid_t follower) {
  using Clock = std::chrono::steady_clock;
  // Looked at no less often than this, so that a task that ends takes little of its wait along.
  constexpr std::chrono::milliseconds kLook{1000};
  const auto started = Clock::now();
  const auto bound = started + deadline * kMostStretch;
  HeldBack held(follower);
  std::chrono::nanoseconds had{0};
  std::chrono::nanoseconds held_in_all{0};
  auto looked = started;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto next =
        std::min({looked + std::chrono::duration_cast<Clock::duration>(deadline - had), looked + kLook, bound});
    if (stop_.wait_until(lock, next, [this] { return stopped_; })) return;
    const auto now = Clock::now();
    const std::chrono::nanoseconds passed = now - looked;
    const std::chrono::nanoseconds kept = held.look(passed);
    looked = now;
    had += passed - kept;
    held_in_all += kept;
    if (had < deadline && now < bound) continue;
    how_it_came_ = had >= deadline
                       ? "after " + seconds_said(had) + " of the launch's own time (" + seconds_said(now - started) +
                             " passed, " + seconds_said(held_in_all) + " of it held back by the machine)"
                       : "at its bound of " + std::to_string(kMostStretch) + " deadlines, " +
                             seconds_said(now - started) + " passed, of which the machine held it back " +
                             seconds_said(held_in_all);
    // Seen before the kill: how each process stood says what the launch waited for.
    at_deadline_ = processes_now();
    expired_ = true;
    kill_descendants();
    return;
  }
}

bool Watchdog::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stop_.notify_one();
  if (thread_.joinable()) thread_.join();
  return expired_;
}

// How the launch's processes stood when the deadline came, how it came, and a job's stop they did
// not hand on.
void note_deadline(Outcome& outcome, const Watchdog& watchdog) {
  const std::vector<ProcessAtDeadline>& processes = watchdog.at_deadline();
  outcome.at_deadline = describe_states(processes) + "; the deadline came " + watchdog.how_it_came();
  if (outcome.launcher_fault.empty()) outcome.launcher_fault = stop_not_handed_on(processes);
}

}  // namespace launch_parts

std::chrono::milliseconds deadline_from_environment() {
  const char* chosen = getenv("PROG_DEADLINE");
  if (chosen == nullptr || *chosen == '\0') return std::chrono::seconds(20);
  // From a millisecond, the clock's step here, to a day: beyond that the conversion would overflow
  // long before, and no run of a 17-byte program needs it.
  constexpr double kShortest = 0.001;
  constexpr double kLongest = 86400;
  char* end = nullptr;
  const double seconds = std::strtod(chosen, &end);
  if (end == chosen || *end != '\0' || !std::isfinite(seconds) || seconds < kShortest || seconds > kLongest)
    throw std::invalid_argument("the deadline \"" + std::string(chosen) +
                                "\" is not a number of seconds from 0.001 to 86400 (--deadline, PROG_DEADLINE)");
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}
