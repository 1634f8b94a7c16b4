// Following a launch with ptrace: through the launcher's forks and execs to the process that
// executes the program, and from there the program's own system calls, with an entry or a fault
// applied. A launcher that traces the program itself is left to it: a process has one tracer.
#include "follow.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "binfmt.h"
#include "elf_image.h"
#include "host_arch.h"
#include "job_control.h"
#include "launch.h"
#include "outputs.h"
#include "process_tree.h"

namespace launch_parts {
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

long peek(pid_t pid, std::uint64_t address) {
  errno = 0;
  const long word = ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
  if (errno != 0) throw std::system_error(errno, std::generic_category(), "PTRACE_PEEKDATA");
  return word;
}

// A string of the tracee's, such as an exec's path, up to its terminating zero or 4096 bytes.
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

// Since 5.18 the kernel turns an empty argument vector into {""}; rebuild the older layout
// (argc 0, then the vector's terminating null) by dropping that one slot from the stack.
void make_name_null(pid_t pid, host_arch::ProgramRegisters& regs) {
  const std::uint64_t stack = regs.stack_pointer();
  const long argc = peek(pid, stack);
  if (argc == 0) return;
  if (argc != 1 || peek(pid, stack + 16) != 0) throw std::runtime_error("unexpected initial stack");
  if (ptrace(PTRACE_POKEDATA, pid, stack + 8, 0L) == -1)
    throw std::system_error(errno, std::generic_category(), "PTRACE_POKEDATA");
  regs.set_stack_pointer(stack + 8);
}

// Marks the vDSO's entry of the auxiliary vector AT_IGNORE, which the C library passes over: it
// then finds no vDSO, and its clock reads become system calls, as on a host without a vDSO clock.
void hide_vdso(pid_t pid, std::uint64_t stack) {
  constexpr std::uint64_t kWord = sizeof(long);
  const auto index = vdso_entry_index([pid, stack](std::size_t at) -> std::optional<std::uint64_t> {
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid, stack + (at * kWord), nullptr);
    if (errno != 0) return std::nullopt;
    return static_cast<std::uint64_t>(word);
  });
  if (index && ptrace(PTRACE_POKEDATA, pid, stack + (*index * kWord), static_cast<long>(AT_IGNORE)) == -1)
    throw std::system_error(errno, std::generic_category(), "PTRACE_POKEDATA");
}

