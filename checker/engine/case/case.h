// The words of a case: what it asks of a launch (the program's name, its standard output, its
// entry, its job, a fault, a launcher, a deadline), what a launch gives back (the outcome), and
// what a case expects. Every part of the engine speaks them; the launch itself is in launch.h.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program_calls.h"
#include "shell_words.h"

enum class Sink : std::uint8_t {
  Terminal,  // a pseudo-terminal in raw mode, the program's controlling terminal
  DevTty,    // the same terminal, but descriptor 1 opened as /dev/tty (a character device of another major)
  Pipe,
  File,  // a regular file that already holds kEarlierFileBytes, the offset at its end
  Null,
  Full,  // /dev/full
  Closed,
  GoneReader,      // a pipe whose read end is closed
  FullPipe,        // a non-blocking pipe already filled to capacity
  GonePeerStream,  // a connected stream socket whose peer has closed
  LoneDatagram,    // a datagram socket with no peer
};

enum class Entry : std::uint8_t {
  Main,         // a plain start through the C library
  NullName,     // argc 0 and a null argv[0], as kernels before 5.18 passed an empty vector
  SuccessExit,  // the instruction pointer set to success_exit before the first instruction
};

// How the program meets its terminal's job control.
enum class Job : std::uint8_t {
  Foreground,
  Background,  // a background process group of its session, with TOSTOP set; brought to the
               // foreground and continued once it stops
  Orphaned,    // a background process group whose parent has left the session, with TOSTOP set
};

// One system call answered by the suite instead of, or after changing, the kernel's work.
struct Fault {
  enum class Action : std::uint8_t {
    Fail,       // skipped; returns -value (an errno)
    Answer,     // skipped; returns value
    Truncate,   // runs with its third argument (a length) cut to value
    QueryOnly,  // runs with its first argument set to 0: brk then refuses the way the kernel does
  };
  // The system calls that ask for the same thing: a C library release makes one of them (its
  // own path through readlink or readlinkat, say), and the fault meets whichever comes.
  std::vector<long> calls;
  Action action = Action::Fail;
  long value = 0;
  int occurrence = 0;                           // 1 for the first matching call, 0 for every one
  std::optional<std::uint64_t> first_argument;  // match only calls with this first argument
  std::vector<std::uint64_t> second_arguments;  // match only calls with one of these second arguments; empty: any
};

// The words of $PROG_LAUNCHER, split as a POSIX shell splits words (single and double quotes,
// backslashes; nothing expanded); none when it is unset or blank. Throws std::invalid_argument,
// saying what is wrong, for a line a shell could not split.
std::vector<std::string> launcher_from_environment();
// $PROG_DEADLINE in seconds (fractions allowed), or 20 s.
std::chrono::milliseconds deadline_from_environment();

struct Launch {
  std::string name = "./prog";
  std::vector<std::string> args;
  Sink sink = Sink::Terminal;
  Entry entry = Entry::Main;
  Job job = Job::Foreground;
  std::vector<int> ignored_signals;  // SIG_IGN in the program, inherited across exec
  std::vector<int> blocked_signals;  // in the program's signal mask
  std::optional<rlim_t> file_size_limit;
  // NAME=value entries set in the environment the launch starts with (the checker's own, else),
  // each replacing the checker's entry of that name.
  std::vector<std::string> environment;
  // Where argv[0]'s terminating zero is to lie within a page of the new program's stack, where the
  // kernel lays out the strings an exec passes: the environment is padded to move it there
  // (exactly when the program is executed directly; under a launcher it moves by the same steps).
  std::optional<unsigned> name_end_in_page;
  std::optional<Fault> fault;  // injected into the program's own run; implies tracing
  bool trace = false;          // record system calls; implied by any entry but Main
  // The vDSO hidden from the program, so that its clock reads are system calls, as where the
  // host's clock has no vDSO; implies tracing.
  bool hide_vdso = false;
  // Functions of the program whose entry is watched from main's on: each one reached is told in
  // the outcome. Implies tracing.
  std::vector<std::string> watched_functions;
  // Whether a launcher's processes are followed to the program's exec, to judge what it handed
  // the program there. A case that runs the same start many times over, to judge bytes only,
  // follows none: following stops every call of the launcher, which costs most where the
  // launcher is an emulator on a slow host. Traced launches are always followed.
  bool follow_launcher = true;
  // Started as `launcher... program args...`; "{name}" anywhere in a word becomes `name`.
  // Without it the launcher picks argv[0] itself.
  std::vector<std::string> launcher = launcher_from_environment();
  std::chrono::milliseconds deadline = deadline_from_environment();
};

// Why the suite cannot judge this launch, or empty when it can: a launcher that picks argv[0]
// itself cannot show a chosen name.
enum class Expectation : std::uint8_t { IgnoresName, ShowsName };
std::string reason_not_judged(const Launch& launch, Expectation expectation);

struct SystemCall {
  std::uint64_t number;
  std::uint64_t args[6];
  std::int64_t result;  // as returned to the program, after any fault
};

// One of the program's calls as an emulator handed it on to the kernel, seen at the host's
// system-call boundary: the program's write on descriptor 1, its terminal query, or the status
// of descriptor 1, each made by the emulator on descriptor 1.
struct ForwardedCall {
  // OtherRequest: an ioctl on descriptor 1 with a request the host's terminal query is not,
  // kept to say what an emulator asked in its place.
  enum class Kind : std::uint8_t { Write, TerminalQuery, Status, OtherRequest };
  Kind kind = Kind::Write;
  std::string bytes;        // a write's bytes (the first 4096 at most)
  std::uint64_t count = 0;  // a write's length as asked; an ioctl's request
  std::int64_t result = 0;  // as the emulator got it back, after any fault
};

