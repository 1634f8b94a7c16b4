// What the program shows when one system call of its run fails or lies: one row per fault, read
// by the suite (which injects each and checks the outcome) and by the symptom table in docs/symptoms.md.
#pragma once

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "launch.h"
#include "table.h"

struct FaultRow : Row {
  Sink sink;
  Fault fault;
  std::string out;  // what reaches the sink, which is a pipe or terminal in every row
  std::string ending;
  Expected::Err err = Expected::Err::Empty;
  const char* symptom = nullptr;  // what a runner's author sees
  const char* cause = nullptr;    // the fault, as docs/symptoms.md names it
};

inline Fault fault(std::vector<long> calls, Fault::Action action, long value = 0, int occurrence = 0) {
  return {std::move(calls), action, value, occurrence, std::nullopt, {}};
}

// What the C library asks the kernel for at start-up, by every call a release may use for it.
inline std::vector<long> own_path_calls() {
  return {program_call::kReadlink, program_call::kReadlinkat};
}  // of /proc/self/exe
inline std::vector<long> output_status_calls() {
  return {program_call::kNewfstatat, program_call::kFstat, program_call::kStatx};
}

// Only the calls on descriptor 1 (and, for ioctl, those requests: each release asks by one).
inline Fault on_output(Fault made, std::vector<std::uint64_t> requests = {}) {
  made.first_argument = 1;
  made.second_arguments = std::move(requests);
  return made;
}

