#include "inheritance.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_arch.h"
#include "job_control.h"
#include "machine.h"
#include "outputs.h"
#include "process_tree.h"

namespace launch_parts {

namespace {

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

// Which signals a process ignores and blocks, as /proc shows them at an exec.
std::optional<SignalMasks> signals_of(pid_t pid) {
  return parse_signal_masks(file_bytes("/proc/" + std::to_string(pid) + "/status"));
}

std::string signal_names(std::uint64_t set) {
  std::string names;
  for (int number = 1; number <= 64; ++number)
    if ((set & (std::uint64_t{1} << (number - 1))) != 0) names += (names.empty() ? "" : ", ") + signal_name(number);
  return names;
}

// The program must meet its signals as the case left them: a launcher that ignores SIGPIPE or
// blocks a signal changes how the program ends, whether or not a case shows it.
// Only the standard signals: the real-time ones include the C library's own (32 and 33), which
// posix_spawn leaves ignored in its child, and none of them reaches the contract.
std::string signals_fault(const SignalMasks& handed, const std::optional<SignalMasks>& found) {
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
long long output_info(pid_t pid, std::string_view field, int base) {
  return fdinfo_field(file_bytes("/proc/" + std::to_string(pid) + "/fdinfo/1"), field, base);
}

// The status flags of the process's descriptor 1 (octal in /proc).
int flags_of_output(pid_t pid) { return static_cast<int>(output_info(pid, "flags:", 8)); }

}  // namespace

namespace {

// The soft limits of /proc/PID/limits by the kernel's names ("Max file size"), as numbers; an
// unlimited one as RLIM_INFINITY.
std::map<std::string, rlim_t> soft_limits(pid_t pid) {
  std::map<std::string, rlim_t> found;
  std::istringstream lines(file_bytes("/proc/" + std::to_string(pid) + "/limits"));
  constexpr std::size_t kNameWidth = 26;  // the kernel's column of names
  for (std::string line; std::getline(lines, line);) {
    if (line.size() <= kNameWidth) continue;
    std::string name = line.substr(0, kNameWidth);
    name.erase(name.find_last_not_of(' ') + 1);
    std::istringstream values(line.substr(kNameWidth));
    std::string soft;
    values >> soft;
    if (soft == "unlimited") {
      found[name] = RLIM_INFINITY;
    } else if (!soft.empty() && std::isdigit(static_cast<unsigned char>(soft[0])) != 0) {
      found[name] = std::strtoull(soft.c_str(), nullptr, 10);
    }
  }
  return found;
}

}  // namespace

void Inheritance::note_limits(pid_t pid, Outcome& outcome) const {
  struct Handed {
    const char* kernel_name = nullptr;
    const char* said = nullptr;
    const char* unit = nullptr;
    rlim_t value = 0;
  };
  const auto own = [](int resource) {
    rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    (void)getrlimit(resource, &limit);
    return limit.rlim_cur;
  };
  // The checker's own, which it never changes: read once, not at every exec of every launch.
  static const rlim_t own_file_size = own(RLIMIT_FSIZE);
  static const rlim_t own_stack = own(RLIMIT_STACK);
  static const rlim_t own_address_space = own(RLIMIT_AS);
  static const rlim_t own_data = own(RLIMIT_DATA);
  const Handed handed[] = {
      {"Max file size", "file size", "bytes", launch_.file_size_limit.value_or(own_file_size)},
      {"Max open files", "open files", "descriptors", machine::started_descriptor_limit().rlim_cur},
      {"Max stack size", "stack", "bytes", own_stack},
      {"Max address space", "address space", "bytes", own_address_space},
      {"Max data size", "data", "bytes", own_data},
  };
  const std::map<std::string, rlim_t> found = soft_limits(pid);
  std::string lowered;
  for (const Handed& limit : handed) {
    const auto seen = found.find(limit.kernel_name);
    if (seen == found.end() || seen->second >= limit.value) continue;
    lowered += (lowered.empty() ? "" : ", ") + std::string(limit.said) + " to " + std::to_string(seen->second) + " " +
               limit.unit;
  }
  outcome.limits_lowered = lowered;
}

void Inheritance::launch_executed(pid_t pid) {
  if (!handed_signals_) handed_signals_ = signals_of(pid);
}

namespace {

// The entries the case set in the launch's environment that the program did not start with, as
// they were set: a launcher that clears or rewrites the environment undoes what the case asked
// of the C library (its tunables, say). Nothing is said where /proc does not show it.
std::string environment_fault(pid_t pid, const std::vector<std::string>& set) {
  if (set.empty()) return "";
  const std::string environ = file_bytes("/proc/" + std::to_string(pid) + "/environ");
  if (environ.empty()) return "";
  std::vector<std::string> found;
  for (std::size_t from = 0; from < environ.size();) {
    const std::size_t end = std::min(environ.find('\0', from), environ.size());
    found.push_back(environ.substr(from, end - from));
    from = end + 1;
  }
  std::string missing;
  for (const std::string& entry : set)
    if (std::find(found.begin(), found.end(), entry) == found.end()) missing += (missing.empty() ? "" : ", ") + entry;
  return missing.empty() ? "" : "the program started without " + missing + " in its environment, which the case set";
}

}  // namespace

void Inheritance::program_executed(pid_t pid, Outcome& outcome) const {
  const std::string status = file_bytes("/proc/" + std::to_string(pid) + "/status");
  outcome.first_of_pid_namespace = first_of_nested_pid_namespace(status);
  outcome.seccomp_filtered = seccomp_filtering(status);
  std::string fault = standard_output_fault(pid);
  if (fault.empty() && handed_signals_) fault = signals_fault(*handed_signals_, parse_signal_masks(status));
  if (fault.empty()) fault = environment_fault(pid, launch_.environment);
  if (fault.empty()) fault = terminal_fault(pid);
  outcome.launcher_fault = fault;
}

// Whether the process's descriptor 1 is the very open file the case made, not merely the same file.
// Where the kernel cannot compare them (no kcmp), O_APPEND is turned on the case's open file for a
// moment: only the very same open file shows the change in the program's fdinfo. O_APPEND, since
// the program is stopped and nothing but a write of a regular file's writer meanwhile would act
// on it (where a writer shares the file, its writes go at its end, where they were going).
bool Inheritance::holds_case_output(pid_t pid) const {
  if (follow_.reference_fd < 0) return false;
  if (machine::kcmp_lacking().empty())
    return syscall(host_arch::kKcmpCall, getpid(), pid, KCMP_FILE, follow_.reference_fd, 1) == 0;
  const int flags = fcntl(follow_.reference_fd, F_GETFL);
  const int before = flags_of_output(pid);
  if (flags < 0 || before < 0 || fcntl(follow_.reference_fd, F_SETFL, flags ^ O_APPEND) != 0) return false;
  const int after = flags_of_output(pid);
  fcntl(follow_.reference_fd, F_SETFL, flags);
  return after >= 0 && ((after ^ before) & O_APPEND) != 0;
}

// At its exec the program must hold, as descriptor 1, the very open file the case made: not a
// relay, not a log file that took the free number, not the same path opened again.
std::string Inheritance::standard_output_fault(pid_t pid) const {
  const std::string held = link_target("/proc/" + std::to_string(pid) + "/fd/1");
  if (launch_.sink == Sink::Closed)
    return held.empty() ? "" : "descriptor 1 of the program was " + held + ", but the case had closed it";
  if (held.empty()) return closed_output_fault(launch_.sink);
  // Opened as /dev/tty in the suite's child, so its description is not one the suite holds.
  if (launch_.sink == Sink::DevTty) {
    if (held != "/dev/tty") return "descriptor 1 of the program was " + held + ", not the /dev/tty the case opened";
    return status_flags_fault(O_RDWR, flags_of_output(pid));
  }
  if (!holds_case_output(pid))
    return "descriptor 1 of the program was " + held + ", not the open " + sink_word(launch_.sink) + " the case made";
  if (std::string fault = status_flags_fault(follow_.status_flags, flags_of_output(pid)); !fault.empty()) return fault;
  if (launch_.sink == Sink::File) {
    // The very same open file has one offset: the case's own descriptor tells the program's, where
    // a kernel's fdinfo may not (gVisor's has no "pos:").
    const long long position = lseek(follow_.reference_fd, 0, SEEK_CUR);
    if (position != static_cast<long long>(kEarlierFileBytes.size()))
      return "descriptor 1 of the program stood at offset " + std::to_string(position) +
             " of the file, not at the end of the " + std::to_string(kEarlierFileBytes.size()) + " bytes already in it";
  }
  return "";
}

// On the case's terminal the program must meet the modes the case set, in the terminal's
// session (whose leader is the launch's first process) and in its foreground group: a launcher
// that cooks the output, or moves the program out of the job the case made, changes what the
// terminal shows or whom its job control reaches.
std::string Inheritance::terminal_fault(pid_t pid) const {
  if (!follow_.terminal_modes) return "";
  termios found{};
  if (tcgetattr(follow_.reference_fd, &found) == 0)
    if (std::string fault = terminal_modes_fault(*follow_.terminal_modes, found); !fault.empty()) return fault;
  if (const auto place = process_status(pid)) return job_place_fault(*place, root_);
  return "";
}

// An emulator runs the program inside itself, so the program's descriptor 1 is the emulator's:
// a log file that took the number after the case closed it receives the program's output, and
// on a file open for reading only the program's writes fail.
// Kept until the end: a leader that ends only because another of its threads executes the
// program reports its exit first, and is then the program.
void Inheritance::emulator_ending(pid_t pid) {
  const std::string held = link_target("/proc/" + std::to_string(pid) + "/fd/1");
  if (held.empty()) return;
  // /dev/tty is opened in the case's own child, so no description of the checker's matches it.
  const bool ours =
      launch_.sink == Sink::DevTty ? held == "/dev/tty" : launch_.sink != Sink::Closed && holds_case_output(pid);
  if (ours) return;
  const int flags = flags_of_output(pid);
  emulator_fault_ = emulator_output_fault(launch_.sink, held, flags >= 0 && (flags & O_ACCMODE) == O_RDONLY);
}

}  // namespace launch_parts
