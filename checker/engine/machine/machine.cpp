#include "machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "outputs.h"

namespace machine {
namespace {

std::string error_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Reaps a probe's child, whatever it was doing.
int reaped(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
  return status;
}

std::optional<Want> probe_trace() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;  // no pipe: a shortage each launch meets in turn
  const pid_t child = fork();
  if (child == 0) {
    close(ends[1]);
    char byte = 0;
    (void)read(ends[0], &byte, 1);
    _exit(0);
  }
  close(ends[0]);
  if (child < 0) {
    close(ends[1]);
    return std::nullopt;
  }
  const long seized = ptrace(PTRACE_SEIZE, child, nullptr, PTRACE_O_EXITKILL);
  const int error = errno;
  close(ends[1]);  // the child reads its end of file, and ends
  reaped(child);
  if (seized == 0) return std::nullopt;
  return Want{Need::Trace, "this machine refuses the checker ptrace",
              error_text("PTRACE_SEIZE of its own child", error),
              "give it ptrace: a container started with --cap-add=SYS_PTRACE or a seccomp profile that allows "
              "ptrace, or kernel.yama.ptrace_scope at most 1"};
}

// PTRACE_GET_SYSCALL_INFO (Linux 5.3) asked at a system-call stop of a child of its own: the
// error where the kernel lacks the request, empty where it answers or where no such stop could be
// made to ask at (a machine that refuses ptrace is a want of its own).
std::string probe_call_info() {
  const pid_t child = fork();
  if (child == 0) {
    // Stopped by its own signal, then let go to its next call: getppid's entry is the stop.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) (void)kill(getpid(), SIGSTOP);
    (void)getppid();
    _exit(0);
  }
  if (child < 0) return "";
  std::string refused;
  int status = 0;
  const auto stopped = [&] { return waitpid(child, &status, __WALL) == child && WIFSTOPPED(status); };
  if (stopped() && ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0 &&
      ptrace(PTRACE_SYSCALL, child, nullptr, 0L) == 0 && stopped() && WSTOPSIG(status) == (SIGTRAP | 0x80)) {
    __ptrace_syscall_info info{};
    // The buffer's size goes where the address would.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, child,
               reinterpret_cast<void*>(sizeof info),  // NOLINT(performance-no-int-to-ptr)
               &info) <= 0)
      refused = error_text("PTRACE_GET_SYSCALL_INFO at a system-call stop of its own child", errno);
  }
  kill(child, SIGKILL);
  reaped(child);
  return refused;
}

// kcmp's KCMP_FILE on two descriptors of one open file of its own: the error where the kernel
// lacks the call (gVisor's) or a filter refuses it, empty where it answers.
std::string probe_kcmp() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "";  // a shortage each launch meets in turn
  const long same = syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, ends[0], ends[0]);
  const int error = errno;
  close(ends[0]);
  close(ends[1]);
  return same == 0 ? "" : error_text("kcmp of two descriptors of its own", error);
}

// A terminal as a case makes it, its slave closed: Linux ends the master's reading at once (EIO).
// A second is allowed where it does not, since the answer is the kernel's own and not its speed.
std::string probe_terminal_hangup() {
  std::pair<launch_parts::Fd, launch_parts::Fd> terminal;
  try {
    terminal = launch_parts::make_terminal(false);
  } catch (const std::system_error&) {
    return "";  // no terminal: the cases that need one are not judged, which the wants say
  }
  terminal.second.reset();
  pollfd master{terminal.first.get(), POLLIN, 0};
  constexpr int kWaitMilliseconds = 1000;
  if (poll(&master, 1, kWaitMilliseconds) > 0) return "";
  return "a pseudo-terminal's master gave no end in " + std::to_string(kWaitMilliseconds / 1000) +
         " s after its one slave descriptor closed";
}

