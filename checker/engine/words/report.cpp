// Failure messages for the person whose runner failed: the launch, how it ended, what it said
// on standard error, and where the bytes first differ, every byte shown printable.
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <system_error>

#include "case.h"
#include "cause.h"
#include "job_control.h"
#include "launch.h"
#include "machine.h"
#include "outputs.h"
#include "process_tree.h"
#include "reproduction.h"

namespace {

// These limits count raw bytes, before escaping. One byte can become four characters, as \x1b
// does, so 400 bytes of standard error can fill up to 1600 characters of a message.
constexpr std::size_t kShownError = 400;  // bytes of standard error in a message
constexpr std::size_t kWindow = 32;       // bytes shown on each side of a first difference
// Caps argv[0], an environment entry and the bytes quoted from an emulated write.
constexpr std::size_t kShownName = 60;

// The cut is made before escaping, so it cannot split an escape in two. The size appended is that
// of the whole text: 500 bytes with a limit of 400 show the first 400, then "... (500 bytes)".
std::string shortened(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return escaped(bytes);
  return escaped(bytes.substr(0, limit)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

// The short form for the launch line of describe; sink_phrase gives the form with an article that
// fits inside a sentence. There is no default label, so a compiler that warns of unhandled
// enumerators can point at a new Sink here.
std::string sink_name(Sink sink) {
  switch (sink) {
    case Sink::Terminal: return "terminal";
    case Sink::DevTty:
      return "the terminal opened as /dev/tty (a terminal the C library must ask with an ioctl, TCGETS, or "
             "TCGETS2 from glibc 2.43: its device number does not say it is one)";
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
  return "?";
}

// Lengths, the first differing offset and a window around it on both sides.
std::string difference(std::string_view expected, std::string_view got) {
  // The search stops at the end of the shorter text, so when one text is the beginning of the
  // other the offset is the shorter length: "abc" against "abcd" differ at 3.
  std::size_t offset = 0;
  while (offset < expected.size() && offset < got.size() && expected[offset] == got[offset]) ++offset;
  // The test comes before the subtraction because both are unsigned and would wrap. A difference
  // at offset 100 gives a window over bytes 68 to 131; one at offset 10 starts the window at 0.
  const std::size_t from = offset > kWindow ? offset - kWindow : 0;
  const auto window = [&](std::string_view bytes) {
    std::string shown = from > 0 ? "..." : "";
    // substr throws when its start lies past the end. The offset is at most the length of either
    // text, so the start is already in range, and the min keeps that true if the window is ever
    // computed differently.
    shown += escaped(bytes.substr(std::min(from, bytes.size()), 2 * kWindow));
    // The closing dots appear only when bytes remain beyond the window, so each side tells
    // separately whether it was cut.
    if (from + 2 * kWindow < bytes.size()) shown += "...";
    return shown;
  };
  std::ostringstream message;
  message << "standard output: expected " << expected.size() << " bytes, got " << got.size()
          << "; first difference at offset " << offset << "\n  expected: \"" << window(expected) << "\"\n  got:      \""
          << window(got) << "\"\n";
  return message.str();
}

}  // namespace

namespace launch_parts {

// sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, and null for a number that
// has no abbreviation, such as a real-time signal, which is then shown by number.
std::string signal_name(int number) {
  const char* abbreviation = sigabbrev_np(number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(number);
}

// Completes sentences such as "the case gave it ...", so every phrase must read as a noun with its
// article. A value outside the enumeration is shown by its number.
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

// Compares only O_NONBLOCK, O_APPEND and the access mode; other differing bits are ignored. An
// empty answer means no fault. Made O_WRONLY and found O_WRONLY | O_NONBLOCK | O_APPEND, it says
// "descriptor 1 was made non-blocking, made to append", followed by the note on the open file.
std::string status_flags_fault(int made, int found) {
  if (made < 0 || found < 0) return "";  // nothing to compare: no descriptor, or the process has gone
  std::string changes;
  const auto change = [&changes](const std::string& what) { changes += (changes.empty() ? "" : ", ") + what; };
  if ((found & O_NONBLOCK) != (made & O_NONBLOCK))
    change((found & O_NONBLOCK) != 0 ? "made non-blocking" : "made blocking, though the case made it non-blocking");
  if ((found & O_APPEND) != (made & O_APPEND))
    change((found & O_APPEND) != 0 ? "made to append" : "made not to append");
  // The access mode is a field of values, not a set of flags: O_RDONLY is zero, so it can't be
  // tested as a bit and must be compared under the O_ACCMODE mask.
  const auto access = [](int flags) -> std::string {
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

std::string closed_output_fault(Sink sink) {
  return "descriptor 1 of the program was closed, but the case gave it " + sink_phrase(sink);
}

// `held` must be a phrase that can follow "was". `read_only` changes the sentence twice: it adds
// how the descriptor was open, and it turns the consequence from output that went elsewhere into
// writes that failed.
std::string emulator_output_fault(Sink sink, const std::string& held, bool read_only) {
  return "descriptor 1 of the launcher, which runs the program without executing it, was " + held +
         (read_only ? ", open for reading only," : "") + " at its end, but the case gave it " + sink_phrase(sink) +
         (read_only ? ": the program's writes to descriptor 1 failed on it" : ": the program's output went there");
}

// Builds one sentence in two halves: how the job stopped, then how it went on. With two stops by
// SIGTSTP and a good end it reads "the job stopped by SIGTSTP, 2 times in all, was brought to the
// foreground and continued each time, and ended with ...".
std::string job_story(const JobReport& report) {
  std::string story = "the job ";
  if (report.stops == 0) {
    story += "never stopped";
  } else {
    story += "stopped by " + signal_name(report.first_signal);
    if (report.other_signal != 0) story += " and later by " + signal_name(report.other_signal);
    if (report.stops > 1) story += ", " + std::to_string(report.stops) + " times in all";
  }
  // Only Done returns from inside the switch, using the wait status. Every other step falls out to
  // the last line, which is the only place that reads the report's error number.
  switch (report.failed_step) {
    case JobReport::Done:
      if (report.stops > 0)
        story += report.stops > 1 ? ", was brought to the foreground and continued each time,"
                                  : ", was brought to the foreground and continued,";
      return story + " and ended with " + ending_of(report.wait_status);
    case JobReport::GiveTerminal: story += "; the shell could not give it the terminal"; break;
    case JobReport::Continue: story += "; the shell could not continue it"; break;
    case JobReport::Wait: story += "; the shell could not wait for it"; break;
    default: story += "; the shell failed at step " + std::to_string(report.failed_step); break;
  }
  return story + " (" + std::strerror(report.error) + "), so it killed the job";
}

// Joins one clause for each process with "; ", in the order given. A state letter with no wording
// here is shown as it is, so an unusual state still reaches the reader.
std::string describe_states(const std::vector<ProcessAtDeadline>& processes) {
  std::string text;
  for (const auto& process : processes) {
    std::string state;
    switch (process.status.state) {
      case 'R': state = "running"; break;
      case 'S': state = "waiting"; break;
      case 'D': state = "waiting on the disk"; break;
      // The two letters differ only in case but not in meaning alone: 'T' is a stop by a signal,
      // 't' a stop under a tracer. stop_not_handed_on counts only the first.
      case 'T': state = "stopped by job control"; break;
      case 't': state = "held by its tracer"; break;
      case 'Z': state = "ended, not yet waited for"; break;
      default: state = std::string("in state ") + process.status.state; break;
    }
    text += (text.empty() ? "" : "; ") + process.name + " was " + state + " in process group " +
            std::to_string(process.status.group);
  }
  return text.empty() ? "no process of the launch was left" : text;
}

// Reports the first stopped process whose group leader is not stopped as well. With a launcher of
// pid 100 waiting ('S') and a program of pid 101 in group 100 stopped ('T'), the launcher is named
// as the one that should have stopped. Empty when nothing is stopped or every stopped process has
// a stopped leader.
std::string stop_not_handed_on(const std::vector<ProcessAtDeadline>& processes) {
  for (const auto& stopped : processes) {
    if (stopped.status.state != 'T') continue;
    // A group's number is the pid of its leader, so the leader is the process whose pid equals the
    // group. A stopped process that leads its own group finds itself and passes both tests below.
    const auto leader = std::find_if(processes.begin(), processes.end(),
                                     [&stopped](const auto& other) { return other.pid == stopped.status.group; });
    if (leader == processes.end())
      return stopped.name + " was stopped by job control, and its process group's leader had gone: no shell " +
             "waits for that group, so nothing would ever continue it";
    if (leader->status.state != 'T')
      return stopped.name + " was stopped by job control, but " + leader->name +
             ", the leader of its process group and the process a shell waits for, was not: a launcher that " +
             "waits for the program must stop as the program did, or a shell never sees the job stop";
  }
  return "";
}

namespace {

// Output and local flags are bits of different termios members and their values can coincide, so a
// flag means something only together with its field. The name is worded to be followed by " on" or
// " off".
struct ModeName {
  enum Field : std::uint8_t { Output, Local } field = Output;  // c_oflag or c_lflag
  tcflag_t flag = 0;
  const char* name = nullptr;
};

// The modes that decide what reaches the terminal's reader, or whether a job may write.
constexpr ModeName kModeNames[] = {
    {ModeName::Output, OPOST, "output processing (OPOST)"},
    {ModeName::Output, ONLCR, "line feed to carriage return and line feed (ONLCR)"},
    {ModeName::Output, OCRNL, "carriage return to line feed (OCRNL)"},
    {ModeName::Local, ECHO, "echo (ECHO)"},
    {ModeName::Local, ICANON, "line editing (ICANON)"},
    {ModeName::Local, ISIG, "signals from keys (ISIG)"},
    {ModeName::Local, TOSTOP, "stopping background writers (TOSTOP)"},
};

// The comparison with zero makes a plain bool, which lets terminal_modes_fault compare the two
// sides directly.
bool has_mode(const termios& modes, const ModeName& mode) {
  return ((mode.field == ModeName::Output ? modes.c_oflag : modes.c_lflag) & mode.flag) != 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): made, then found, as status_flags_fault
std::string terminal_modes_fault(const termios& made, const termios& found) {
  // Changes are listed in the order of the table, and a mode missing from the table goes
  // unreported. If ONLCR and ECHO were both cleared, the text ends "(ONLCR) off, echo (ECHO) off".
  std::string changes;
  for (const auto& mode : kModeNames) {
    const bool set_now = has_mode(found, mode);
    if (has_mode(made, mode) != set_now)
      changes += (changes.empty() ? "" : ", ") + std::string(mode.name) + (set_now ? " on" : " off");
  }
  return changes.empty() ? "" : "the terminal's modes were changed from what the case set: " + changes;
}

std::string job_place_fault(const ProcessStatus& program, pid_t session) {
  if (program.session != session)
    return "the program ran in a session of its own (session " + std::to_string(program.session) +
           "), not in the session of the case's terminal (" + std::to_string(session) +
           "), so the terminal's job control never reaches it";
  // A foreground group of 0 is none Linux tells (it says -1 for no terminal): gVisor's /proc says
  // 0 whatever the group, which tells nothing of where the program ran.
  if (program.foreground != 0 && program.group != program.foreground)
    return "the program ran in process group " + std::to_string(program.group) +
           ", in the background: the terminal's foreground group was " + std::to_string(program.foreground);
  return "";
}

}  // namespace launch_parts

namespace {

// The emulator's writes on descriptor 1 for the program, each with its bytes and its answer:
// what a runner's author compares with the program's own writes. A spin's repeats are counted once.
std::string forwarded_writes(const std::vector<ForwardedCall>& forwarded) {
  std::ostringstream text;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < forwarded.size(); ++i) {
    const ForwardedCall& call = forwarded[i];
    if (call.kind != ForwardedCall::Kind::Write) continue;
    // Four writes are shown and the fifth ends the list. The number then printed counts the
    // remaining entries of every kind from this one on: with ten entries, all of them writes, it
    // stops at index 4 and says 6.
    if (++shown > 4) {
      text << "  and more writes, " << forwarded.size() - i << " calls in all\n";
      break;
    }
    text << "  a write of " << call.count << " bytes, \"" << shortened(call.bytes, kShownName) << "\", ";
    // A negative answer is an error number with its sign turned, so -32 reads as EPIPE on Linux.
    // An error without a name gives null, and the raw number is shown instead.
    const char* error = call.result < 0 ? strerrorname_np(static_cast<int>(-call.result)) : nullptr;
    if (error != nullptr)
      text << "failed with " << error << "\n";
    else
      text << "answered " << call.result << "\n";
  }
  if (shown == 0) return "the emulator made no write on descriptor 1 for the program\n";
  return "the emulator's writes on descriptor 1 for the program:\n" + text.str();
}

// "launch: …": how the case started the program, in one line.
std::string launch_line(const Launch& launch) {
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
  for (const auto& entry : launch.environment) text << ", environment " << shortened(entry, kShownName);
  return text.str();
}

}  // namespace

std::string describe(const Launch& launch, const Outcome& outcome) {
  std::ostringstream text;
  text << launch_line(launch);
  text << "\nended: " << outcome.ending();
  if (outcome.past_deadline)
    text << " (" << launch.deadline.count() << " ms; set PROG_DEADLINE in seconds for a slower runner)";
  text << "\n";
  if (!outcome.spin_proof.empty()) text << "the spin, proven: " << outcome.spin_proof << "\n";
  if (!outcome.launcher_fault.empty()) text << "launcher fault: " << outcome.launcher_fault << "\n";
  if (!outcome.lingering.empty()) text << "after the end: " << outcome.lingering << "\n";
  if (!outcome.limits_lowered.empty()) text << "limits lowered by the launcher: " << outcome.limits_lowered << "\n";
  if (!outcome.not_followed.empty()) text << "not followed: " << outcome.not_followed << "\n";
  if (!outcome.not_the_program.empty()) text << "not the program: " << outcome.not_the_program << "\n";
  if (!outcome.not_executed.empty()) text << "not executed: " << outcome.not_executed << "\n";
  if (!outcome.job_control.empty()) text << "job control: " << outcome.job_control << "\n";
  if (!outcome.at_deadline.empty()) text << "at the deadline: " << outcome.at_deadline << "\n";
  if (launch.fault && outcome.emulated)
    text << "the fault met " << outcome.faults_injected << " of the " << outcome.forwarded.size()
         << " calls the emulator made on descriptor 1 for the program\n";
  else if (launch.fault)
    text << "the fault met " << outcome.faults_injected << " of the program's " << outcome.calls.size()
         << " system calls\n";
  if (outcome.emulated) text << forwarded_writes(outcome.forwarded);
  if (!outcome.calls.empty() && WIFSIGNALED(outcome.wait_status))
    text << "last system call the program entered: " << system_call_name(static_cast<long>(outcome.calls.back().number))
         << "\n";
  text << "standard output so far: " << outcome.out.size() << " bytes";
  if (!outcome.out.empty()) text << ", \"" << shortened(outcome.out, 2 * kWindow) << "\"";
  text << "\nstandard error: ";
  text << (outcome.err.empty() ? "empty" : "\"" + shortened(outcome.err, kShownError) + "\"") << "\n";
  return text.str();
}

// A launch whose launcher was not followed (or, with no launcher, whose program was not traced)
// shows its bytes and its end alone. Where one failed, it is run once more followed (the first
// failed launch of a case alone, since a case's first failure is its cause), and where that run
// fails alike, its cause is the one the checker saw there: the program's calls and what answered
// them.
std::string cause_seen_followed(const Launch& launch, const Outcome& outcome, const Expected& expected) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  static const ::testing::TestInfo* followed_once = nullptr;
  const bool job = launch.job != Job::Foreground;
  const bool unfollowed =
      job || (launch.launcher.empty() ? outcome.calls.empty() && !launch.trace : !launch.follow_launcher);
  // Where the machine refuses the checker ptrace, the failure keeps what the launch itself showed.
  if (!unfollowed || info == nullptr || info == followed_once || (job && launch.launcher.empty()) ||
      machine::lacking(machine::Need::Trace) != nullptr || machine::lacking(machine::Need::OwnProc) != nullptr)
    return cause_of(launch, outcome, expected);
  followed_once = info;
  // A job's launch is never followed, its stops being the job's own: the launcher is followed
  // starting the program in the foreground, which shows how it starts it, not the job's end.
  Launch followed = launch;
  followed.follow_launcher = true;
  followed.trace = launch.launcher.empty();  // the program alone is followed where it is traced
  followed.job = Job::Foreground;
  Outcome again;
  try {
    again = run(followed);
  } catch (const std::system_error&) {
    return cause_of(launch, outcome, expected);  // a shortage the first run did not meet: its cause stands
  } catch (const machine::NotHosted&) {
    return cause_of(launch, outcome, expected);
  }
  if (job)
    return again.launcher_fault.empty() ? cause_of(launch, outcome, expected) : cause_of(followed, again, expected);
  // How the launcher started the program holds whatever the bytes of one run: its fault, its
  // filter's answer, the limits it lowered.
  const bool started_otherwise =
      !again.launcher_fault.empty() || !again.filter_answer.empty() || !again.limits_lowered.empty();
  if (!started_otherwise && (again.out != outcome.out || again.ending() != outcome.ending()))
    return cause_of(launch, outcome, expected);
  return cause_of(followed, again, expected);
}

::testing::AssertionResult judged(const Launch& launch, const Outcome& outcome, const Expected& expected) {
  std::ostringstream faults;
  if (!outcome.not_executed.empty()) faults << outcome.not_executed << "\n";
  if (expected.out && outcome.out != *expected.out) faults << difference(*expected.out, outcome.out);
  if (outcome.ending() != expected.ending)
    faults << "ending: expected " << expected.ending << ", got " << outcome.ending() << "\n";
  if (expected.err == Expected::Err::Empty && !outcome.err.empty()) faults << "standard error: expected nothing\n";
  if (expected.err == Expected::Err::NotEmpty && outcome.err.empty())
    faults << "standard error: expected the C library's complaint, got nothing\n";
  if (!outcome.launcher_fault.empty()) faults << "the launcher did not start the program as the case asked\n";
  if (!outcome.not_the_program.empty()) faults << "the file judged is not a program the kernel executes itself\n";
  if (!outcome.lingering.empty()) faults << "something still held the launch's output after it had ended\n";
  // A fault that never met its call proves nothing, whatever the outcome: the program's C library
  // asks for that thing by another call, or not at all.
  if (launch.fault && outcome.faults_injected == 0 && outcome.not_followed.empty())
    faults << "the fault was never injected: the program made no " << fault_calls(*launch.fault)
           << (launch.fault->occurrence > 1 ? " that often" : "") << "\n";
  if (faults.str().empty()) return ::testing::AssertionSuccess();
  const std::string by_hand = shell_line(launch);
  return ::testing::AssertionFailure() << "cause: " << cause_seen_followed(launch, outcome, expected) << "\n"
                                       << faults.str() << describe(launch, outcome)
                                       << (by_hand.empty() ? "" : "reproduce by hand (bash): " + by_hand + "\n");
}

// ADD_FAILURE records the failure without leaving the case, so code after this call still runs.
// `also` is appended as it stands and begins on a new line.
void expect_judged(const Launch& launch, const Outcome& outcome, const Expected& expected, const std::string& also) {
  if (const ::testing::AssertionResult verdict = judged(launch, outcome, expected); !verdict)
    ADD_FAILURE() << verdict.message() << also;
}
