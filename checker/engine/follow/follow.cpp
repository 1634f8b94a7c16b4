// Following a launch with ptrace: the loop of its events. Through the launcher's forks and execs
// to the process that executes the program (program_exec.*), what that process inherited there
// (inheritance.*), and from there the program's own system calls, with its entry and a fault
// applied (program_run.*), or, where an emulator runs the program, the calls it hands on for
// the program (forwarded_calls.*). A launcher that traces the program itself is left to it: a process
// has one tracer.
#include "follow.h"

#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "call_stops.h"
#include "forwarded_calls.h"
#include "host_arch.h"
#include "inheritance.h"
#include "machine.h"
#include "process_tree.h"
#include "program_exec.h"
#include "program_run.h"

namespace launch_parts {

long peek(pid_t pid, std::uint64_t address) {
  errno = 0;
  const long word = ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
  if (errno != 0) throw std::system_error(errno, std::generic_category(), "PTRACE_PEEKDATA");
  return word;
}

std::string read_string(pid_t pid, std::uint64_t address) {  // NOLINT(bugprone-easily-swappable-parameters)
  std::string text;
  for (std::uint64_t at = address; text.size() < 4096; at += sizeof(long)) {
    const long word = peek(pid, at);
    char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof word);
    for (const char byte : bytes) {
      if (byte == '\0') return text;
      text.push_back(byte);
    }
  }
  return text;
}

