// The launch's process tree as /proc shows it, and its deadline: who is in it, how each process
// stands, who still holds the launch's outputs, and the end of all of it. The checker is the
// subreaper of everything it starts, so every process of a launch is its descendant.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case.h"
#include "proc_text.h"

namespace launch_parts {

// How long the readers may wait for the end of standard output and error once the launch has
// ended; only something still holding them can take longer.
constexpr std::chrono::milliseconds kGrace{500};

std::vector<pid_t> descendants();                  // of this process, zombies left out
std::string link_target(const std::string& path);  // what a symbolic link names, or empty
// The whole file, or what could be read of it: a /proc file of a process that has just ended
// reads as empty (or short), never as an error.
std::string file_bytes(const std::string& path);

// From /proc/PID/stat; nothing once the process is gone.
std::optional<ProcessStatus> process_status(pid_t pid);

// A process of the launch as the deadline found it.
struct ProcessAtDeadline {
  pid_t pid = 0;
  std::string name;  // as describe_process gives it
  ProcessStatus status{};
};
std::vector<ProcessAtDeadline> processes_now();  // every descendant of this process
std::string describe_states(const std::vector<ProcessAtDeadline>& processes);
// A job whose program stopped while the process the shell waits for (the group's leader, the
// launcher) did not: a shell never sees such a job stop. Empty when no process was so stopped.
std::string stop_not_handed_on(const std::vector<ProcessAtDeadline>& processes);

void kill_descendants();
// Kills and reaps whatever of the launch is left.
void end_whole_tree();
std::string describe_process(pid_t pid);  // "pid N (comm)"
std::string fd_link(int fd);              // what this process's descriptor names ("pipe:[N]")
// The checker's descendants that hold the file named by that link ("pipe:[N]", "/dev/pts/N"),
// described; empty where none does.
std::string descendants_holding(const std::string& target);
// Says who kept standard output or error open after the launch had ended, if anything did.
std::string lingering_holders(bool out_held, const std::string& out_target, bool err_held,
                              const std::string& err_target);

// How much a launch has been kept from running: each of its tasks' time waiting
// for a processor while it could run, and held by a CPU quota (schedstat's run_delay, which
// counts both), with the checker's own thread that follows it, since a traced process waits in
// its stop while the checker does. Read at each look; a task that ended between looks takes its
// last part along, so a launch of many short processes is credited somewhat less than it waited.
class HeldBack {
 public:
  explicit HeldBack(pid_t follower);
  // The time held back since the last look, over all tasks, at most `since` (a machine cannot
  // hold a launch back for longer than has passed, however many of its tasks waited).
  std::chrono::nanoseconds look(std::chrono::nanoseconds since);

 private:
  std::string follower_task() const;
  pid_t follower_;
  bool reads_;                         // whether the machine leaves descriptors for the reading
  std::map<pid_t, long long> waited_;  // each task's run_delay at the last look
};

// The deadline counts the launch's own time: the time passed less the time the machine held it
// back. A launch asleep, blocked, or spinning on a processor of its own meets it after the
// deadline's time, as on an idle machine; one kept waiting by a crowd or a quota later, in
// proportion. However much it is held back, it is ended at kMostStretch deadlines of time passed,
// so that every judgement is bounded.
constexpr int kMostStretch = 20;

// Kills the launch's whole tree once it has run past its deadline.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds deadline);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { stop(); }
  const std::atomic<bool>& expired() const { return expired_; }
  // The launch's processes as the deadline found them; read only after stop().
  const std::vector<ProcessAtDeadline>& at_deadline() const { return at_deadline_; }
  // How the deadline came, read only after stop(): "after 20.0 s of the launch's own time (21.4 s
  // passed, 1.4 s of it held back by the machine)".
  const std::string& how_it_came() const { return how_it_came_; }
  bool stop();

 private:
  void watch(std::chrono::milliseconds deadline, pid_t follower);

  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;
  std::atomic<bool> expired_{false};
  std::vector<ProcessAtDeadline> at_deadline_;
  std::string how_it_came_;
  std::thread thread_;
};

// How the launch's processes stood when the deadline came, how it came, and a job's stop they did
// not hand on.
void note_deadline(Outcome& outcome, const Watchdog& watchdog);

}  // namespace launch_parts
