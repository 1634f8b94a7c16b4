// Failure messages for the person whose runner failed: the launch, how it ended, what it said
// on standard error, and where the bytes first differ, every byte shown printable.
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "launch.h"

namespace {

constexpr std::size_t kShownError = 400;  // bytes of standard error in a message
constexpr std::size_t kWindow = 32;       // bytes shown on each side of a first difference
// Bytes of argv[0] in a message, counted before they are escaped.
constexpr std::size_t kShownName = 60;

// The limit counts raw bytes, before escaping, so the text shown can be up to four times as long
// when each byte turns into a \xNN. The true size follows the cut: 1000 bytes with a limit of 400
// show the first 400 and then "... (1000 bytes)".
std::string shortened(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return escaped(bytes);
  return escaped(bytes.substr(0, limit)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string sink_name(Sink sink) {
  switch (sink) {
    case Sink::Terminal: return "terminal";
    case Sink::DevTty: return "terminal opened as /dev/tty";
    case Sink::Pipe: return "pipe";
    case Sink::File: return "regular file";
    case Sink::Null: return "/dev/null";
    case Sink::Full: return "/dev/full";
    case Sink::Closed: return "closed";
    case Sink::GoneReader: return "pipe whose reader has gone";
    case Sink::FullPipe: return "full non-blocking pipe";
    case Sink::GonePeerStream: return "stream socket whose peer has gone";
    case Sink::LoneDatagram: return "datagram socket with no peer";
  }
  // Reached only by a value outside the cases above; without a default in the switch, -Wswitch can
  // still warn of an enumerator left out.
  return "?";
}

// Lengths, the first differing offset and a window around it on both sides.
std::string difference(std::string_view expected, std::string_view got) {
  // Where one text is the beginning of the other, the offset stops at the shorter one's length, so
  // that a missing tail is reported as a difference there.
  std::size_t offset = 0;
  while (offset < expected.size() && offset < got.size() && expected[offset] == got[offset]) ++offset;
  // The offset is at most either size and from is at most the offset, so the window starts inside
  // both texts or at their end. At offset 100 it starts at 68 and shows bytes 68 to 131, with
  // "..." on a side where bytes are left out; at offset 10 it starts at 0.
  const std::size_t from = offset > kWindow ? offset - kWindow : 0;
  const auto window = [&](std::string_view bytes) {
    std::string shown = from > 0 ? "..." : "";
    shown += escaped(bytes.substr(std::min(from, bytes.size()), 2 * kWindow));
    if (from + 2 * kWindow < bytes.size()) shown += "...";
    return shown;
  };
  std::ostringstream message;
  message << "standard output: expected " << expected.size() << " bytes, got " << got.size()
          << "; first difference at offset " << offset << "\n  expected: \"" << window(expected) << "\"\n  got:      \""
          << window(got) << "\"\n";
  return message.str();
}

struct CallName {
  long number;
  // Read through the found pointer, which cppcheck 2.10 does not follow.
  // cppcheck-suppress unusedStructMember
  const char* name;
};

// The calls that the program, its C library releases and the fault rows name.
constexpr CallName kCallNames[] = {
    {SYS_read, "read"},
    {SYS_write, "write"},
    {SYS_fstat, "fstat"},
    {SYS_mprotect, "mprotect"},
    {SYS_brk, "brk"},
    {SYS_ioctl, "ioctl"},
    {SYS_getppid, "getppid"},
    {SYS_readlink, "readlink"},
    {SYS_exit, "exit"},
    {SYS_arch_prctl, "arch_prctl"},
    {SYS_set_tid_address, "set_tid_address"},
    {SYS_exit_group, "exit_group"},
    {SYS_newfstatat, "newfstatat"},
    {SYS_readlinkat, "readlinkat"},
    {SYS_set_robust_list, "set_robust_list"},
    {SYS_prlimit64, "prlimit64"},
    {SYS_getrandom, "getrandom"},
    {SYS_statx, "statx"},
    {SYS_rseq, "rseq"},
    {SYS_execve, "execve"},
    {SYS_mmap, "mmap"},
};

}  // namespace

namespace launch_parts {

std::string sink_phrase(Sink sink) {
  switch (sink) {
    case Sink::Terminal: return "a terminal";
    case Sink::DevTty: return "the terminal opened as /dev/tty";
    case Sink::Pipe: return "a pipe";
    case Sink::File: return "a regular file";
    case Sink::Null: return "the null device";
    case Sink::Full: return "the full device /dev/full";
    case Sink::Closed: return "no descriptor 1";
    case Sink::GoneReader: return "a pipe whose reader has gone";
    case Sink::FullPipe: return "a full non-blocking pipe";
    case Sink::GonePeerStream: return "a stream socket whose peer has gone";
    case Sink::LoneDatagram: return "a datagram socket with no peer";
  }
  return "an output the checker does not know (" + std::to_string(static_cast<int>(sink)) + ")";
}

// Compares the status flags descriptor 1 had when the case made it with those found later, and
// returns an empty string where they agree. A made of O_WRONLY and a found of O_WRONLY |
// O_NONBLOCK | O_APPEND give "made non-blocking, made to append" inside the sentence.
// launcher_cause in cause.cpp cuts the changes out between "descriptor 1 was " and " (the flag",
// so keep both wordings in step.
std::string status_flags_fault(int made, int found) {
  if (made < 0 || found < 0) return "";  // nothing to compare: no descriptor, or the process has gone
  std::string changes;
  const auto change = [&changes](const std::string& what) { changes += (changes.empty() ? "" : ", ") + what; };
  if ((found & O_NONBLOCK) != (made & O_NONBLOCK))
    change((found & O_NONBLOCK) != 0 ? "made non-blocking" : "made blocking, though the case made it non-blocking");
  if ((found & O_APPEND) != (made & O_APPEND))
    change((found & O_APPEND) != 0 ? "made to append" : "made not to append");
  const auto access = [](int flags) -> std::string {
    // The access mode is a field of values and not a set of bits: O_RDONLY is 0, so a bit test
    // could not find it.
    switch (flags & O_ACCMODE) {
      case O_RDONLY: return "read only";
      case O_WRONLY: return "write only";
      default: return "read and write";
    }
  };
  if ((found & O_ACCMODE) != (made & O_ACCMODE))
    change("open for " + access(found) + ", not for " + access(made) + " as the case made it");
  return changes.empty() ? ""
                         : "descriptor 1 was " + changes +
                               " (the flag is on the open file, so the case's own end of the output has it too)";
}

// launcher_cause picks its sentence by the words up to "was closed", and looks for them before the
// shorter "descriptor 1 of the program was ".
std::string closed_output_fault(Sink sink) {
  return "descriptor 1 of the program was closed, but the case gave it " + sink_phrase(sink);
}

// held completes "was ... at its end", so it has to be a phrase that fits there. launcher_cause
// knows this fault by the words before " was ".
std::string emulator_output_fault(Sink sink, const std::string& held) {
  return "descriptor 1 of the launcher, which runs the program without executing it, was " + held +
         " at its end, but the case gave it " + sink_phrase(sink) + ": the program's output went there";
}

}  // namespace launch_parts

// A number outside the table still gives a usable text: 9999 becomes "system call 9999".
std::string system_call_name(long number) {
  const auto* const found = std::find_if(std::begin(kCallNames), std::end(kCallNames),
                                         [number](const CallName& known) { return known.number == number; });
  return found != std::end(kCallNames) ? found->name : "system call " + std::to_string(number);
}

// Words the fault's calls to follow "the program made no": read, write and ioctl with a first
// argument of 1 give "read, write or ioctl on descriptor 1".
std::string fault_calls(const Fault& fault) {
  std::string text;
  for (std::size_t i = 0; i < fault.calls.size(); ++i) {
    if (i > 0) text += i + 1 == fault.calls.size() ? " or " : ", ";
    text += system_call_name(fault.calls[i]);
  }
  // With no calls listed the loop leaves the text empty, and this makes the sentence read "made no
  // system call at all".
  if (fault.calls.empty()) text = "system call at all";
  if (fault.first_argument) text += " on descriptor " + std::to_string(*fault.first_argument);
  return text;
}

// Quotes and backslashes are escaped too, since callers put the result between double quotes.
// Bytes are taken one at a time, so a two-byte UTF-8 letter shows as two escapes, such as
// \xc3\xa9.
std::string escaped(std::string_view bytes) {
  std::string shown;
  for (const char each : bytes) {
    // char may be signed, and 0xe9 would then be negative and reach %02x as ffffffe9.
    const auto byte = static_cast<unsigned char>(each);
    switch (each) {
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      case '\0': shown += "\\0"; break;
      case '\\': shown += "\\\\"; break;
      case '"': shown += "\\\""; break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          char hex[5];
          (void)std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          shown += hex;
        } else {
          shown += each;
        }
    }
  }
  return shown;
}

// Builds the account that judged() appends to its faults. Fields with nothing to tell are left
// out, while the launch, the ending, the size of standard output and standard error always appear.
std::string describe(const Launch& launch, const Outcome& outcome) {
  std::ostringstream text;
  text << "launch: ";
  if (launch.launcher.empty()) {
    text << "no launcher";
  } else {
    text << "launcher \"";
    for (std::size_t i = 0; i < launch.launcher.size(); ++i) text << (i > 0 ? " " : "") << escaped(launch.launcher[i]);
    text << "\"";
  }
  text << ", standard output " << sink_name(launch.sink) << ", argv[0] \"" << shortened(launch.name, kShownName)
       << "\"";
  if (launch.fault) text << ", a fault injected into " << fault_calls(*launch.fault);
  text << "\nended: " << outcome.ending();
  if (outcome.past_deadline)
    text << " (" << launch.deadline.count() << " ms; set PROG_DEADLINE in seconds for a slower runner)";
  text << "\n";
  if (!outcome.launcher_fault.empty()) text << "launcher fault: " << outcome.launcher_fault << "\n";
  if (!outcome.lingering.empty()) text << "after the end: " << outcome.lingering << "\n";
  if (!outcome.not_followed.empty()) text << "not followed: " << outcome.not_followed << "\n";
  if (launch.fault)
    text << "the fault met " << outcome.faults_injected << " of the program's " << outcome.calls.size()
         << " system calls\n";
  if (!outcome.calls.empty() && WIFSIGNALED(outcome.wait_status))
    text << "last system call the program entered: " << system_call_name(static_cast<long>(outcome.calls.back().number))
         << "\n";
  text << "standard output so far: " << outcome.out.size() << " bytes";
  if (!outcome.out.empty()) text << ", \"" << shortened(outcome.out, 2 * kWindow) << "\"";
  text << "\nstandard error: ";
  text << (outcome.err.empty() ? "empty" : "\"" + shortened(outcome.err, kShownError) + "\"") << "\n";
  return text.str();
}

::testing::AssertionResult judged(const Launch& launch, const Outcome& outcome, const Expected& expected) {
  // Each check adds its own fault, so one failure tells everything that differs, and an empty
  // stream at the end means success. cause_of in cause.cpp makes similar checks but stops at the
  // first that explains the failure.
  std::ostringstream faults;
  if (expected.out && outcome.out != *expected.out) faults << difference(*expected.out, outcome.out);
  if (outcome.ending() != expected.ending)
    faults << "ending: expected " << expected.ending << ", got " << outcome.ending() << "\n";
  // Only Empty and NotEmpty are checked; with any other value of err, standard error is not
  // judged.
  if (expected.err == Expected::Err::Empty && !outcome.err.empty()) faults << "standard error: expected nothing\n";
  if (expected.err == Expected::Err::NotEmpty && outcome.err.empty())
    faults << "standard error: expected the C library's complaint, got nothing\n";
  if (!outcome.launcher_fault.empty()) faults << "the launcher did not start the program as the case asked\n";
  if (!outcome.lingering.empty()) faults << "something still held the launch's output after it had ended\n";
  // A fault that never met its call proves nothing, whatever the outcome: the program's C library
  // asks for that thing by another call, or not at all.
  if (launch.fault && outcome.faults_injected == 0 && outcome.not_followed.empty())
    faults << "the fault was never injected: the program made no " << fault_calls(*launch.fault)
           << (launch.fault->occurrence > 1 ? " that often" : "") << "\n";
  if (faults.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n" << faults.str() << describe(launch, outcome);
}