inline std::vector<FaultRow> fault_rows() {
  using Action = Fault::Action;
  const std::string message(kMessage);
  const std::string shown = greeting("./prog").append(kMessage);  // a terminal, with the default name
  const auto message_write = [](Action action, long value) {
    return on_output(fault({program_call::kWrite}, action, value, 1));
  };
  return {
      {{"EveryBrkRefused"},
       Sink::Pipe,
       fault({program_call::kBrk}, Action::QueryOnly),
       message,
       "exit 1",
       Expected::Err::Empty,
       "none: the contract holds",
       "every `brk` refused the kernel's way (the old break returned): the C library falls back to `mmap`"},
      {{"FirstBrkFails"},
       Sink::Pipe,
       fault({program_call::kBrk}, Action::Fail, ENOMEM, 1),
       "",
       ended_by_signal(SIGSEGV),
       Expected::Err::Empty,
       "SIGSEGV before any output",
       "the first `brk` answered `-errno`"},
      {{"FirstBrkAnswersZero"},
       Sink::Pipe,
       fault({program_call::kBrk}, Action::Answer, 0, 1),
       message,
       "exit 1",
       Expected::Err::Empty,
       "none: the contract holds",
       "the first `brk` answered 0: the next `brk` is refused, and the C library falls back to `mmap`"},
      {{"TlsBrkFails"},
       Sink::Pipe,
       fault({program_call::kBrk}, Action::Fail, ENOMEM, 2),
       "",
       ended_by_signal(SIGSEGV),
       Expected::Err::Empty,
       "SIGSEGV before any output",
       "the second `brk` (thread-local storage) answered `-errno`"},
      {{"TlsBrkAnswersZero"},
       Sink::Pipe,
       fault({program_call::kBrk}, Action::Answer, 0, 2),
       "",
       ended_by_signal(SIGSEGV),
       Expected::Err::Empty,
       "SIGSEGV before any output",
       "the second `brk` (thread-local storage) answered 0"},
      {{"ArchPrctlFails"},
       Sink::Pipe,
       fault({program_call::kArchPrctl}, Action::Fail, EPERM),
       "",
       "exit 127",
       Expected::Err::NotEmpty,
       "exit 127, a message about the %fs base on standard error",
       "`arch_prctl` failed"},
      {{"MprotectFails"},
       Sink::Pipe,
       fault({program_call::kMprotect}, Action::Fail, EPERM),
       "",
       "exit 127",
       Expected::Err::NotEmpty,
       "exit 127, \"cannot apply additional memory protection\" on standard error",
       "`mprotect` failed"},
      {{"ReadlinkFails"},
       Sink::Pipe,
       fault(own_path_calls(), Action::Fail, ENOENT),
       message,
       "exit 1",
       Expected::Err::Empty,
       "none: the contract holds",
       "`readlink` (or `readlinkat`) of `/proc/self/exe` failed"},
      {{"ReadlinkUnfilled"},
       Sink::Pipe,
       fault(own_path_calls(), Action::Answer, 5),
       "",
       ended_by_signal(SIGABRT),
       Expected::Err::NotEmpty,
       "SIGABRT before any output, an assertion on standard error",
       "`readlink` (or `readlinkat`) claimed an answer it did not write"},
      {{"GetrandomFails"},
       Sink::Pipe,
       fault({program_call::kGetrandom}, Action::Fail, ENOSYS),
       message,
       "exit 1",
       Expected::Err::Empty,
       "none: the contract holds",
       "`getrandom` failed"},
      {{"StatOfOutputFails"},
       Sink::Terminal,
       on_output(fault(output_status_calls(), Action::Fail, EBADF)),
       message,
       "exit 1",
       Expected::Err::Empty,
       "the greeting is missing on a terminal",
       "the status of descriptor 1 (`newfstatat`, `fstat` or `statx`) failed, so the C library buffers fully"},
      {{"TcgetsFailsOnDevTty"},
       Sink::DevTty,
       // glibc 2.43 asks with TCGETS2 where 2.36 and 2.41 ask with TCGETS.
       on_output(fault({program_call::kIoctl}, Action::Fail, ENOTTY), {program_call::kTcgets, program_call::kTcgets2}),
       message,
       "exit 1",
       Expected::Err::Empty,
       "the greeting is missing on a terminal reached as `/dev/tty`",
       "`ioctl(TCGETS)` (or `TCGETS2`) on descriptor 1 failed"},
      {{"MessageWriteEio"},
       Sink::Pipe,
       message_write(Action::Fail, EIO),
       "",
       "exit 1",
       Expected::Err::Empty,
       "nothing at all, exit 1",
       "the message `write` failed (EIO): it is not retried"},
      {{"MessageWriteEintr"},
       Sink::Pipe,
       message_write(Action::Fail, EINTR),
       "",
       "exit 1",
       Expected::Err::Empty,
       "nothing at all, exit 1",
       "the message `write` was interrupted (EINTR): it is not retried"},
      {{"MessageWriteEagain"},
       Sink::Pipe,
       message_write(Action::Fail, EAGAIN),
       "",
       "exit 1",
       Expected::Err::Empty,
       "nothing at all, exit 1",
       "the message `write` failed (EAGAIN): it is not retried"},
      {{"MessageWriteEnospc"},
       Sink::Pipe,
       message_write(Action::Fail, ENOSPC),
       "",
       "exit 1",
       Expected::Err::Empty,
       "nothing at all, exit 1",
       "the message `write` failed (ENOSPC): it is not retried"},
      {{"MessageWriteEpipe"},
       Sink::Pipe,
       message_write(Action::Fail, EPIPE),
       "",
       "exit 1",
       Expected::Err::Empty,
       "nothing at all, exit 1",
       "the message `write` failed (EPIPE, without the signal): it is not retried"},
      {{"MessageWriteShort"},
       Sink::Pipe,
       message_write(Action::Truncate, 5),
       message.substr(0, 5),
       "exit 1",
       Expected::Err::Empty,
       "only the first bytes of the message, exit 1",
       "the message `write` took fewer bytes: the rest is not sent"},
      {{"GreetingWriteClaimsFive"},
       Sink::Terminal,
       message_write(Action::Answer, 5),
       shown.substr(5),
       "exit 1",
       Expected::Err::Empty,
       "the greeting cut at its start on a terminal",
       "the greeting's `write` claimed 5 bytes and wrote none: the C library goes on after byte 5"},
      {{"EveryWriteAnswersZero"},
       Sink::Terminal,
       fault({program_call::kWrite}, Action::Answer, 0),
       "",
       // It never ends by itself: proven by its calls, the same write answered 0 again and again,
       // from the same state where the program is followed, by their count where an emulator
       // makes them. The launch ends there; the usual deadline leaves a slow machine, or an
       // emulator, the time to make them.
       "spins: the same write call answered 0, again and again",
       Expected::Err::Empty,
       "a hang on a terminal, nothing written",
       "`write` returns 0: the C library's flush loops"},
      {{"ExitReturns"},
       Sink::Pipe,
       fault({program_call::kExit}, Action::Fail, ENOSYS),
       message,
       ended_by_signal(SIGILL),
       Expected::Err::Empty,
       "SIGILL after the message",
       "`exit` (60) returned: the program stops on a trap"},
  };
}