namespace {

// The request's data is a pointer or, for a signal to deliver, a number: ptrace takes either.
template <typename Data>
long checked_ptrace(__ptrace_request request, pid_t pid, void* address, Data data, const char* what) {
  const long result = ptrace(request, pid, address, data);
  if (result == -1 && errno != ESRCH) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

void resume(pid_t pid, long signal = 0) {
  // ESRCH: killed meanwhile (the deadline); its end is reported like any other.
  checked_ptrace(PTRACE_SYSCALL, pid, nullptr, signal, "PTRACE_SYSCALL");
}

bool is_group_stop(int status) {
  if (status >> 16 != PTRACE_EVENT_STOP) return false;
  const int signal = WSTOPSIG(status);
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

class Follower {
 public:
  Follower(pid_t root, const Follow& how)
      : root_(root),
        follow_(how),
        launch_(how.launch),
        inheritance_(how, root),
        run_(how.launch, how.outcome),
        forwarded_(how.launch, how.outcome) {
    tracees_.insert(root);
    // The root's own exec call comes before its first traced stop: it executes the program
    // itself when there is no launcher.
    if (launch_.launcher.empty()) exec_.entering_itself(root);
  }

  int run() {
    while (!root_ended_) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, __WALL);
      if (pid == -1) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "waitpid");
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        ended(pid, status);
      } else if (WIFSTOPPED(status)) {
        stopped(pid, status);
      }
    }
    // At the deadline the launch is over: what is left is killed where it stands, since one let go
    // before the watchdog's kill reaches it would run on untraced and write what its fault held back.
    if (follow_.past_deadline != nullptr && *follow_.past_deadline)
      for (const pid_t pid : tracees_) kill(pid, SIGKILL);
    step_aside(0);  // whatever of the tree is left is judged by what it holds, not traced
    if (program_ == 0 && follow_.outcome.launcher_fault.empty())
      follow_.outcome.launcher_fault = inheritance_.emulator_fault();
    if (program_ == 0 && follow_.outcome.not_followed.empty()) {
      exec_.never_executed(launch_, follow_.outcome);
      // Said where it matters: a traced launch whose emulator could not be told, so none of its
      // calls were taken for the program's.
      if (!follow_.outcome.not_followed.empty() && !follow_.outcome.emulated && (launch_.trace || launch_.fault))
        follow_.outcome.not_followed +=
            "; no process of the launch held the program's file mapped, so none was "
            "taken for its emulator";
    }
    return root_status_;
  }

 private:
  void ended(pid_t pid, int wait_status) {  // NOLINT(bugprone-easily-swappable-parameters): as waitpid gives them
    tracees_.erase(pid);
    calls_.ended(pid);
    if (pid == program_ && program_ != 0) follow_.outcome.program_wait_status = wait_status;
    if (pid == root_) {
      root_ended_ = true;
      root_status_ = wait_status;
    }
  }

  void stopped(pid_t pid, int status) {
    tracees_.insert(pid);
    if (aside_) {  // one that could not be let go at once: a vfork parent, a new child
      detach(pid, status);
      return;
    }
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (signal == (SIGTRAP | 0x80)) {
      system_call_stop(pid);
    } else if (event == PTRACE_EVENT_EXIT) {
      if (pid == root_ && program_ == 0) inheritance_.emulator_ending(pid);
      resume(pid);
    } else if (event == PTRACE_EVENT_EXEC) {
      // A thread other than the leader that executes takes the leader's id; its own is gone.
      unsigned long former = pid;
      if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &former) == 0 && static_cast<pid_t>(former) != pid)
        tracees_.erase(static_cast<pid_t>(former));
      vfork_parents_.erase(pid);
      calls_.executed(pid, static_cast<pid_t>(former));
      executed(pid, static_cast<pid_t>(former));
      resume(pid);
    } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
      // Known before the parent runs on, so a ptrace call of the parent's on it finds it ours.
      unsigned long child = 0;
      if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) tracees_.insert(static_cast<pid_t>(child));
      if (event == PTRACE_EVENT_VFORK) vfork_parents_[static_cast<pid_t>(child)] = pid;
      resume(pid);
    } else if (is_group_stop(status)) {
      checked_ptrace(PTRACE_LISTEN, pid, nullptr, nullptr, "PTRACE_LISTEN");
    } else if (event == PTRACE_EVENT_STOP || event != 0 || watch_trap(pid, signal)) {
      resume(pid);
    } else if (pid == program_ && is_fault(pid, signal)) {
      // Let it fault again untraced: a signal a tracer hands on is not the kernel's own fault
      // signal, which alone ends the first process of a PID namespace.
      tracees_.erase(pid);
      checked_ptrace(PTRACE_DETACH, pid, nullptr, 0L, "PTRACE_DETACH");
    } else {
      resume(pid, signal);  // a signal on its way to the tracee: deliver it
    }
  }

  // A trap of the watch's own breakpoints, taken away now; not the program's to receive.
  bool watch_trap(pid_t pid, int signal) {  // NOLINT(bugprone-easily-swappable-parameters): as waitpid gives them
    return pid == program_ && signal == SIGTRAP && run_.reached_breakpoint(pid);
  }

  static bool is_fault(pid_t pid, int signal) {  // NOLINT(bugprone-easily-swappable-parameters)
    if (signal != SIGSEGV && signal != SIGILL && signal != SIGBUS && signal != SIGFPE) return false;
    siginfo_t info{};
    return ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0 && info.si_code > 0;
  }

  void system_call_stop(pid_t pid) {
    const auto call = calls_.at_stop(pid);
    if (!call) {
      resume(pid);
      return;
    }
    const __ptrace_syscall_info& info = *call;
    if (pid != program_) {
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY &&
          (info.entry.nr == host_arch::kExecveCall || info.entry.nr == host_arch::kExecveatCall))
        exec_.entering(pid, info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == host_arch::kPtraceCall && !aside_) {
        follow_.outcome.not_followed = std::string(kTracedByLauncher) + " (" + describe_process(pid) +
                                       " made a ptrace call), and a process has only one tracer";
        step_aside(pid);
        return;
      }
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        forwarded_.entered(pid, info);
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && forwarded_.exited(pid, info)) {
        kill_descendants();  // the emulator spins for the program: ended as the program's spin is
      }
      resume(pid);
      return;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      run_.entered(pid, info);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && run_.exited(pid, info)) {
      // A spin is proven: the program would go on so until the deadline. The launch ends here as
      // the deadline would end it, every process where it stands (a launcher killed after its
      // program could report that death), its outcome saying why.
      kill_descendants();
    }
    resume(pid);
  }

  // `caller` is the thread that made the exec call, which becomes `pid`.
  void executed(pid_t pid, pid_t caller) {  // NOLINT(bugprone-easily-swappable-parameters): as ptrace gives them
    if (program_ != 0) return;
    // The first exec is the launch's own (the launcher's, or the program's): what the case
    // handed on, which the program must find again at its exec.
    inheritance_.launch_executed(pid);
    inheritance_.note_limits(pid, follow_.outcome);
    if (!exec_.executed(pid, caller)) return;
    program_ = pid;
    inheritance_.program_executed(pid, follow_.outcome);
    run_.started(pid);
  }

  // Lets every tracee go; `current` is one already stopped at a system-call entry. A thread
  // group's leader that has exited reports only when its other threads have, so no single
  // tracee is waited for: all are interrupted, and each is let go as it stops.
  void step_aside(pid_t current) {
    aside_ = true;
    tracees_.erase(current);
    for (auto it = tracees_.begin(); it != tracees_.end();)
      it = ptrace(PTRACE_INTERRUPT, *it, nullptr, nullptr) == -1 ? tracees_.erase(it) : std::next(it);
    // A vfork parent stops only once its child has executed, so it is let go when it reports.
    if (const auto waiting = vfork_parents_.find(current); waiting != vfork_parents_.end())
      tracees_.erase(waiting->second);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!tracees_.empty() && std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
      if (pid > 0 && (WIFEXITED(status) || WIFSIGNALED(status))) {
        ended(pid, status);
      } else if (pid > 0 && WIFSTOPPED(status)) {
        detach(pid, status);
      } else {
        for (auto it = tracees_.begin(); it != tracees_.end();)
          it = is_zombie(*it) ? tracees_.erase(it) : std::next(it);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Last, so that its own ptrace call finds every process free.
    if (current != 0) checked_ptrace(PTRACE_DETACH, current, nullptr, nullptr, "PTRACE_DETACH");
  }

  static bool is_zombie(pid_t pid) {
    const auto status = process_status(pid);
    return !status || status->state == 'Z';
  }

  void detach(pid_t pid, int status) {
    const int event = status >> 16;
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
      unsigned long child = 0;
      if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) tracees_.insert(static_cast<pid_t>(child));
    }
    const bool signal_stop = event == 0 && WSTOPSIG(status) != (SIGTRAP | 0x80);
    tracees_.erase(pid);
    ptrace(PTRACE_DETACH, pid, nullptr, signal_stop ? long{WSTOPSIG(status)} : 0L);
  }

  pid_t root_;
  const Follow& follow_;
  const Launch& launch_;
  Inheritance inheritance_;
  ProgramRun run_;
  ForwardedCalls forwarded_;
  ProgramExec exec_;
  std::set<pid_t> tracees_;
  std::map<pid_t, pid_t> vfork_parents_;  // vfork children that have not executed yet, to their parents
  CallStops calls_{!machine::call_info_lacking().empty()};
  pid_t program_ = 0;
  bool aside_ = false;
  bool root_ended_ = false;
  int root_status_ = 0;
};

}  // namespace

int follow(pid_t root, const Follow& how) { return Follower(root, how).run(); }

}  // namespace launch_parts