// The terminal a case makes, then /dev/tty opened as the controlling terminal of a new session in
// a child: what the terminal cases need, made as they make it.
void probe_terminals(std::vector<Want>& found) {
  std::pair<launch_parts::Fd, launch_parts::Fd> terminal;
  try {
    terminal = launch_parts::make_terminal(false);
  } catch (const std::system_error& error) {
    if (is_shortage(error.code())) return;  // a shortage, not a want: each case meets it in turn
    found.push_back({Need::Terminal, "this machine gives the checker no pseudo-terminal", error.what(),
                     "mount devpts at /dev/pts with /dev/ptmx beside it (bwrap --dev /dev gives both)"});
    found.push_back({Need::DevTty, found.back().gist, found.back().seen, found.back().remedy});
    return;
  }
  const int slave = terminal.second.get();
  const pid_t child = fork();
  if (child == 0) {
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(0);  // judged by the launch itself
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    _exit(tty >= 0 ? 0 : std::min(errno, 125) + 1);
  }
  if (child < 0) return;
  const int status = reaped(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) return;
  found.push_back({Need::DevTty, "this machine has no /dev/tty to open",
                   error_text("open of /dev/tty on the controlling terminal", WEXITSTATUS(status) - 1),
                   "give it the device: mknod -m 666 /dev/tty c 5 0 (bwrap --dev /dev gives it)"});
}

std::optional<Want> probe_proc() {
  std::ifstream stat("/proc/self/stat");
  long pid = 0;
  if (!(stat >> pid))
    return Want{Need::OwnProc, "this machine has no /proc", "/proc/self/stat cannot be read",
                "mount it: mount -t proc proc /proc (bwrap --proc /proc)"};
  if (pid != getpid())
    return Want{
        Need::OwnProc, "this machine's /proc is of another PID namespace",
        "/proc/self is process " + std::to_string(pid) + ", and the checker is " + std::to_string(getpid()),
        "mount /proc anew in the checker's PID namespace (unshare --pid --fork --mount-proc; bwrap --proc /proc)"};
  return std::nullopt;
}

std::optional<Want> probe_device(Need need, const char* path, unsigned minor_number) {
  const std::string gist = std::string("this machine has no ") + path;
  const std::string remedy = "give it the device: mknod -m 666 " + std::string(path) + " c 1 " +
                             std::to_string(minor_number) + " (bwrap --dev /dev gives it)";
  launch_parts::Fd opened;
  try {
    opened = launch_parts::open_device(path);  // as each launch opens it
  } catch (const std::system_error& error) {
    if (is_shortage(error.code())) return std::nullopt;
    return Want{need, gist, error.what(), remedy};
  }
  struct stat device = {};
  if (fstat(opened.get(), &device) == 0 && S_ISCHR(device.st_mode) && major(device.st_rdev) == 1 &&
      minor(device.st_rdev) == minor_number)
    return std::nullopt;
  return Want{need, gist, std::string(path) + " is not the kernel's device 1:" + std::to_string(minor_number), remedy};
}

// ---- What the limits leave room for.

// What one job may hold at once: its helper process and its threads (the readers of the
// launch's outputs and the watchdog), and the launch's processes (a launcher, the program, the
// shell's side of a job-control case and its job).
constexpr long kTasksPerJob = 8;
// What the command holds beside its jobs: its own threads, and its own launches when it runs one.
constexpr long kTasksOfCommand = 8;
// Descriptors: a helper's pipe held by the command for each job, and the command's own launch.
constexpr long kDescriptorsOfCommand = 32;
// Memory, measured as a cgroup's peak with no launcher (docs/machines.md): 11 MiB with one job, 56
// with 15; a launcher's own memory comes on top, which the checker cannot know.
constexpr long kMebibyte = 1L << 20U;
constexpr long kMebibytesPerJob = 8;
constexpr long kMebibytesOfCommand = 16;

long number_in(const std::string& path) {
  std::ifstream file(path);
  long value = -1;
  if (!(file >> value)) return -1;
  return value;
}

// Every task of the machine, as the fourth field of /proc/loadavg counts them ("1/345"): more than
// this user's own, and read at once, where counting the user's reads every process's status.
long tasks_on_machine() {
  std::ifstream loadavg("/proc/loadavg");
  std::string load1;
  std::string load5;
  std::string load15;
  std::string running_of_all;
  if (!(loadavg >> load1 >> load5 >> load15 >> running_of_all)) return -1;
  const std::size_t slash = running_of_all.find('/');
  if (slash == std::string::npos) return -1;
  char* end = nullptr;
  const long all = std::strtol(running_of_all.c_str() + slash + 1, &end, 10);
  return end != nullptr && *end == '\0' && all >= 0 ? all : -1;
}

