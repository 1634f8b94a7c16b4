#include "cause.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "libc_release.h"
#include "program_calls.h"

namespace {

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// A sentence up to its first aside or its end: what a cause names, without the particulars (sizes,
// offsets, the calls made) that the failure's own lines give.
std::string first_clause(const std::string& sentence) {
  std::size_t end = sentence.size();
  for (const char* stop : {" (", ". ", "; ", ": "}) end = std::min(end, sentence.find(stop));
  return sentence.substr(0, end);
}

// The launcher's fault at the program's exec, in words that do not change from case to case
// (no process or session numbers, no paths the case made).
std::string launcher_cause(const std::string& fault) {
  constexpr std::string_view kModes = "the terminal's modes were changed from what the case set: ";
  if (starts_with(fault, kModes)) {
    const std::string changes = fault.substr(kModes.size());
    if (changes == "output processing (OPOST) on") return "the launcher switched the terminal's output processing on";
    return "the launcher changed the terminal's modes: " + changes;
  }
  const std::pair<std::string_view, const char*> kinds[] = {
      {"the program ran in a session of its own",
       "the launcher started the program in a session of its own, away from the case's terminal and its job control"},
      {"the program ran in process group",
       "the launcher started the program in a background process group of the case's terminal"},
      {"descriptor 1 of the program was closed", "the launcher closed descriptor 1 before the program started"},
      {"descriptor 1 of the program stood at offset", "the launcher moved descriptor 1's offset before the program"},
      {"descriptor 1 of the program was ", "the launcher gave the program another descriptor 1 than the case's output"},
      {"descriptor 1 of the launcher, which runs the program without executing it",
       "the emulator's descriptor 1 was not the case's output, so the program's output went elsewhere"},
      {"the launcher executed ", "the launcher executed another file in the program's place"},
      {"job control failed", "the launch did not stop and continue as a shell's job control expects"},
  };
  for (const auto& [start, cause] : kinds)
    if (starts_with(fault, start)) return cause;
  if (starts_with(fault, "descriptor 1 was "))
    return "the launcher changed descriptor 1's open file: " + fault.substr(17, fault.find(" (the flag") - 17);
  if (starts_with(fault, "the program started without "))
    return "the launcher removed or changed entries the case set in the program's environment";
  if (starts_with(fault, "the program started with "))
    return "the launcher changed the program's signals: " + fault.substr(25);
  if (fault.find(" was stopped by job control") != std::string::npos)
    return "the launcher did not hand the program's job-control stop on to the shell";
  return "the launcher did not start the program as the case asked: " + fault;
}

// The bytes as a terminal that processes its output shows them: each line feed as CR LF.
std::string with_carriage_returns(const std::string& text) {
  std::string shown;
  for (const char each : text) shown += each == '\n' ? std::string("\r\n") : std::string(1, each);
  return shown;
}

// The release whose query it is, when the checker knows the program's C library.
std::string library_phrase() {
  const std::string& version = program_release().version;
  return version.empty() ? "the C library" : "glibc " + version;
}

// Why the greeting that a terminal shows did not come, where the checker saw the emulator's calls.
std::string lost_greeting_cause(const Launch& launch, const Outcome& outcome) {
  const auto with = [&outcome](ForwardedCall::Kind kind) {
    return std::find_if(outcome.forwarded.begin(), outcome.forwarded.end(),
                        [kind](const ForwardedCall& call) { return call.kind == kind; });
  };
  const bool asks_with_ioctl = launch.sink == Sink::DevTty;  // a pseudo-terminal's device number tells it
  if (outcome.emulated && asks_with_ioctl) {
    if (const auto other = with(ForwardedCall::Kind::OtherRequest); other != outcome.forwarded.end()) {
      char request[32];
      (void)std::snprintf(request, sizeof request, "0x%llx", static_cast<unsigned long long>(other->count));
      return "the emulator asked the kernel with another request (" + std::string(request) + ") in place of " +
             library_phrase() + "'s terminal query, and the C library took the terminal for a file";
    }
    const auto query = with(ForwardedCall::Kind::TerminalQuery);
    if (query == outcome.forwarded.end())
      return "the emulator answered " + library_phrase() +
             "'s terminal query itself: the request never reached the kernel, and the C library took the terminal "
             "for a file";
    if (query->result < 0)
      return "the kernel refused the terminal query the emulator handed on for " + library_phrase() +
             ", and the C library took the terminal for a file";
  }
  return "the C library did not see a terminal on descriptor 1, so the greeting stayed in its buffer and was lost at "
         "the raw exit";
}

constexpr std::string_view kGreetingStart = "Hello! from ";
constexpr std::string_view kWroteBefore = "the launcher wrote to the program's output before the program";

bool ends_with_message(const std::string& bytes) {
  return bytes.size() >= kMessage.size() &&
         bytes.compare(bytes.size() - kMessage.size(), kMessage.size(), kMessage) == 0;
}

// Bytes of the launcher's own around the program's, or the program's changed on their way.
std::optional<std::string> launchers_bytes(const std::string& got, const std::string& expected) {
  if (!expected.empty() && got == with_carriage_returns(expected))
    return "the launcher switched the terminal's output processing on: each line feed arrived as a carriage return "
           "and a line feed";
  // Only a terminal's output processing turns the message's line feed into CR LF: the program
  // wrote to a terminal of the launcher's, which the launcher copied into the case's output.
  if (got.find(with_carriage_returns(std::string(kMessage))) != std::string::npos)
    return "the launcher ran the program on a terminal of its own and copied what that terminal showed into the "
           "output";
  // Where nothing was expected, no byte tells the launcher's from the program's.
  if (expected.empty()) return std::nullopt;
  if (got.size() > expected.size() && got.compare(got.size() - expected.size(), expected.size(), expected) == 0)
    return std::string(kWroteBefore);
  if (got.size() > expected.size() && got.compare(0, expected.size(), expected) == 0)
    return "the launcher wrote to the program's output after the program";
  if (const std::size_t inside = got.find(expected); inside != std::string::npos && inside > 0)
    return "the launcher wrote to the program's output before and after the program";
  return std::nullopt;
}

// Where the greeting was expected: what of it, or of the name in it, differs.
std::optional<std::string> greeting_cause(const Launch& launch, const Outcome& outcome, const std::string& expected) {
  const std::string& got = outcome.out;
  // The greeting lost whole, or all but the buffer-loads that went out as they filled.
  if (ends_with_message(got) && ends_with_message(expected)) {
    const std::string shown = got.substr(0, got.size() - kMessage.size());
    const bool lost = shown.size() < expected.size() - kMessage.size() && expected.compare(0, shown.size(), shown) == 0;
    // Off a terminal only the buffers the greeting filled go out, however the C library sees it.
    if (lost && launch.sink != Sink::Terminal && launch.sink != Sink::DevTty)
      return "argv[0] arrived shorter than the name asked, so fewer of the greeting's full buffers were written";
    if (lost) return lost_greeting_cause(launch, outcome);
  }
  // A line of the launcher's between the greeting and the message, where one line was due: what
  // the program wrote around it may be at fault too, which is told after it.
  const std::size_t greeting_end = got.find('\n');
  if (starts_with(got, kGreetingStart) && ends_with_message(got) && ends_with_message(expected) &&
      expected.find('\n') + 1 == expected.size() - kMessage.size() && greeting_end != std::string::npos &&
      greeting_end + 1 < got.size() - kMessage.size()) {
    Outcome own = outcome;
    own.out = got.substr(0, greeting_end + 1).append(kMessage);
    const std::string between = "the launcher wrote between the program's greeting and its message";
    const std::optional<std::string> then = own.out == expected ? std::nullopt : greeting_cause(launch, own, expected);
    return then ? between + ", and " + *then : between;
  }
  if (starts_with(got, kGreetingStart)) {
    const std::string name = got.substr(kGreetingStart.size(), got.find('\n') - kGreetingStart.size());
    if (name == program_path()) return "argv[0] arrived as the program's path, not as the name asked";
    return "argv[0] arrived changed, not as the name asked";
  }
  return std::nullopt;
}

// An orphaned background job's writes that reached its terminal: the kernel's own doing where no
// launcher stands between them.
std::string orphaned_writes_cause(const Launch& launch) {
  if (launch.launcher.empty())
    return "the kernel let the writes of a background job of an orphaned process group reach its terminal, which "
           "Linux refuses (EIO)";
  return "cause not seen: the program's writes reached its terminal, which refuses them from a background job of an "
         "orphaned process group";
}

std::string bytes_cause(const Launch& launch, const Outcome& outcome, const std::string& expected) {
  const std::string& got = outcome.out;
  if (std::optional<std::string> cause = launchers_bytes(got, expected)) return *std::move(cause);
  // The bytes a regular file held before the launch: lost, or come through with what differs after them.
  if (launch.sink == Sink::File && starts_with(expected, kEarlierFileBytes)) {
    if (!starts_with(got, kEarlierFileBytes))
      return "the bytes the case's file held before the launch were lost: the output did not go to the file's end";
    Outcome after_earlier = outcome;
    after_earlier.out = got.substr(kEarlierFileBytes.size());
    return bytes_cause(launch, after_earlier, expected.substr(kEarlierFileBytes.size()));
  }
  // The name asked, wherever the expected bytes show it, came as the program's path.
  if (const std::size_t name_at = launch.name.empty() ? std::string::npos : expected.find(launch.name);
      name_at != std::string::npos && std::string(expected).replace(name_at, launch.name.size(), program_path()) == got)
    return "argv[0] arrived as the program's path, not as the name asked";
  if (starts_with(expected, kGreetingStart)) {
    // Something else written first, and then the program's own greeting and message: what follows
    // may be at fault too, which is told after it.
    if (const std::size_t own = got.find(kGreetingStart);
        own != std::string::npos && own > 0 && ends_with_message(got)) {
      Outcome own_part = outcome;
      own_part.out = got.substr(own);
      const std::optional<std::string> then =
          own_part.out == expected ? std::nullopt : greeting_cause(launch, own_part, expected);
      return then ? std::string(kWroteBefore) + ", and " + *then : std::string(kWroteBefore);
    }
    if (std::optional<std::string> cause = greeting_cause(launch, outcome, expected)) return *std::move(cause);
  }
  if (expected.empty() && launch.job == Job::Orphaned) return orphaned_writes_cause(launch);
  // Where nothing was due, bytes that hold nothing of the greeting or the message are not the program's.
  if (expected.empty() && !got.empty() && got.find(kGreetingStart) == std::string::npos &&
      got.find(kMessage.substr(0, kMessage.find('\n'))) == std::string::npos)
    return "the launcher wrote bytes of its own to the output, where none of the program's were due";
  return got.empty() ? "nothing reached the output" : "cause not seen: the bytes differ";
}

// Whether the repeated write that was taken for the program's spin carried words the program
// never writes: an emulator, or a tool that holds the program's file mapped (a debugger), spinning
// on its own output.
bool spins_on_its_own_words(const Launch& launch, const Outcome& outcome) {
  if (outcome.spin.empty() || !outcome.emulated) return false;
  const auto last = std::find_if(outcome.forwarded.rbegin(), outcome.forwarded.rend(),
                                 [](const ForwardedCall& call) { return call.kind == ForwardedCall::Kind::Write; });
  if (last == outcome.forwarded.rend() || last->bytes.empty()) return false;
  return greeting_and_message(launch.name).find(last->bytes) == std::string::npos;
}

// The kernel's exit and exit_group never return; one of the program's that came back with an
// error, where a seccomp filter was in force at its exec, was answered by the filter: "exit with
// ENOSYS". Nothing where none came back, or where the case's own fault could have made it.
std::optional<std::string> exit_answered_by_filter(const Launch& launch, const Outcome& outcome) {
  if (!outcome.seccomp_filtered) return std::nullopt;
  if (launch.fault && std::any_of(launch.fault->calls.begin(), launch.fault->calls.end(), [](long call) {
        return call == program_call::kExit || call == program_call::kExitGroup;
      }))
    return std::nullopt;
  for (const SystemCall& call : outcome.calls) {
    const auto number = static_cast<long>(call.number);
    const std::optional<int> error = error_returned(call.result);
    if ((number != program_call::kExit && number != program_call::kExitGroup) || !error) continue;
    return system_call_name(number) + " with " + error_name(*error);
  }
  return std::nullopt;
}

// "exit with ENOSYS": what the filter's answer made of the program.
std::string filter_answer_cause(const std::string& answered) {
  std::string cause = "the launcher's seccomp filter answered " + answered;
  if (starts_with(answered, "exit with")) return cause + ", and the program went on to its trap";
  if (starts_with(answered, "exit_group with")) return cause + ", and the program went on past its end";
  return cause;
}

std::string ending_cause(const Launch& launch, const Outcome& outcome, const std::string& expected) {
  const std::string got = outcome.ending();
  if (spins_on_its_own_words(launch, outcome))
    return "the launcher kept repeating a failing write of its own words, not the program's, and never ended";
  if (got == "exit 0") return "the launcher reported the program's end as exit 0";
  if (starts_with(expected, "signal ") && WIFEXITED(outcome.wait_status) &&
      WEXITSTATUS(outcome.wait_status) == 128 + std::stoi(expected.substr(7)))
    return "the launcher reported the program's death by a signal as its own exit status 128+N";
  // The kernel sends init's namespace no signal whose action is the default, unless it is forced
  // (a fault's): a write past the file size limit or to a gone reader, or abort's first raise, is
  // then dropped, and the program runs on to its end by exit or abort's own fall-back.
  if (got == ended_by_signal(SIGSYS) && outcome.seccomp_filtered)
    return "a seccomp filter the launcher set killed the program (SIGSYS) at a call the filter refuses";
  if (const auto answered = exit_answered_by_filter(launch, outcome)) return filter_answer_cause(*answered);
  // The follower saw the program's own end, and the launcher ended otherwise.
  if (outcome.program_wait_status >= 0 && WIFSIGNALED(outcome.program_wait_status) && starts_with(got, "exit ") &&
      ending_of(outcome.program_wait_status) == expected)
    return "the launcher reported the program's death by a signal as its own " + got;
  if (outcome.first_of_pid_namespace && starts_with(expected, "signal "))
    return "the launcher made the program the first process of a PID namespace, where the kernel drops a signal "
           "whose action is the default, so the program did not die by it";
  // A write to a reader that has gone is answered EPIPE with SIGPIPE, which no mask or handler of
  // the program's stands in the way of (the checker judged those at the exec).
  if (expected == ended_by_signal(SIGPIPE) && starts_with(got, "exit ")) {
    const auto write = std::find_if(outcome.calls.rbegin(), outcome.calls.rend(), [](const SystemCall& call) {
      return static_cast<long>(call.number) == program_call::kWrite && call.args[0] == 1U;
    });
    if (write != outcome.calls.rend() && write->result == -EPIPE)
      return "the kernel answered the program's write with EPIPE and sent it no SIGPIPE";
  }
  if (starts_with(expected, "exit ") && starts_with(got, "exit "))
    return "the launcher reported the program's exit status as another";
  return "cause not seen: the program ended otherwise (expected " + expected + ", got " + got + ")";
}

// What the checker saw of the launch that explains the failure, most telling first.
std::string seen_cause(const Launch& launch, const Outcome& outcome, const Expected& expected) {
  if (!outcome.not_executed.empty()) return "the kernel did not execute it: " + first_clause(outcome.not_executed);
  if (!outcome.not_the_program.empty())
    return "the file judged is not the program: " + first_clause(outcome.not_the_program);
  if (!outcome.launcher_fault.empty()) return launcher_cause(outcome.launcher_fault);
  // The filter read and run on the call: its answer, whatever the program then made of it.
  if (!outcome.filter_answer.empty()) return filter_answer_cause(outcome.filter_answer);
  if (outcome.past_deadline) return "the launch did not end by its deadline";
  // Either it never ran the program, or the program ran only after the launcher had ended.
  if (starts_with(outcome.not_followed, kNeverExecuted) && !outcome.emulated)
    return "the launcher ended before any process of the launch executed the program or held its file mapped";
  if (!outcome.lingering.empty()) return "a process of the launch held the output after the program had ended";
  if (launch.fault && outcome.faults_injected == 0 && outcome.not_followed.empty())
    return "the call the fault waits for never came: the program made no " + fault_calls(*launch.fault);
  if (expected.out && outcome.out != *expected.out) return bytes_cause(launch, outcome, *expected.out);
  // The program's one way to its trap once its bytes are all as due is an exit that came back: where
  // the checker did not follow the launch it cannot tell what answered the call, but that it was.
  if (expected.out && outcome.ending() == ended_by_signal(SIGILL) && expected.ending == "exit 1" &&
      outcome.calls.empty())
    return "the program's exit came back, and it went on to its trap (in a launch the checker does not follow)";
  if (outcome.ending() != expected.ending) return ending_cause(launch, outcome, expected.ending);
  if (expected.err == Expected::Err::Empty && !outcome.err.empty()) return "the launcher wrote to standard error";
  if (expected.err == Expected::Err::NotEmpty && outcome.err.empty())
    return "the C library's complaint on standard error did not arrive";
  return std::string(kCauseNotSeen);
}

}  // namespace

std::string cause_of(const Launch& launch, const Outcome& outcome, const Expected& expected) {
  std::string cause = seen_cause(launch, outcome, expected);
  // What the checker saw nothing else of, a limit the launcher lowered may explain (a file size).
  if (starts_with(cause, kCauseNotSeen) && !outcome.limits_lowered.empty())
    return "the launcher lowered the program's limits: " + outcome.limits_lowered;
  // What the checker could not see, it says why: another tracer held the program.
  if (starts_with(cause, kCauseNotSeen) && starts_with(outcome.not_followed, kTracedByLauncher))
    cause.insert(kCauseNotSeen.size(), ", for the launcher traces the program itself and the checker cannot follow it");
  return cause;
}