bool is_group_stop(int status) {
  if (status >> 16 != PTRACE_EVENT_STOP) return false;
  const int signal = WSTOPSIG(status);
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

std::string sink_word(Sink sink) {
  switch (sink) {
    case Sink::Terminal: return "terminal";
    case Sink::File: return "file";
    case Sink::Null: return "null device";
    case Sink::Full: return "full device";
    case Sink::FullPipe:
    case Sink::GoneReader:
    case Sink::Pipe: return "pipe";
    case Sink::GonePeerStream:
    case Sink::LoneDatagram: return "socket";
    case Sink::DevTty:
    case Sink::Closed: break;
  }
  return "output";
}

class Follower {
 public:
  Follower(pid_t root, const Follow& follow) : root_(root), follow_(follow), launch_(follow.launch) {
    struct stat program = {};
    if (stat(program_path().c_str(), &program) != 0)
      throw std::system_error(errno, std::generic_category(), program_path());
    program_device_ = program.st_dev;
    program_inode_ = program.st_ino;
    program_size_ = program.st_size;
    tracees_.insert(root);
    // The root's own exec call comes before its first traced stop: it executes the program
    // itself when there is no launcher.
    execs_program_[root] = launch_.launcher.empty();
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
    if (follow_.past_deadline)
      for (const pid_t pid : tracees_) kill(pid, SIGKILL);
    step_aside(0);  // whatever of the tree is left is judged by what it holds, not traced
    if (program_ == 0 && follow_.outcome.launcher_fault.empty()) follow_.outcome.launcher_fault = emulator_fault_;
    if (program_ == 0 && follow_.outcome.not_followed.empty()) never_executed();
    return root_status_;
  }

 private:
  void ended(pid_t pid, int wait_status) {  // NOLINT(bugprone-easily-swappable-parameters): as waitpid gives them
    tracees_.erase(pid);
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
      if (pid == root_ && program_ == 0) check_emulator_output(pid);
      resume(pid);
    } else if (event == PTRACE_EVENT_EXEC) {
      // A thread other than the leader that executes takes the leader's id; its own is gone.
      unsigned long former = pid;
      if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &former) == 0 && static_cast<pid_t>(former) != pid)
        tracees_.erase(static_cast<pid_t>(former));
      vfork_parents_.erase(pid);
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
    } else if (event == PTRACE_EVENT_STOP || event != 0) {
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

  static bool is_fault(pid_t pid, int signal) {  // NOLINT(bugprone-easily-swappable-parameters)
    if (signal != SIGSEGV && signal != SIGILL && signal != SIGBUS && signal != SIGFPE) return false;
    siginfo_t info{};
    return ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0 && info.si_code > 0;
  }

  void system_call_stop(pid_t pid) {
    __ptrace_syscall_info info{};
    // The buffer's size goes where the address would.
    checked_ptrace(PTRACE_GET_SYSCALL_INFO, pid,
                   reinterpret_cast<void*>(sizeof info),  // NOLINT(performance-no-int-to-ptr)
                   &info, "PTRACE_GET_SYSCALL_INFO");
    if (pid != program_) {
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY &&
          (info.entry.nr == host_arch::kExecveCall || info.entry.nr == host_arch::kExecveatCall))
        note_exec_target(pid, info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == host_arch::kPtraceCall && !aside_) {
        follow_.outcome.not_followed = "the launcher traces the program itself (" + describe_process(pid) +
                                       " made a ptrace call), and a process has only one tracer";
        step_aside(pid);
        return;
      }
      resume(pid);
      return;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      SystemCall call{info.entry.nr, {}, 0};
      std::copy(std::begin(info.entry.args), std::end(info.entry.args), call.args);
      follow_.outcome.calls.push_back(call);
      inject_at_entry(pid, call);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && !follow_.outcome.calls.empty()) {
      follow_.outcome.calls.back().result = info.exit.rval;
      if (changed_) finish_injection(pid, *changed_);
    }
    resume(pid);
  }

  // The program sees the answer chosen, and its argument registers as it left them: code after
  // a system call may rely on them, since the kernel keeps them.
  void finish_injection(pid_t pid, const host_arch::ProgramRegisters& before) {
    host_arch::ProgramRegisters regs;
    if (regs.read(pid)) {
      regs.set_argument(0, before.argument(0));
      regs.set_argument(2, before.argument(2));
      if (answer_) {
        regs.set_result(*answer_);
        follow_.outcome.calls.back().result = *answer_;
      }
      regs.write(pid);
    }
    answer_.reset();
    changed_.reset();
  }

  void inject_at_entry(pid_t pid, const SystemCall& call) {
    const auto& fault = launch_.fault;
    if (!fault) return;
    const bool asked_for =
        std::find(fault->calls.begin(), fault->calls.end(), static_cast<long>(call.number)) != fault->calls.end();
    if (!asked_for) return;
    if (fault->first_argument && call.args[0] != *fault->first_argument) return;
    if (fault->second_argument && call.args[1] != *fault->second_argument) return;
    ++matching_calls_;
    if (fault->occurrence != 0 && matching_calls_ != fault->occurrence) return;
    host_arch::ProgramRegisters regs;
    if (!regs.read(pid)) return;
    changed_ = regs;
    switch (fault->action) {
      case Fault::Action::Fail:
        answer_ = -fault->value;
        regs.skip_call();
        break;
      case Fault::Action::Answer:
        answer_ = fault->value;
        regs.skip_call();
        break;
      case Fault::Action::Truncate: regs.set_argument(2, static_cast<std::uint64_t>(fault->value)); break;
      case Fault::Action::QueryOnly: regs.set_argument(0, 0); break;
    }
    regs.write(pid);
    ++follow_.outcome.faults_injected;
  }

  bool is_program_file(const std::string& path) const {
    struct stat file = {};
    return stat(path.c_str(), &file) == 0 && file.st_dev == program_device_ && file.st_ino == program_inode_;
  }

  // Whether an exec that a launcher's process is entering names the program's own file, told at
  // its entry, while the directory or descriptor that the path is relative to is still there.
  void note_exec_target(pid_t pid, const __ptrace_syscall_info& info) {
    const bool relative_to_descriptor = info.entry.nr == host_arch::kExecveatCall;
    std::string path;
    try {
      path = read_string(pid, info.entry.args[relative_to_descriptor ? 1 : 0]);
    } catch (const std::system_error&) {  // a bad address, which the exec refuses in turn; or killed meanwhile
      execs_program_[pid] = false;
      return;
    }
    const std::string process = "/proc/" + std::to_string(pid);
    if (relative_to_descriptor && path.empty()) {  // AT_EMPTY_PATH: the descriptor itself
      path = process + "/fd/" + std::to_string(static_cast<int>(info.entry.args[0]));
    } else if (path.empty() || path.front() != '/') {
      const int directory = static_cast<int>(info.entry.args[0]);
      path.insert(0, (relative_to_descriptor && directory != AT_FDCWD ? process + "/fd/" + std::to_string(directory)
                                                                      : process + "/cwd") +
                         "/");
    }
    execs_program_[pid] = is_program_file(path);
  }

  bool is_program(pid_t pid) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (is_program_file(exe)) return true;
    struct stat image = {};
    if (stat(exe.c_str(), &image) != 0) return false;
    if (image.st_size != program_size_) return false;
    if (program_bytes_.empty()) program_bytes_ = file_bytes(program_path());
    return file_bytes(exe) == program_bytes_;
  }

  // `caller` is the thread that made the exec call, which becomes `pid`.
  void executed(pid_t pid, pid_t caller) {  // NOLINT(bugprone-easily-swappable-parameters): as ptrace gives them
    if (program_ != 0) return;
    // The first exec is the launch's own (the launcher's, or the program's): what the case
    // handed on, which the program must find again at its exec.
    if (!handed_signals_) handed_signals_ = signals_of(pid);
    const bool program_named = execs_program_[caller];
    execs_program_.erase(caller);
    if (!is_program(pid)) {
      const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
      // The program's path was executed, and the kernel ran the interpreter registered for it.
      if (program_named) {
        if (auto handler = binfmt_handler_for(program_path()); handler && same_file(exe, handler->interpreter)) {
          binfmt_ = std::move(handler);
          return;
        }
      }
      others_.push_back(link_target(exe));
      return;
    }
    program_ = pid;
    check_standard_output(pid);
    if (follow_.outcome.launcher_fault.empty() && handed_signals_)
      follow_.outcome.launcher_fault = signals_fault(*handed_signals_, signals_of(pid));
    if (follow_.outcome.launcher_fault.empty()) check_terminal(pid);
    if (launch_.entry == Entry::Main && !launch_.hide_vdso) return;
    host_arch::ProgramRegisters regs;
    if (!regs.read(pid)) return;
    if (launch_.hide_vdso) hide_vdso(pid, regs.stack_pointer());
    if (launch_.entry == Entry::NullName) make_name_null(pid, regs);
    if (launch_.entry == Entry::SuccessExit)
      regs.set_instruction_pointer(unique_symbol(load_elf(program_path()), "success_exit").st_value);
    regs.write(pid);
  }

  // Whether the process's descriptor 1 is the very open file the case made, not merely the same file.
  // Which signals a process ignores and blocks, as /proc shows them at an exec.
  static std::optional<SignalMasks> signals_of(pid_t pid) {
    return parse_signal_masks(file_bytes("/proc/" + std::to_string(pid) + "/status"));
  }

  static std::string signal_names(std::uint64_t set) {
    std::string names;
    for (int number = 1; number <= 64; ++number)
      if ((set & (std::uint64_t{1} << (number - 1))) != 0) names += (names.empty() ? "" : ", ") + signal_name(number);
    return names;
  }

  // The program must meet its signals as the case left them: a launcher that ignores SIGPIPE or
  // blocks a signal changes how the program ends, whether or not a case shows it.
  // Only the standard signals: the real-time ones include the C library's own (32 and 33), which
  // posix_spawn leaves ignored in its child, and none of them reaches the contract.
  static std::string signals_fault(const SignalMasks& handed, const std::optional<SignalMasks>& found) {
    if (!found) return "";
    constexpr std::uint64_t kStandardSignals = (std::uint64_t{1} << 31) - 1;  // 1 to 31
    std::string changes;
    const auto note = [&changes](std::uint64_t set, const char* what) {
      set &= kStandardSignals;
      if (set != 0) changes += (changes.empty() ? "" : "; ") + signal_names(set) + " " + what;
    };
    note(found->ignored & ~handed.ignored, "ignored, though the case did not ignore it");
    note(handed.ignored & ~found->ignored, "no longer ignored, though the case ignored it");
    note(found->blocked & ~handed.blocked, "blocked, though the case did not block it");
    note(handed.blocked & ~found->blocked, "no longer blocked, though the case blocked it");
    return changes.empty() ? "" : "the program started with " + changes;
  }

  // One field of what /proc tells of the process's descriptor 1 ("pos:", "flags:"), or -1.
  static long long output_info(pid_t pid, std::string_view field, int base) {
    return fdinfo_field(file_bytes("/proc/" + std::to_string(pid) + "/fdinfo/1"), field, base);
  }

  // The status flags of the process's descriptor 1 (octal in /proc).
  static int flags_of_output(pid_t pid) { return static_cast<int>(output_info(pid, "flags:", 8)); }

  bool holds_case_output(pid_t pid) const {
    return follow_.reference_fd >= 0 &&
           syscall(host_arch::kKcmpCall, getpid(), pid, KCMP_FILE, follow_.reference_fd, 1) == 0;
  }

  // At its exec the program must hold, as descriptor 1, the very open file the case made: not a
  // relay, not a log file that took the free number, not the same path opened again.
  void check_standard_output(pid_t pid) {
    const std::string fd_path = "/proc/" + std::to_string(pid) + "/fd/1";
    const std::string held = link_target(fd_path);
    std::string& fault = follow_.outcome.launcher_fault;
    if (launch_.sink == Sink::Closed) {
      if (!held.empty()) fault = "descriptor 1 of the program was " + held + ", but the case had closed it";
      return;
    }
    if (held.empty()) {
      fault = closed_output_fault(launch_.sink);
      return;
    }
    // Opened as /dev/tty in the suite's child, so its description is not one the suite holds.
    if (launch_.sink == Sink::DevTty) {
      if (held != "/dev/tty") fault = "descriptor 1 of the program was " + held + ", not the /dev/tty the case opened";
      if (fault.empty()) fault = status_flags_fault(O_RDWR, flags_of_output(pid));
      return;
    }
    if (!holds_case_output(pid)) {
      fault =
          "descriptor 1 of the program was " + held + ", not the open " + sink_word(launch_.sink) + " the case made";
      return;
    }
    fault = status_flags_fault(follow_.status_flags, flags_of_output(pid));
    if (!fault.empty()) return;
    if (launch_.sink == Sink::File) {
      const long long position = output_info(pid, "pos:", 10);
      if (position != static_cast<long long>(kEarlierFileBytes.size()))
        fault = "descriptor 1 of the program stood at offset " + std::to_string(position) +
                " of the file, not at the end of the " + std::to_string(kEarlierFileBytes.size()) +
                " bytes already in it";
    }
  }

  // On the case's terminal the program must meet the modes the case set, in the terminal's
  // session (whose leader is the launch's first process) and in its foreground group: a launcher
  // that cooks the output, or moves the program out of the job the case made, changes what the
  // terminal shows or whom its job control reaches.
  void check_terminal(pid_t pid) {
    if (!follow_.terminal_modes) return;
    std::string& fault = follow_.outcome.launcher_fault;
    termios found{};
    if (tcgetattr(follow_.reference_fd, &found) == 0) fault = terminal_modes_fault(*follow_.terminal_modes, found);
    if (!fault.empty()) return;
    if (const auto place = process_status(pid)) fault = job_place_fault(*place, root_);
  }

  // An emulator runs the program inside itself, so the program's descriptor 1 is the emulator's:
  // a log file that took the number after the case closed it receives the program's output.
  // Kept until the end: a leader that ends only because another of its threads executes the
  // program reports its exit first, and is then the program.
  void check_emulator_output(pid_t pid) {
    const std::string held = link_target("/proc/" + std::to_string(pid) + "/fd/1");
    if (held.empty()) return;
    // /dev/tty is opened in the case's own child, so no description of the checker's matches it.
    const bool ours =
        launch_.sink == Sink::DevTty ? held == "/dev/tty" : launch_.sink != Sink::Closed && holds_case_output(pid);
    if (!ours) emulator_fault_ = emulator_output_fault(launch_.sink, held);
  }

  static bool same_file(const std::string& one, const std::string& other) {
    struct stat first = {};
    struct stat second = {};
    return stat(one.c_str(), &first) == 0 && stat(other.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
  }

  void never_executed() {
    if (binfmt_) {
      follow_.outcome.not_followed =
          "emulated, not executed: the kernel handed the program to its binfmt_misc handler " + describe(*binfmt_);
      return;
    }
    const std::string base = program_path().substr(program_path().rfind('/') + 1);
    for (auto& other : others_)  // a file replaced after its exec is shown with this suffix
      if (const auto deleted = other.rfind(" (deleted)"); deleted != std::string::npos) other.erase(deleted);
    const auto same_name = std::find_if(others_.begin(), others_.end(), [&base](const std::string& other) {
      return other.substr(other.rfind('/') + 1) == base;
    });
    if (same_name != others_.end()) {
      follow_.outcome.launcher_fault =
          "the launcher executed " + *same_name + " in the program's place, and it is not " + program_path();
      return;
    }
    std::string ran;
    for (const auto& other : others_) ran += (ran.empty() ? "" : ", ") + other;
    if (launch_.launcher.empty() && ran.empty()) {  // past the point of no return, its loading failed
      const std::string problem = layout_problem(program_path());
      follow_.outcome.not_executed = "the kernel could not load the program " + program_path() +
                                     " and killed it before its first instruction" +
                                     (problem.empty() ? "" : " (" + problem + ")");
      return;
    }
    if (launch_.launcher.empty()) {  // no emulator to blame: the file itself is no program
      follow_.outcome.not_the_program = "the kernel did not execute " + program_path() + " itself: it ran " +
                                        (ran.empty() ? std::string("nothing") : ran) +
                                        " in its place, as the interpreter the file names";
      return;
    }
    follow_.outcome.not_followed = "emulated, not executed: no process executed the program (the launcher ran " +
                                   (ran.empty() ? std::string("nothing else") : ran) + ")";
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
  dev_t program_device_ = 0;
  ino_t program_inode_ = 0;
  off_t program_size_ = 0;
  std::string program_bytes_;
  std::set<pid_t> tracees_;
  std::map<pid_t, pid_t> vfork_parents_;  // vfork children that have not executed yet, to their parents
  pid_t program_ = 0;
  bool aside_ = false;
  bool root_ended_ = false;
  int root_status_ = 0;
  std::vector<std::string> others_;      // what else was executed on the way
  std::map<pid_t, bool> execs_program_;  // by the thread in an exec call: whether it names the program
  std::optional<BinfmtHandler> binfmt_;  // the kernel's handler that ran the program's path
  int matching_calls_ = 0;
  std::optional<long> answer_;                 // the result to set at the exit of a skipped call
  std::optional<SignalMasks> handed_signals_;  // as the case handed them to the launch
  std::string emulator_fault_;                 // what an emulator's descriptor 1 showed at its end, if not the case's
  std::optional<host_arch::ProgramRegisters> changed_;  // as they were before an injection
};

}  // namespace

int follow(pid_t root, const Follow& follow) { return Follower(root, follow).run(); }

}  // namespace launch_parts