// Tasks (threads, processes) of this real user, as RLIMIT_NPROC counts them.
long tasks_of_user() {
  std::error_code unreadable;
  const std::filesystem::directory_iterator processes("/proc", unreadable);
  if (unreadable) return -1;
  long tasks = 0;
  const std::string uid = std::to_string(getuid());
  for (const auto& entry : processes) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.front() < '0' || name.front() > '9') continue;
    std::ifstream status(entry.path() / "status");
    bool mine = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream fields(line.substr(4));
        std::string real;
        fields >> real;
        mine = real == uid;
        if (!mine) break;
      } else if (mine && line.rfind("Threads:", 0) == 0) {
        tasks += std::strtol(line.c_str() + 8, nullptr, 10);
        break;
      }
    }
  }
  return tasks;
}

// What a cgroup controller's limit still leaves the checker, in its cgroup and every ancestor,
// the least of them, or -1 for no bound: the unified hierarchy's files, or the controller's own
// hierarchy's (cgroup v1). `where` names the cgroup whose limit it is.
struct LimitFiles {
  const char* controller = nullptr;
  const char* most = nullptr;  // "max" reads as no number, and v1's "no limit" as a number beyond any use
  const char* now = nullptr;
  const char* v1_most = nullptr;
  const char* v1_now = nullptr;
};
// A cgroup of the checker's, or one of its ancestors, with the controller's files there.
struct Place {
  std::string folder;  // under /sys/fs/cgroup
  std::string cgroup;  // as /proc/self/cgroup names it: "/", "/user.slice"
  const char* most = nullptr;
  const char* now = nullptr;
};

// The checker's cgroup and each of its ancestors, in the unified hierarchy and in the controller's
// own (cgroup v1), from /proc/self/cgroup.
std::vector<Place> cgroup_places(const LimitFiles& files) {
  std::ifstream membership("/proc/self/cgroup");
  std::vector<Place> places;
  const auto with_ancestors = [&places](const std::string& root, std::string path, const char* most, const char* now) {
    for (;;) {
      places.push_back({root + (path == "/" ? "" : path), path.empty() ? "/" : path, most, now});
      if (path.empty() || path == "/") return;
      path.resize(path.rfind('/'));
    }
  };
  for (std::string line; std::getline(membership, line);) {
    const std::size_t colon = line.find(':');
    const std::size_t second = line.find(':', colon + 1);
    if (colon == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(colon + 1, second - colon - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (line.compare(0, colon, "0") == 0 && controllers == ",,") {
      with_ancestors("/sys/fs/cgroup", path, files.most, files.now);
      with_ancestors("/sys/fs/cgroup/unified", path, files.most, files.now);
    } else if (controllers.find("," + std::string(files.controller) + ",") != std::string::npos) {
      with_ancestors("/sys/fs/cgroup/" + std::string(files.controller), path, files.v1_most, files.v1_now);
    }
  }
  return places;
}

long cgroup_left(const LimitFiles& files, std::string& where) {
  long least = -1;
  for (const Place& place : cgroup_places(files)) {
    const long most = number_in(place.folder + "/" + place.most);
    const long now = number_in(place.folder + "/" + place.now);
    if (most < 0 || now < 0 || (least >= 0 && most - now >= least)) continue;
    least = std::max(0L, most - now);
    where = "the cgroup " + place.cgroup + " (" + place.most + " " + std::to_string(most) + ")";
  }
  return least;
}

long open_descriptors() {
  std::error_code unreadable;
  const std::filesystem::directory_iterator descriptors("/proc/self/fd", unreadable);
  if (unreadable) return 0;
  return static_cast<long>(std::distance(begin(descriptors), end(descriptors)));
}

// What one launch may need at most: the job-control cases hold the most (24 descriptors; with 16
// the shell's side of their job cannot make its pipe), and the tasks of one job.
constexpr long kDescriptorsPerLaunch = 24;
constexpr long kTasksPerLaunch = kTasksPerJob;

// Limits so low that a launch alone may not fit.
void probe_limits(std::vector<Want>& found) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY &&
      static_cast<long>(limit.rlim_max) - open_descriptors() < kDescriptorsPerLaunch)
    found.push_back({Need::Descriptors, "this machine lets the checker open too few descriptors",
                     "a hard limit of " + std::to_string(limit.rlim_max) + " (ulimit -Hn), fewer than the " +
                         std::to_string(kDescriptorsPerLaunch) + " a launch may hold",
                     "raise it: ulimit -n 1024, or a container's --ulimit nofile=1024"});
  if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const long bound = tasks_on_machine();
    const bool room_for_all =
        bound >= 0 && static_cast<long>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<long>::max())) - bound >=
                          kTasksPerLaunch;
    const long used = room_for_all ? 0 : tasks_of_user();
    if (used >= 0 && static_cast<long>(limit.rlim_cur) - used < kTasksPerLaunch)
      found.push_back({Need::Processes, "this machine lets the checker start too few processes",
                       "a limit of " + std::to_string(limit.rlim_cur) + " for this user (ulimit -u), " +
                           std::to_string(used) + " of them running, and a launch may need " +
                           std::to_string(kTasksPerLaunch),
                       "raise it: ulimit -u 256, or a container's --pids-limit"});
  }
}