struct Outcome {
  std::string out;  // what reached a terminal, pipe or file (all of the file); empty for the other sinks
  std::string err;
  int wait_status = 0;
  bool past_deadline = false;  // the launch was killed at its deadline
  std::string lingering;       // who still held standard output or error after the launch had ended
  // Under a launcher: what the launcher did wrong on the way to the program (ran another
  // executable, gave it another descriptor 1); empty when nothing.
  std::string launcher_fault;
  // Set when the program's own run could not be followed, so its system calls are unknown.
  // Where no process of the launch executed the program, it begins with kNeverExecuted.
  std::string not_followed;
  // Set when, with no launcher, the kernel ran something else in the program's place (the file
  // is a script): what it ran.
  std::string not_the_program;
  // Set when the launch's first exec failed (the program's, or the launcher's), or the kernel
  // killed the program while loading it: the kernel's refusal as a sentence. Nothing ran then.
  std::string not_executed;
  // Set when the program kept making the same failing or zero-answered call, and was ended for
  // it: "spins: the same write call answered 0, again and again". Its ending then.
  std::string spin;
  std::string spin_proof;         // what proved the spin: "the program made it 3 times in a row, the last …"
  int faults_injected = 0;        // how many of the program's calls the case's fault met
  int stop_signal = 0;            // job control: the signal that stopped the job before it finished
  std::string job_control;        // job control: what the shell's side saw of the job, as a sentence
  std::string at_deadline;        // the launch's processes and their states when the deadline came
  std::vector<SystemCall> calls;  // the program's, in order
  // Where the program ran emulated, inside a process of the launch that holds its file mapped:
  // that process's calls on descriptor 1 that carry the program's, in order. `emulated` tells
  // that such a process was followed at all.
  bool emulated = false;
  std::vector<ForwardedCall> forwarded;
  std::vector<std::string> functions_reached;  // of the watched ones, in the order first reached
  long output_block_size = 0;                  // st_blksize of descriptor 1 as the case made it; 0 when closed
  // How long the launch took, from its start to its outcome, in the process that ran it: the cost
  // of a case in the report, and of the judgement's critical path.
  std::chrono::microseconds took{0};
  // The program ran as the first process of a PID namespace of its own: the kernel there drops
  // the signals whose action is the default, as it does for init.
  bool first_of_pid_namespace = false;
  bool seccomp_filtered = false;  // the program started under a seccomp filter
  // The first of the program's calls that the filter answered with an error, not the case's own
  // fault: "arch_prctl with ENOSYS". Empty where none was, or the filter could not be read.
  std::string filter_answer;
  // The limits the program (or, where it never executed, the launch's last exec) ran under that
  // were lower than those the case handed the launch: "file size to 16 bytes". Followed launches.
  std::string limits_lowered;
  // How the program's own process ended, as waitpid told its follower; -1 where it was not seen.
  int program_wait_status = -1;
  std::string ending() const;  // "exit N", "signal N", or the deadline
};
std::string ending_of(int wait_status);  // "exit N", "signal N"
inline constexpr std::string_view kNeverExecuted = "emulated, not executed: no process executed the program";
// How not_followed begins where another tracer holds the program.
inline constexpr std::string_view kTracedByLauncher = "the launcher traces the program itself";

std::string program_path();  // $PROG when set, else the executable this tree built

// What a case expects: the bytes (when the sink can show them), the ending, standard error.
struct Expected {
  std::optional<std::string> out;
  std::string ending = "exit 1";
  enum class Err : std::uint8_t { Empty, NotEmpty } err = Err::Empty;
};
// Passes when the outcome is as expected and the launch was clean (no deadline, no lingering
// holder, no launcher fault); otherwise says all a runner's author needs to act on.
::testing::AssertionResult judged(const Launch& launch, const Outcome& outcome, const Expected& expected);
// The case's failure when judged finds one, its sentences and then `also`: what a user reads.
void expect_judged(const Launch& launch, const Outcome& outcome, const Expected& expected,
                   const std::string& also = "");
// The launch and how it went, for any other assertion's message.
std::string describe(const Launch& launch, const Outcome& outcome);
std::string escaped(std::string_view bytes);
// The calls' names in order, joined by `separator`: "execve, brk, arch_prctl".
std::string call_names(const std::vector<SystemCall>& calls, std::string_view separator);
// The calls a fault waits for, as a reader would say it: "readlink or readlinkat on descriptor 1".
std::string fault_calls(const Fault& fault);

constexpr std::string_view kMessage("Called success!\n\0", 17);
constexpr std::string_view kEarlierFileBytes = "earlier output\n";
inline std::string ended_by_signal(int signal) { return "signal " + std::to_string(signal); }
inline std::string greeting(const std::string& name) { return "Hello! from " + name + "\n"; }
// What a terminal shows for a run under that name.
inline std::string greeting_and_message(const std::string& name) { return greeting(name).append(kMessage); }

namespace launch_parts {
std::string signal_name(int number);  // "SIGTTOU", or "signal N" for one without a name
}  // namespace launch_parts