std::vector<Want> probe() {
  std::vector<Want> found;
  (void)launch_parts::folder_writable();  // known before the helpers, which share it
  probe_limits(found);
  for (auto want : {probe_device(Need::NullDevice, "/dev/null", 3), probe_device(Need::FullDevice, "/dev/full", 7),
                    probe_proc(), probe_trace()})
    if (want) found.push_back(*std::move(want));
  probe_terminals(found);
  return found;
}

// As the checker was started: read on the first use, which settle_limits makes before it raises it.
rlimit& started_limit() {
  static rlimit limit = [] {
    rlimit now{RLIM_INFINITY, RLIM_INFINITY};
    (void)getrlimit(RLIMIT_NOFILE, &now);
    return now;
  }();
  return limit;
}

}  // namespace

long oom_kills() {
  // The files, found once: the checker's cgroup does not change.
  static const std::vector<std::string> files = [] {
    std::vector<std::string> found;
    for (const Place& place :
         cgroup_places({"memory", "memory.events", "memory.events", "memory.oom_control", "memory.oom_control"}))
      if (const std::string file = place.folder + "/" + place.most; access(file.c_str(), R_OK) == 0)
        found.push_back(file);
    return found;
  }();
  if (files.empty()) return -1;
  long kills = 0;
  for (const std::string& file : files) {
    std::ifstream events(file);
    for (std::string line; std::getline(events, line);)
      if (line.rfind("oom_kill ", 0) == 0) kills += std::strtol(line.c_str() + 9, nullptr, 10);
  }
  return kills;
}

const std::vector<Want>& wants() {
  static const std::vector<Want> found = probe();
  return found;
}

const std::string& call_info_lacking() {
  static const std::string found = probe_call_info();
  return found;
}

const std::string& kcmp_lacking() {
  static const std::string found = probe_kcmp();
  return found;
}

const std::string& terminal_hangup_lacking() {
  static const std::string found = probe_terminal_hangup();
  return found;
}

const Want* lacking(Need need) {
  const auto& found = wants();
  const auto want = std::find_if(found.begin(), found.end(), [need](const Want& each) { return each.need == need; });
  return want == found.end() ? nullptr : &*want;
}

void not_hosted(const std::string& gist, const std::string& detail) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
    ::testing::Test::RecordProperty(kNotHostedProperty, gist);
  throw NotHosted(detail.empty() ? gist : gist + " (" + detail + ")");
}

bool is_shortage(int error) { return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE; }
bool is_shortage(const std::error_code& error) {
  return error.category() == std::generic_category() && is_shortage(error.value());
}

std::string shortage_gist(int error) {
  if (error == EMFILE || error == ENFILE) return "this machine ran out of descriptors for the checker";
  if (error == ENOMEM) return "this machine ran out of memory for the checker";
  return "this machine ran out of processes or threads for the checker";
}

void settle_limits() {
  constexpr std::size_t kThreadStack = std::size_t{1} << 20U;
  pthread_attr_t small{};
  if (pthread_attr_init(&small) == 0) {
    if (pthread_attr_setstacksize(&small, kThreadStack) == 0) (void)pthread_setattr_default_np(&small);
    (void)pthread_attr_destroy(&small);
  }
  rlimit limit = started_limit();
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

const rlimit& started_descriptor_limit() { return started_limit(); }

std::optional<CpuQuota> cpu_quota() {
  std::optional<CpuQuota> least;
  for (const Place& place : cgroup_places({"cpu", "cpu.max", "cpu.max", "cpu.cfs_quota_us", "cpu.cfs_period_us"})) {
    long quota = -1;
    long period = -1;
    std::string files;
    if (std::string(place.most) == "cpu.max") {  // "max 100000", or "5000 100000"
      std::ifstream line(place.folder + "/cpu.max");
      std::string most;
      if (!(line >> most >> period) || most == "max") continue;
      quota = number_in(place.folder + "/cpu.max");
      files = "cpu.max " + most + " " + std::to_string(period);
    } else {  // cgroup v1: a quota of -1 is none
      quota = number_in(place.folder + "/" + place.most);
      period = number_in(place.folder + "/" + place.now);
      files =
          std::string(place.most) + " " + std::to_string(quota) + " per " + place.now + " " + std::to_string(period);
    }
    if (quota <= 0 || period <= 0) continue;
    const double processors = static_cast<double>(quota) / static_cast<double>(period);
    if (least && least->processors <= processors) continue;
    least = CpuQuota{processors, "the cgroup " + place.cgroup + " (" + files + ")"};
  }
  return least;
}

JobRoom room_for_jobs(unsigned wanted, bool asked) {
  JobRoom room{wanted, ""};
  // A quota of a share of a processor shares that share among the launches: the default jobs are
  // as many as it holds whole processors, rounded up; jobs asked for are the user's own.
  if (const auto quota = cpu_quota(); quota && !asked) {
    const double most = std::ceil(quota->processors - 1e-9);
    if (most < static_cast<double>(room.jobs)) {
      room.jobs = static_cast<unsigned>(std::max(1.0, most));
      std::ostringstream share;
      share << std::setprecision(3) << quota->processors;
      room.bound = "the CPU quota of " + share.str() + (share.str() == "1" ? " processor" : " processors") + " in " +
                   quota->where + " leaves room for " + std::to_string(room.jobs);
    }
  }
  const auto bound_by = [&room](long left, long per_job, long of_command, const std::string& what) {
    if (left < 0) return;
    const long jobs = std::max(1L, (left - of_command) / per_job);
    if (jobs >= static_cast<long>(room.jobs)) return;
    room.jobs = static_cast<unsigned>(jobs);
    room.bound = what + " leaves room for " + std::to_string(jobs);
  };
  rlimit processes{};
  if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    const long most = static_cast<long>(std::min<rlim_t>(processes.rlim_cur, std::numeric_limits<long>::max()));
    // The user's own tasks are counted only where every task of the machine could bound the jobs.
    const long bound = tasks_on_machine();
    const bool room_for_all = bound >= 0 && most - bound - kTasksOfCommand >= kTasksPerJob * static_cast<long>(wanted);
    const long used = room_for_all ? -1 : tasks_of_user();
    if (used >= 0)
      bound_by(most - used, kTasksPerJob, kTasksOfCommand,
               "the limit of " + std::to_string(most) + " processes for this user (ulimit -u), " +
                   std::to_string(used) + " of them running,");
  }
  std::string cgroup;
  if (const long left = cgroup_left({"pids", "pids.max", "pids.current", "pids.max", "pids.current"}, cgroup);
      left >= 0)
    bound_by(left, kTasksPerJob, kTasksOfCommand, "the room for " + std::to_string(left) + " more tasks in " + cgroup);
  if (const long left = cgroup_left(
          {"memory", "memory.max", "memory.current", "memory.limit_in_bytes", "memory.usage_in_bytes"}, cgroup);
      left >= 0)
    bound_by(left / kMebibyte, kMebibytesPerJob, kMebibytesOfCommand,
             "the room for " + std::to_string(left / kMebibyte) + " MiB more in " + cgroup);
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    const long most = static_cast<long>(std::min<rlim_t>(descriptors.rlim_cur, std::numeric_limits<long>::max()));
    bound_by(most - open_descriptors(), 1, kDescriptorsOfCommand,
             "the limit of " + std::to_string(most) + " descriptors (ulimit -n)");
  }
  return room;
}

}  // namespace machine
