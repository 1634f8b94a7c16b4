// The checker's engine itself, not the program: how $PROG_LAUNCHER and $PROG_DEADLINE are read,
// that a launcher which cannot start is reported by name instead of passing for a program that
// ended, and that launchers which hang, leave helpers, relay, reopen or substitute are caught in
// time and named. These need a shell, sleep and cat, which the checker itself never does.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/rseq.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "binfmt.h"
#include "call_stops.h"
#include "cause.h"
#include "fault_rows.h"
#include "job_control.h"
#include "jobs.h"
#include "launch.h"
#include "outputs.h"
#include "proc_text.h"
#include "process_tree.h"
#include "program_calls.h"
#include "program_run.h"
#include "program_state.h"
#include "reproduction.h"
#include "table.h"

namespace {

struct LauncherLineCase : Row {
  std::optional<std::string> line;  // nothing: the variable is unset
  std::vector<std::string> words;
};

// Sets an environment variable (or unsets it, for nothing) for one case, and puts back what
// the suite was started with.
class VariableForCase {
 public:
  VariableForCase(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* outer = getenv(name)) saved_ = outer;
    set(value);
  }
  VariableForCase(const VariableForCase&) = delete;
  VariableForCase& operator=(const VariableForCase&) = delete;
  ~VariableForCase() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> saved_;
};

class LauncherLine : public ::testing::TestWithParam<LauncherLineCase> {};

TEST_P(LauncherLine, SplitsIntoWords) {
  const VariableForCase variable("PROG_LAUNCHER", GetParam().line);
  EXPECT_EQ(launcher_from_environment(), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, LauncherLine,
    ::testing::Values(LauncherLineCase{{"Unset"}, std::nullopt, {}}, LauncherLineCase{{"Empty"}, "", {}},
                      LauncherLineCase{{"Blank"}, " \t ", {}},
                      LauncherLineCase{{"RunsOfSpaces"}, "  qemu-x86_64   -0 {name} ", {"qemu-x86_64", "-0", "{name}"}},
                      LauncherLineCase{{"SingleQuotes"},
                                       "bash -c 'exec -a \"$0\" \"$@\"' {name}",
                                       {"bash", "-c", "exec -a \"$0\" \"$@\"", "{name}"}},
                      LauncherLineCase{{"DoubleQuotes"},
                                       "env \"A=two words\" \"\\$HOME \\\" \\x\" run",
                                       {"env", "A=two words", "$HOME \" \\x", "run"}},
                      LauncherLineCase{{"Backslashes"}, "a\\ b c\\'d", {"a b", "c'd"}},
                      LauncherLineCase{{"EmptyQuotedWord"}, "x '' \"\"", {"x", "", ""}},
                      LauncherLineCase{{"QuotesJoinAWord"}, "pre'fix'\"ed\"", {"prefixed"}},
                      LauncherLineCase{{"NothingExpanded"}, "echo $HOME * ~", {"echo", "$HOME", "*", "~"}}),
    ByLabel());

// A line that a shell could not split is refused, saying why, rather than passed on in pieces.
struct UnsplittableCase : Row {
  const char* line;
  const char* why;
};

class UnsplittableLine : public ::testing::TestWithParam<UnsplittableCase> {};

TEST_P(UnsplittableLine, IsRefusedSayingWhy) {
  try {
    const auto words = shell_words(GetParam().line);
    ADD_FAILURE() << "split into " << words.size() << " words";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), GetParam().why);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, UnsplittableLine,
    ::testing::Values(UnsplittableCase{{"OpenSingleQuote"}, "a 'b c", "a single quote is not closed"},
                      UnsplittableCase{{"OpenDoubleQuote"}, "a \"b c", "a double quote is not closed"},
                      UnsplittableCase{{"EscapedClosingQuote"}, "a \"b\\\"", "a double quote is not closed"},
                      UnsplittableCase{{"TrailingBackslash"}, "a b\\", "it ends in a backslash that escapes nothing"}),
    ByLabel());

// The words after -- are quoted into one line; split again, they are the same words.
class QuotedWords : public ::testing::TestWithParam<LauncherLineCase> {};

TEST_P(QuotedWords, SplitBackToTheSameWords) {
  EXPECT_EQ(shell_words(shell_quoted(GetParam().words)), GetParam().words) << shell_quoted(GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, QuotedWords,
    ::testing::Values(LauncherLineCase{{"Plain"}, std::nullopt, {"qemu-x86_64", "-0", "{name}"}},
                      LauncherLineCase{
                          {"Awkward"}, std::nullopt, {"it's", "two words", "", "back\\slash", "\"q\"", "tab\there"}}),
    ByLabel());

// The bytes that came, against those expected, told as the fault a runner's author would file:
// each row is one way a launcher spoils the output, which no other cause may swallow.
struct BytesCauseCase : Row {
  Sink sink;
  std::string expected;
  std::string got;
  const char* cause = nullptr;
  Job job = Job::Foreground;
  // None: the program started directly. g++ 12 asks an initializer of each member a row leaves out.
  std::vector<std::string> launcher = {};  // NOLINT(readability-redundant-member-init)
};

class BytesCause : public ::testing::TestWithParam<BytesCauseCase> {};

TEST_P(BytesCause, NamesTheFault) {
  Launch launch;
  launch.sink = GetParam().sink;
  launch.job = GetParam().job;
  launch.launcher = GetParam().launcher;
  Outcome outcome;
  outcome.out = GetParam().got;
  outcome.wait_status = 1 << 8;
  EXPECT_EQ(cause_of(launch, outcome, {GetParam().expected}), GetParam().cause);
}

std::vector<BytesCauseCase> bytes_cause_cases() {
  const std::string shown = greeting_and_message("./prog");
  const std::string earlier_and_message = std::string(kEarlierFileBytes).append(kMessage);
  return {
      BytesCauseCase{{"BannerBeforeTheGreeting"},
                     Sink::Terminal,
                     shown,
                     "launcher: hello\n" + shown,
                     "the launcher wrote to the program's output before the program"},
      BytesCauseCase{{"WordsAfterTheMessage"},
                     Sink::Pipe,
                     std::string(kMessage),
                     std::string(kMessage) + "[exited with code 01]\n",
                     "the launcher wrote to the program's output after the program"},
      BytesCauseCase{{"LineFeedsAsCarriageReturns"},
                     Sink::Terminal,
                     shown,
                     "Hello! from ./prog\r\nCalled success!\r\n" + std::string(1, '\0'),
                     "the launcher switched the terminal's output processing on: each line feed arrived as a "
                     "carriage return and a line feed"},
      BytesCauseCase{{"FileWrittenFromItsStart"},
                     Sink::File,
                     earlier_and_message,
                     std::string(kMessage),
                     "the bytes the case's file held before the launch were lost: the output did not go to the "
                     "file's end"},
      BytesCauseCase{{"GreetingLostOnTerminal"},
                     Sink::Terminal,
                     shown,
                     std::string(kMessage),
                     "the C library did not see a terminal on descriptor 1, so the greeting stayed in its buffer "
                     "and was lost at the raw exit"},
      BytesCauseCase{{"NameChanged"},
                     Sink::Terminal,
                     shown,
                     greeting_and_message("./pr?g"),
                     "argv[0] arrived changed, not as the name asked"},
      BytesCauseCase{{"BannerThenAnotherName"},
                     Sink::Terminal,
                     shown,
                     "[EMU] v1.0\n" + greeting_and_message("./pr?g"),
                     "the launcher wrote to the program's output before the program, and argv[0] arrived changed, not "
                     "as the name asked"},
      // One buffer-load of the greeting is what the name asked for; a shorter name fills none.
      BytesCauseCase{{"ShorterNameOnPipe"},
                     Sink::Pipe,
                     "Hello! from " + std::string(4084, 'n') + std::string(kMessage),
                     std::string(kMessage),
                     "argv[0] arrived shorter than the name asked, so fewer of the greeting's full buffers were "
                     "written"},
      BytesCauseCase{{"ShorterNameInAFile"},
                     Sink::File,
                     earlier_and_message.substr(0, kEarlierFileBytes.size()) + "Hello! from " + std::string(4084, 'n') +
                         std::string(kMessage),
                     earlier_and_message,
                     "argv[0] arrived shorter than the name asked, so fewer of the greeting's full buffers were "
                     "written"},
      // The greeting's first five bytes claimed written, the rest written again: the name is inside.
      BytesCauseCase{{"PathAsNameInARest"},
                     Sink::Terminal,
                     "! from ./prog\n" + std::string(kMessage),
                     "! from " + program_path() + "\n" + std::string(kMessage),
                     "argv[0] arrived as the program's path, not as the name asked"},
      // box64 0.3.4 on a terminal: its banner, the greeting with the path, a warning, the message.
      BytesCauseCase{{"LineBetweenGreetingAndMessage"},
                     Sink::Terminal,
                     shown,
                     "Hello! from ./prog\n[EMU] Warning, CALL to 0x0\n" + std::string(kMessage),
                     "the launcher wrote between the program's greeting and its message"},
      BytesCauseCase{
          {"BannerPathAndLineBetween"},
          Sink::Terminal,
          shown,
          "[EMU] v0.3\nHello! from " + program_path() + "\n[EMU] Warning, CALL to 0x0\n" + std::string(kMessage),
          "the launcher wrote to the program's output before the program, and the launcher wrote between "
          "the program's greeting and its message, and argv[0] arrived as the program's path, not as the "
          "name asked"},
      // A name with a line feed in it is the program's own second line, never the launcher's.
      BytesCauseCase{{"NameOfTwoLinesChanged"},
                     Sink::Terminal,
                     greeting_and_message("./a\nb"),
                     greeting_and_message("./a\nc"),
                     "argv[0] arrived changed, not as the name asked"},
      BytesCauseCase{{"NothingArrived"}, Sink::Pipe, std::string(kMessage), "", "nothing reached the output"},
      BytesCauseCase{
          {"OtherBytes"}, Sink::Pipe, std::string(kMessage), "Called failure\n", "cause not seen: the bytes differ"},
      // Where nothing was due, whatever came is nobody's banner: the orphaned job's terminal let
      // the program write, which no byte can tell the reason of where a launcher stood between;
      // where none did, the kernel let it.
      BytesCauseCase{{"OrphanedJobWrote"},
                     Sink::Terminal,
                     "",
                     shown,
                     "cause not seen: the program's writes reached its terminal, which refuses them from a background "
                     "job of an orphaned process group",
                     Job::Orphaned,
                     {"shim", "faithful", "{name}"}},
      BytesCauseCase{{"OrphanedJobWroteWithNoLauncher"},
                     Sink::Terminal,
                     "",
                     shown,
                     "the kernel let the writes of a background job of an orphaned process group reach its terminal, "
                     "which Linux refuses (EIO)",
                     Job::Orphaned,
                     {}},
      BytesCauseCase{{"SomethingWhereNothingWasDue"},
                     Sink::Pipe,
                     "",
                     "x",
                     "the launcher wrote bytes of its own to the output, where none of the program's were due"},
      // Part of the program's bytes where none were due: nothing tells whose.
      BytesCauseCase{
          {"ProgramsBytesWhereNothingWasDue"}, Sink::Pipe, "", "Called success!", "cause not seen: the bytes differ"},
      // A debugger's words around what the program wrote to a terminal the debugger made.
      BytesCauseCase{{"OwnTerminalCopied"},
                     Sink::Pipe,
                     std::string(kMessage),
                     "(dbg) run\nHello! from ./prog\r\nCalled success!\r\n" + std::string(1, '\0') + "exited\n",
                     "the launcher ran the program on a terminal of its own and copied what that terminal showed into "
                     "the output"},
      BytesCauseCase{{"AroundTheProgram"},
                     Sink::Pipe,
                     std::string(kMessage),
                     "(dbg) run\n" + std::string(kMessage) + "exited\n",
                     "the launcher wrote to the program's output before and after the program"}};
}

INSTANTIATE_TEST_SUITE_P(Words, BytesCause, ::testing::ValuesIn(bytes_cause_cases()), ByLabel());

// A cause the checker could not see under another tracer says why it could not.
TEST(Words, CauseNotSeenUnderAnotherTracerSaysWhy) {
  Launch launch;
  launch.sink = Sink::GoneReader;
  Outcome outcome;
  outcome.wait_status = 1 << 8;
  outcome.not_followed = std::string(kTracedByLauncher) + " (pid 7 (ltrace) made a ptrace call)";
  EXPECT_EQ(cause_of(launch, outcome, {std::nullopt, "signal 13"}),
            "cause not seen, for the launcher traces the program itself and the checker cannot follow it: the program "
            "ended otherwise (expected signal 13, got exit 1)");
}

// A spin proven at an emulator's calls is the program's only where the repeated write carries the
// program's bytes; a tool that maps the program's file and spins on its own words is told apart.
struct SpinCauseCase : Row {
  std::string repeated;
  const char* cause = nullptr;
};

class SpinCause : public ::testing::TestWithParam<SpinCauseCase> {};

TEST_P(SpinCause, TellsWhoseWriteSpun) {
  Launch launch;
  launch.sink = Sink::Pipe;
  launch.name = "./prog";
  Outcome outcome;
  outcome.emulated = true;
  outcome.spin = "spins: the same write call failed with EPIPE, again and again";
  outcome.past_deadline = false;
  outcome.forwarded.push_back({ForwardedCall::Kind::Write, GetParam().repeated, GetParam().repeated.size(), -32});
  EXPECT_EQ(cause_of(launch, outcome, {std::nullopt, "exit 1"}), GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(
    Words, SpinCause,
    ::testing::Values(SpinCauseCase{{"LaunchersOwnWords"},
                                    "(dbg) run\n",
                                    "the launcher kept repeating a failing write of its own words, not the program's, "
                                    "and never ended"},
                      SpinCauseCase{{"ProgramsMessage"},
                                    std::string(kMessage),
                                    "cause not seen: the program ended otherwise (expected exit 1, got spins: the same "
                                    "write call failed with EPIPE, again and again)"}),
    ByLabel());

// What a process can write of its own memory, read from /proc/PID/maps: only its private writable
// ranges, and nothing at all where one is shared or a line is not the kernel's.
struct MapsCase : Row {
  const char* maps = "";
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
};

class WritableRanges : public ::testing::TestWithParam<MapsCase> {};

TEST_P(WritableRanges, AreThePrivateOnesOrNone) {
  const auto found = launch_parts::private_writable_ranges(GetParam().maps);
  ASSERT_EQ(found.has_value(), GetParam().ranges.has_value());
  if (!found) return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::transform(found->begin(), found->end(), std::back_inserter(pairs),
                 [](const launch_parts::AddressRange& range) { return std::make_pair(range.start, range.end); });
  EXPECT_EQ(pairs, *GetParam().ranges);
}

INSTANTIATE_TEST_SUITE_P(
    Proc, WritableRanges,
    ::testing::Values(
        MapsCase{{"StaticProgram"},
                 "00400000-00401000 r--p 00000000 fe:00 5308830 /prog\n"
                 "004a4000-004a7000 rw-p 000a4000 fe:00 5308830 /prog\n"
                 "004a7000-004ac000 rw-p 00000000 00:00 0\n"
                 "7ffe90154000-7ffe90175000 rw-p 00000000 00:00 0 [stack]\n"
                 "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n",
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                     {0x4a4000, 0x4a7000}, {0x4a7000, 0x4ac000}, {0x7ffe90154000, 0x7ffe90175000}}},
        MapsCase{{"SharedWritable"},
                 "004a4000-004a7000 rw-p 000a4000 fe:00 1 /prog\n7f0000000000-7f0000001000 rw-s 00000000 00:01 2 "
                 "/dev/shm/x\n",
                 std::nullopt},
        MapsCase{{"SharedReadOnlyLeftOut"},
                 "7f0000000000-7f0000001000 r--s 00000000 00:01 2 /dev/shm/x\n004a4000-004a7000 rw-p 0 fe:00 1 /prog\n",
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x4a4000, 0x4a7000}}},
        MapsCase{{"EndBeforeStart"}, "004a7000-004a4000 rw-p 0 fe:00 1 /prog\n", std::nullopt},
        MapsCase{{"NotHex"}, "zz-004a4000 rw-p 0 fe:00 1 /prog\n", std::nullopt},
        MapsCase{{"NoPermissions"}, "004a4000-004a7000\n", std::nullopt}),
    ByLabel());

// A spin is proven from the program's own state where it is followed: a failing call made again
// from the same registers and memory is made for ever. A loop whose count lives anywhere (memory,
// a general register, a vector register) ends by itself and is no spin; where the state changes,
// or cannot be read whole, the count proves it.
struct SpinProofCase : Row {
  std::string mode;  // the fixture's loop
  std::string ending;
  std::string proof;
};

class SpinProof : public ::testing::TestWithParam<SpinProofCase> {};

TEST_P(SpinProof, IsToldByStateOrCountAndNeverForALoopThatEnds) {
  const VariableForCase program("PROG", REPEAT_CALL);
  Launch launch;
  launch.sink = Sink::Pipe;
  launch.name = "./repeat_call";
  launch.args = {GetParam().mode};
  launch.trace = true;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.ending(), GetParam().ending) << describe(launch, outcome);
  // Proven at the third call on any machine: where the scheduler moved the program between two
  // of them, only the kernel's own fields of its rseq area changed, and those are left out.
  EXPECT_EQ(outcome.spin_proof, GetParam().proof) << describe(launch, outcome);
}

constexpr const char* kBadDescriptorSpin = "spins: the same write call failed with EBADF, again and again";

INSTANTIATE_TEST_SUITE_P(
    Follow, SpinProof,
    ::testing::Values(
        SpinProofCase{{"NothingChanges"},
                      "unchanged",
                      kBadDescriptorSpin,
                      "the program made it 3 times in a row, the last from the same registers and writable memory "
                      "as the one before"},
        SpinProofCase{
            {"CountInMemory"},
            "counting",
            kBadDescriptorSpin,
            "the program made it 1000 times in a row (its registers or memory changed from each to the next)"},
        SpinProofCase{{"SecondThread"},
                      "other-thread",
                      kBadDescriptorSpin,
                      "the program made it 1000 times in a row (its state could not be read whole to prove it sooner)"},
        SpinProofCase{{"EndsCountingInMemory"}, "ends-by-memory", "exit 0", ""},
        SpinProofCase{{"EndsCountingInARegister"}, "ends-by-register", "exit 0", ""},
        SpinProofCase{{"EndsCountingInAVectorRegister"}, "ends-by-vector", "exit 0", ""}),
    ByLabel());

// What the kernel writes into a registered rseq area as it moves a thread between processors is
// not the thread's state; every other byte of it, and beside it, is. A forked child of this
// process, stopped, stands for the program: its rseq area is this process's, at the same address.
struct RseqFieldCase : Row {
  std::uint64_t offset;  // of the 4 bytes changed, from the area's start
  bool left_out;
};

class KernelWrittenState : public ::testing::TestWithParam<RseqFieldCase> {};

// A forked child of this process, stopped for its parent to trace until it is gone; let go, it
// executes `program` (a path and its argument vector), or ends where none is given.
class StoppedChild {
 public:
  explicit StoppedChild(const std::vector<const char*>& program = {}) : pid_(fork()) {
    if (pid_ == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      (void)kill(getpid(), SIGSTOP);
      if (!program.empty()) {
        std::vector<char*> argv;
        for (std::size_t word = 1; word < program.size(); ++word) argv.push_back(const_cast<char*>(program[word]));
        argv.push_back(nullptr);
        execv(program.front(), argv.data());
      }
      _exit(0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status);
  }
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  // Its traced threads are reaped before the leader can be.
  ~StoppedChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    for (pid_t reaped = 0; reaped != pid_ && reaped != -1;) reaped = waitpid(-1, nullptr, __WALL);
  }
  pid_t pid() const { return pid_; }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// Turns every bit of the 4 bytes at `address` in the tracee, as the kernel writes another
// processor's number there; false, errno set, where it cannot.
bool turn_four_bytes(pid_t pid, std::uint64_t address) {  // NOLINT(bugprone-easily-swappable-parameters)
  const std::uint64_t word_address = address & ~std::uint64_t{7};
  const unsigned shift = 8 * (address % 8);
  errno = 0;
  const long word = ptrace(PTRACE_PEEKDATA, pid, word_address, nullptr);
  if (errno != 0) return false;
  const long turned = static_cast<long>(static_cast<std::uint64_t>(word) ^ (std::uint64_t{0xffffffff} << shift));
  return ptrace(PTRACE_POKEDATA, pid, word_address, turned) == 0;
}

TEST_P(KernelWrittenState, LeavesOutOnlyTheKernelsFieldsOfTheRseqArea) {
  if (__rseq_size == 0)
    GTEST_SKIP() << "the C library registered no rseq area in this process (an older kernel, or the "
                    "glibc.pthread.rseq tunable): there is nothing the kernel writes to leave out";
  // The least length a registration gives the kernel, whatever __rseq_size tells of the features.
  constexpr std::uint64_t kRegisteredLength = 32;
  const auto area = reinterpret_cast<std::uint64_t>(__builtin_thread_pointer()) + __rseq_offset;
  const StoppedChild child;
  ASSERT_TRUE(child.stopped()) << "the child did not stop to be traced: " << std::strerror(errno);
  const auto kernel_written = launch_parts::rseq_kernel_fields(area, kRegisteredLength);
  const auto before = launch_parts::program_state(child.pid(), kernel_written);
  const auto whole_before = launch_parts::program_state(child.pid(), {});
  ASSERT_TRUE(turn_four_bytes(child.pid(), area + GetParam().offset)) << std::strerror(errno);
  const auto after = launch_parts::program_state(child.pid(), kernel_written);
  const auto whole_after = launch_parts::program_state(child.pid(), {});
  ASSERT_TRUE(before && after && whole_before && whole_after) << "the stopped child's state could not be read whole";
  // The change is there to be seen: the state read whole tells it.
  EXPECT_NE(*whole_after, *whole_before);
  EXPECT_EQ(*after == *before, GetParam().left_out);
}

INSTANTIATE_TEST_SUITE_P(
    Follow, KernelWrittenState,
    ::testing::Values(RseqFieldCase{{"FirstProcessorNumber"}, 0, true}, RseqFieldCase{{"ProcessorNumber"}, 4, true},
                      RseqFieldCase{{"CriticalSection"}, 8, false}, RseqFieldCase{{"Flags"}, 16, false},
                      RseqFieldCase{{"NodeNumber"}, 20, true}, RseqFieldCase{{"ConcurrencyId"}, 24, true},
                      RseqFieldCase{{"Padding"}, 28, false}, RseqFieldCase{{"BesideTheArea"}, 32, false}),
    ByLabel());

// Where the kernel lacks PTRACE_GET_SYSCALL_INFO (gVisor's), each stop's call is read from the
// registers, a tracee's stops being entry and exit in turn: the same account as the kernel's, at
// every stop of a real traced run, through its exec and beside a second thread.
struct RegisterCallsCase : Row {
  std::string mode;  // of the repeat_call fixture
};

class CallsFromRegisters : public ::testing::TestWithParam<RegisterCallsCase> {};

struct CallsCompared {
  int stops = 0;
  std::string first_difference;
};

std::string call_text(const __ptrace_syscall_info& info) {
  std::ostringstream text;
  if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
    text << "entry of call " << info.entry.nr << " (";
    for (const auto argument : info.entry.args) text << argument << " ";
    text << ")";
  } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
    text << "exit, answer " << info.exit.rval;
  } else {
    text << "no call (op " << static_cast<int>(info.op) << ")";
  }
  return text.str();
}

// Follows the stopped child and its threads to the end, or for at most `most` system-call stops,
// comparing the two accounts at each.
CallsCompared compare_call_stops(pid_t child, int most) {  // NOLINT(bugprone-easily-swappable-parameters)
  launch_parts::CallStops kernels(false);
  launch_parts::CallStops registers(true);
  CallsCompared compared;
  ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACECLONE);
  for (pid_t pid = child; compared.stops < most && compared.first_difference.empty();) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, 0L);
    int status = 0;
    pid = waitpid(-1, &status, __WALL);
    if (pid == child && (WIFEXITED(status) || WIFSIGNALED(status))) break;
    if (pid < 0 || !WIFSTOPPED(status)) continue;
    if (status >> 16 == PTRACE_EVENT_EXEC) {
      unsigned long former = pid;
      ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &former);
      kernels.executed(pid, static_cast<pid_t>(former));
      registers.executed(pid, static_cast<pid_t>(former));
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    ++compared.stops;
    const std::string by_kernel = call_text(kernels.at_stop(pid).value_or(__ptrace_syscall_info{}));
    const std::string by_registers = call_text(registers.at_stop(pid).value_or(__ptrace_syscall_info{}));
    if (by_kernel != by_registers) {
      std::ostringstream difference;
      difference << "at stop " << compared.stops << " of pid " << pid << ": the kernel tells " << by_kernel
                 << ", the registers " << by_registers;
      compared.first_difference = difference.str();
    }
  }
  return compared;
}

TEST_P(CallsFromRegisters, TellWhatTheKernelTells) {
  constexpr int kMostStops = 400;
  const StoppedChild child({REPEAT_CALL, "repeat_call", GetParam().mode.c_str()});
  ASSERT_TRUE(child.stopped()) << "the child did not stop to be traced: " << std::strerror(errno);
  const CallsCompared compared = compare_call_stops(child.pid(), kMostStops);
  EXPECT_EQ(compared.first_difference, "");
  // The exec, the C library's start, and 50 failing writes at least: a stop pair each.
  EXPECT_GT(compared.stops, 100);
}

INSTANTIATE_TEST_SUITE_P(Follow, CallsFromRegisters,
                         ::testing::Values(RegisterCallsCase{{"ToItsEnd"}, "ends-by-memory"},
                                           RegisterCallsCase{{"BesideASecondThread"}, "other-thread"}),
                         ByLabel());

struct UnrunnableCase : Row {
  std::string first_word;
  // What the launch says: a word PATH does not hold is refused before any fork; a path the
  // kernel will not execute is the launch's outcome, in a sentence.
  std::string said;
};

class UnrunnableLauncher : public ::testing::TestWithParam<UnrunnableCase> {};

TEST_P(UnrunnableLauncher, FailsNamingIt) {
  Launch launch;
  launch.sink = Sink::Pipe;
  launch.launcher = {GetParam().first_word, "{name}"};
  std::string said;
  try {
    const Outcome outcome = run(launch);
    EXPECT_FALSE(judged(launch, outcome, {std::string(kMessage)})) << "ran, and ended with " << outcome.ending();
    said = outcome.not_executed;
  } catch (const std::exception& error) {
    said = error.what();
  }
  EXPECT_EQ(said, GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, UnrunnableLauncher,
    ::testing::Values(UnrunnableCase{{"NotOnPath"},
                                     "prog-no-such-launcher",
                                     "the launcher's command \"prog-no-such-launcher\" is not found on PATH (" +
                                         std::string(getenv("PATH") != nullptr ? getenv("PATH") : "") + ")"},
                      UnrunnableCase{{"NoSuchFile"},
                                     "/nonexistent/launcher",
                                     "the kernel refused to execute the launcher /nonexistent/launcher: No such file "
                                     "or directory"},
                      UnrunnableCase{{"NotExecutable"},
                                     "/dev/null",
                                     "the kernel refused to execute the launcher /dev/null: Permission denied"}),
    ByLabel());

}  // namespace

namespace {

struct DeadlineCase : Row {
  std::optional<std::string> line;
  std::string deadline;  // as read_deadline() tells it
};

std::string read_deadline() {
  try {
    return std::to_string(deadline_from_environment().count()) + " ms";
  } catch (const std::invalid_argument&) {
    return "refused";
  }
}

class DeadlineVariable : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineVariable, ReadsSecondsOrRefuses) {
  const VariableForCase variable("PROG_DEADLINE", GetParam().line);
  EXPECT_EQ(read_deadline(), GetParam().deadline);
}

INSTANTIATE_TEST_SUITE_P(Environment, DeadlineVariable,
                         ::testing::Values(DeadlineCase{{"DeadlineUnset"}, std::nullopt, "20000 ms"},
                                           DeadlineCase{{"DeadlineFraction"}, "1.5", "1500 ms"},
                                           DeadlineCase{{"DeadlineZero"}, "0", "refused"},
                                           DeadlineCase{{"DeadlineNotANumber"}, "soon", "refused"},
                                           DeadlineCase{{"DeadlineOneMillisecond"}, "0.001", "1 ms"},
                                           DeadlineCase{{"DeadlineBelowAMillisecond"}, "0.0001", "refused"},
                                           DeadlineCase{{"DeadlineADay"}, "86400", "86400000 ms"},
                                           DeadlineCase{{"DeadlineOverADay"}, "1e300", "refused"},
                                           DeadlineCase{{"DeadlineInfinite"}, "inf", "refused"},
                                           DeadlineCase{{"DeadlineNotANumberAtAll"}, "nan", "refused"},
                                           DeadlineCase{{"DeadlineNegative"}, "-5", "refused"}),
                         ByLabel());

// Stands for the shim launcher in a row; its path is known only once the tests run.
constexpr const char* kShim = "<shim>";

std::string shim() {
  const char* installed = getenv("PROG_SHIM");
  if (installed == nullptr) throw std::logic_error("PROG_SHIM names no shim launcher");
  return installed;
}

// The runner helper itself against launchers that misbehave around the program: whatever they
// do, run() comes back within the deadline and the grace, and says what went wrong.
struct BoundCase : Row {
  std::vector<std::string> launcher;
  Sink sink;
  std::string expected_problem;  // found in the failure message; empty: a clean run
};

class Bounded : public ::testing::TestWithParam<BoundCase> {};

// A clean verdict when no problem is expected; otherwise a failure whose message names it.
::testing::AssertionResult shows(const ::testing::AssertionResult& verdict, const std::string& problem) {
  if (problem.empty()) return verdict;
  if (verdict) return ::testing::AssertionFailure() << "judged clean, but should show: " << problem;
  if (std::string(verdict.message()).find(problem) == std::string::npos)
    return ::testing::AssertionFailure() << "the message lacks \"" << problem << "\":" << verdict.message();
  return ::testing::AssertionSuccess();
}

TEST_P(Bounded, ComesBackInTimeSayingWhy) {
  Launch launch;
  launch.launcher = GetParam().launcher;
  std::replace(launch.launcher.begin(), launch.launcher.end(), std::string(kShim), shim());
  launch.sink = GetParam().sink;
  launch.name = "a name";
  launch.deadline = std::chrono::milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = run(launch);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << describe(launch, outcome);
  EXPECT_TRUE(shows(judged(launch, outcome, {std::string(kMessage)}), GetParam().expected_problem));
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, Bounded,
    ::testing::Values(
        BoundCase{{"NameInsideAWord"}, {kShim, "faithful", "--argv0={name}"}, Sink::Pipe, ""},
        BoundCase{{"NeverEnds"}, {"sh", "-c", "sleep 30", "sh"}, Sink::Pipe, "killed at the deadline"},
        BoundCase{{"HelperKeepsOutput"}, {kShim, "lingering-helper", "{name}"}, Sink::Pipe, "(sleep)"},
        BoundCase{{"HelperKeepsError"},
                  {"sh", "-c", "sleep 3 >/dev/null & exec \"$@\"", "sh"},
                  Sink::Pipe,
                  "standard error was still held by"},
        BoundCase{{"Relay"}, {kShim, "through-cat", "{name}"}, Sink::Pipe, "not the open pipe the case made"},
        BoundCase{{"ReopenedFile"}, {kShim, "reopened", "{name}"}, Sink::File, "descriptor 1 of the program"},
        BoundCase{{"Impostor"}, {kShim, "impostor", "{name}"}, Sink::Pipe, "in the program's place"},
        // An emulator whose descriptor 1 is a file open for reading only: the program's writes fail.
        BoundCase{{"EmulatorOutputReadOnly"},
                  {"sh", "-c", "exec 1</dev/null; exec qemu-x86_64 -0 \"$@\"", "sh", "{name}"},
                  Sink::Pipe,
                  "was /dev/null, open for reading only, at its end, but the case gave it"}),
    ByLabel());

// A launcher that changes how the program ends, run for real: each row's cause is what the checker
// saw of that launch, and no other row's. The program writes to a pipe whose reader has gone, so
// it is due to die by SIGPIPE, a signal whose action is the default.
struct EndingCauseCase : Row {
  std::vector<std::string> launcher;
  std::string cause;
};

class EndingCause : public ::testing::TestWithParam<EndingCauseCase> {};

// Stands for a file of allowed calls that holds execve alone, for seccomp_launch.
constexpr const char* kExecveAlone = "<execve alone>";

// Removed when the tests end.
std::string temporary_template(const std::string& name) {
  const char* folder = getenv("TMPDIR");
  return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/" + name + ".XXXXXX";
}

struct ExecveAloneFile {
  std::string path = temporary_template("execve-alone");
  ExecveAloneFile() {
    const int fd = mkstemp(path.data());
    const bool written = fd >= 0 && write(fd, "execve\n", 7) == 7;
    if (fd >= 0) close(fd);
    if (!written) throw std::runtime_error("no file for the allowed calls in " + path);
  }
  ~ExecveAloneFile() { unlink(path.c_str()); }
  ExecveAloneFile(const ExecveAloneFile&) = delete;
  ExecveAloneFile& operator=(const ExecveAloneFile&) = delete;
};

std::string execve_alone() {
  static const ExecveAloneFile file;
  return file.path;
}

// Whether this machine lets an unprivileged launcher make the namespaces the row's launcher asks.
bool namespaces_allowed() {
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_P(EndingCause, NamesWhatTheLauncherDid) {
  Launch launch;
  launch.launcher = GetParam().launcher;
  if (launch.launcher.front() == "unshare" && !namespaces_allowed())
    GTEST_SKIP() << "this machine does not let unshare make a user and a PID namespace";
  std::replace(launch.launcher.begin(), launch.launcher.end(), std::string(kShim), shim());
  std::replace(launch.launcher.begin(), launch.launcher.end(), std::string(kExecveAlone), execve_alone());
  if (launch.launcher.front() == "seccomp_launch")
    launch.launcher.front() = shim().substr(0, shim().rfind('/') + 1) + "seccomp_launch";
  launch.sink = Sink::GoneReader;
  launch.environment = {"PROG_SET_BY_THE_CASE=1"};
  const Outcome outcome = run(launch);
  const Expected expected{std::nullopt, ended_by_signal(SIGPIPE)};
  EXPECT_FALSE(judged(launch, outcome, expected)) << describe(launch, outcome);
  EXPECT_EQ(cause_of(launch, outcome, expected), GetParam().cause) << describe(launch, outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, EndingCause,
    ::testing::Values(
        EndingCauseCase{{"FirstOfPidNamespace"},
                        {"unshare", "--user", "--map-root-user", "--pid", "--fork", kShim, "faithful", "{name}"},
                        "the launcher made the program the first process of a PID namespace, where the kernel drops "
                        "a signal whose action is the default, so the program did not die by it"},
        EndingCauseCase{{"DeathAsStatus"},
                        {"sh", "-c", "\"$@\"; exit $?", "sh", kShim, "faithful", "{name}"},
                        "the launcher reported the program's death by a signal as its own exit status 128+N"},
        EndingCauseCase{{"DeathAsZero"},
                        {"sh", "-c", "\"$@\"; exit 0", "sh", kShim, "faithful", "{name}"},
                        "the launcher reported the program's end as exit 0"},
        // The follower saw the program die by the signal, which no status of the launcher's tells.
        EndingCauseCase{{"DeathAsOne"},
                        {"sh", "-c", "\"$@\"; exit 1", "sh", kShim, "faithful", "{name}"},
                        "the launcher reported the program's death by a signal as its own exit 1"},
        EndingCauseCase{{"NeverRan"},
                        {"sh", "-c", "exit 1", "sh", "{name}"},
                        "the launcher ended before any process of the launch executed the program or held its file "
                        "mapped"},
        EndingCauseCase{{"EnvironmentCleared"},
                        {"env", "-i", kShim, "faithful", "{name}"},
                        "the launcher removed or changed entries the case set in the program's environment"},
        EndingCauseCase{{"SeccompKilled"},
                        {"seccomp_launch", "--kill", kExecveAlone, "{name}"},
                        "a seccomp filter the launcher set killed the program (SIGSYS) at a call the filter refuses"}),
    ByLabel());

// A seccomp filter of the launcher's that answers one of the program's calls with an error, as a
// container's profile does, set where nothing but the program meets it (refuse_calls --name). On
// a pipe (or /dev/null) the checker follows the program and names the filter's answer, read from the filter
// itself; the whole checker's verdict holds or breaks as the program's bytes and status do, with
// the filter's answer among its causes, none "cause not seen", and a line short enough to read.
// The calls are those the start-up of glibc 2.36 (Debian 12's build) makes, with those a later
// release makes for the same thing (readlinkat, fstat: glibc 2.41); a release that makes none of a
// row's skips it, saying so. exit_group is the C library's fatal path alone.
struct FilterAnswerCase : Row {
  std::string call;  // the calls the filter answers, separated by commas
  std::string error;
  bool made = true;               // the program makes the call on the sink below
  std::string ending = "exit 1";  // there
  std::string cause;              // there; empty where the contract holds
  bool holds = true;              // the whole checker's verdict
  // A cause of the whole verdict's; {r} is the C library release, {call} the call the program made.
  std::string in_causes;
  Sink sink = Sink::Pipe;  // the C library asks a character device alone whether it is a terminal
};

class FilterAnswer : public ::testing::TestWithParam<FilterAnswerCase> {};

// What a shell command printed on its standard output, run as a person's shell runs it.
std::string printed_by(const std::string& command) {
  std::string printed;
  // NOLINTNEXTLINE(cert-env33-c): the command is for the shell, and run by it as a person's shell runs it
  if (FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char block[4096];
    for (std::size_t got = 0; (got = fread(block, 1, sizeof block, pipe)) > 0;) printed.append(block, got);
    pclose(pipe);
  }
  return printed;
}

// The checker's last line under the launcher, as a person's shell gives it.
std::string verdict_under(const std::vector<std::string>& launcher) {
  std::string line;
  for (const std::string& word : launcher) line += (line.empty() ? "" : " ") + word;
  const std::string printed =
      printed_by(std::string(PROG_CHECKER) + " --prog " + PROG_DEFAULT + " --launcher '" + line + "'");
  const std::size_t last = printed.rfind("\nprog-conformance: ");
  return last == std::string::npos ? printed : printed.substr(last + 1, printed.find('\n', last + 1) - last - 1);
}

// The whole checker's verdict under the filter: holds or BROKEN as the row says, the row's cause
// among its causes, none unseen, and short enough to read.
void expect_whole_verdict(const FilterAnswerCase& row, const std::vector<std::string>& launcher,
                          const std::string& made) {
  const std::string verdict = verdict_under(launcher);
  EXPECT_NE(verdict.find(row.holds ? ": the contract holds under " : ": the contract is BROKEN under "),
            std::string::npos)
      << verdict;
  std::string in_causes = row.in_causes;
  if (const std::size_t release = in_causes.find("{r}"); release != std::string::npos)
    in_causes.replace(release, 3, PROG_LIBC_RELEASE);
  if (const std::size_t call = in_causes.find("{call}"); call != std::string::npos) in_causes.replace(call, 6, made);
  if (!in_causes.empty()) {
    EXPECT_NE(verdict.find(": " + in_causes + " ("), std::string::npos) << verdict;
  }
  EXPECT_EQ(verdict.find("cause not seen"), std::string::npos) << verdict;
  EXPECT_LT(verdict.size(), 600U) << verdict;
}

// The followed launch on the row's sink: the filter's answer read, the ending, and the cause.
void expect_on_the_sink(const FilterAnswerCase& row, const Launch& launch, const Outcome& outcome,
                        const std::string& made) {
  const Expected expected{row.sink == Sink::Null ? std::nullopt : std::optional<std::string>(kMessage), "exit 1"};
  EXPECT_EQ(outcome.filter_answer, made.empty() ? "" : made + " with " + row.error) << describe(launch, outcome);
  EXPECT_EQ(outcome.ending(), row.ending) << describe(launch, outcome);
  EXPECT_EQ(judged(launch, outcome, expected), row.cause.empty()) << describe(launch, outcome);
  if (!row.cause.empty()) {
    EXPECT_EQ(cause_of(launch, outcome, expected), row.cause) << describe(launch, outcome);
  }
}

// The first of the calls (separated by commas) that the program made, as the follower saw it; empty
// where it made none.
std::string made_call(const Outcome& outcome, const std::string& calls) {
  for (const SystemCall& call : outcome.calls) {
    std::string name = system_call_name(static_cast<long>(call.number));
    if (("," + calls + ",").find("," + name + ",") != std::string::npos) return name;
  }
  return "";
}

TEST_P(FilterAnswer, IsNamedAsTheCause) {
  const FilterAnswerCase& row = GetParam();
  Launch launch;
  launch.sink = row.sink;
  launch.launcher = {REFUSE_CALLS, row.call, row.error, "--name", "{name}"};
  const Outcome outcome = run(launch);
  ASSERT_TRUE(outcome.seccomp_filtered) << "the program did not start under the filter\n" << describe(launch, outcome);
  const std::string made = made_call(outcome, row.call);
  if (row.made && made.empty())
    GTEST_SKIP() << "the program as this tree built it made none of " << row.call
                 << ", so a filter answering it proves nothing here\n"
                 << describe(launch, outcome);
  EXPECT_EQ(!made.empty(), row.made) << describe(launch, outcome);
  if (!made.empty() && outcome.filter_answer.empty() && geteuid() != 0)
    GTEST_SKIP() << "the kernel hands a seccomp filter only to a tracer with CAP_SYS_ADMIN, so its answer "
                    "cannot be told here";
  expect_on_the_sink(row, launch, outcome, made);

  expect_whole_verdict(row, launch.launcher, made);
}

std::string answered(const std::string& call, const std::string& error) {
  return "the launcher's seccomp filter answered " + call + " with " + error;
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, FilterAnswer,
    ::testing::Values(
        // The C library's start-up cannot do without them: it ends the program before main.
        FilterAnswerCase{{"ArchPrctl"},
                         "arch_prctl",
                         "ENOSYS",
                         true,
                         "exit 127",
                         answered("arch_prctl", "ENOSYS"),
                         false,
                         answered("arch_prctl", "ENOSYS")},
        FilterAnswerCase{{"Mprotect"},
                         "mprotect",
                         "ENOMEM",
                         true,
                         "exit 127",
                         answered("mprotect", "ENOMEM"),
                         false,
                         answered("mprotect", "ENOMEM")},
        // It takes its memory with mmap instead: the bytes hold, the allowlist does not.
        FilterAnswerCase{{"Brk"},
                         "brk",
                         "ENOMEM",
                         true,
                         "exit 1",
                         "",
                         false,
                         "the program made mmap, which is not in the allowlist of glibc {r}"},
        // It does without them.
        FilterAnswerCase{{"SetTidAddress"}, "set_tid_address", "ENOSYS", true, "exit 1", "", true, ""},
        FilterAnswerCase{{"SetRobustList"}, "set_robust_list", "ENOSYS", true, "exit 1", "", true, ""},
        FilterAnswerCase{{"Rseq"}, "rseq", "ENOSYS", true, "exit 1", "", true, ""},
        FilterAnswerCase{{"Prlimit"}, "prlimit64", "EPERM", true, "exit 1", "", true, ""},
        FilterAnswerCase{{"Readlink"}, "readlink,readlinkat", "ENOENT", true, "exit 1", "", true, ""},
        FilterAnswerCase{{"Getrandom"}, "getrandom", "ENOSYS", true, "exit 1", "", true, ""},
        // What tells it a terminal: off one, nothing changes; on one, the greeting is lost.
        FilterAnswerCase{
            {"Ioctl"}, "ioctl", "ENOTTY", true, "exit 1", "", false, answered("ioctl", "ENOTTY"), Sink::Null},
        FilterAnswerCase{
            {"Newfstatat"}, "newfstatat,fstat", "ENOSYS", true, "exit 1", "", false, answered("{call}", "ENOSYS")},
        FilterAnswerCase{{"Write"},
                         "write",
                         "EAGAIN",
                         true,
                         "exit 1",
                         answered("write", "EAGAIN"),
                         false,
                         answered("write", "EAGAIN")},
        // The kernel's exit never returns; the filter's does, and the program goes on to its trap.
        FilterAnswerCase{{"ExitWithEnosys"},
                         "exit",
                         "ENOSYS",
                         true,
                         "signal 4",
                         answered("exit", "ENOSYS") + ", and the program went on to its trap",
                         false,
                         answered("exit", "ENOSYS") + ", and the program went on to its trap"},
        FilterAnswerCase{{"ExitWithEperm"},
                         "exit",
                         "EPERM",
                         true,
                         "signal 4",
                         answered("exit", "EPERM") + ", and the program went on to its trap",
                         false,
                         answered("exit", "EPERM") + ", and the program went on to its trap"},
        // Made only where a case's fault sends the C library down its fatal path.
        FilterAnswerCase{{"ExitGroupOfTheFatalPath"},
                         "exit_group",
                         "ENOSYS",
                         false,
                         "exit 1",
                         "",
                         false,
                         answered("exit_group", "ENOSYS") + ", and the program went on past its end"}),
    ByLabel());

// The program must meet the case's regular file at the end of the bytes already in it. The offset
// is read from the case's own descriptor of that very open file, not from the program's fdinfo,
// which a kernel may not tell (gVisor's has no "pos:").
struct FileOffsetCase : Row {
  std::vector<std::string> launcher;  // "<shim>" is the shim launcher
  std::string launcher_fault;
};

class FileOffset : public ::testing::TestWithParam<FileOffsetCase> {};

TEST_P(FileOffset, IsToldFromTheCasesOwnDescriptor) {
  Launch launch;
  launch.sink = Sink::File;
  launch.launcher = GetParam().launcher;
  std::replace(launch.launcher.begin(), launch.launcher.end(), std::string(kShim), shim());
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.launcher_fault, GetParam().launcher_fault) << describe(launch, outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, FileOffset,
    ::testing::Values(FileOffsetCase{{"Kept"}, {kShim, "faithful", "{name}"}, ""},
                      FileOffsetCase{
                          {"MovedToTheStart"},
                          {"python3", "-c", "import os, sys; os.lseek(1, 0, 0); os.execv(sys.argv[1], sys.argv[1:])",
                           kShim, "faithful", "{name}"},
                          "descriptor 1 of the program stood at offset 0 of the file, not at the end of the 15 "
                          "bytes already in it"}),
    ByLabel());

// The shell's side of job control against launchers that handle the job's stops each their own
// way: run() comes back with the story of the job, or a named reason, never an internal error.
struct JobCase : Row {
  std::vector<std::string> launcher;
  std::string expected_story;    // found in the job-control story
  std::string expected_problem;  // found in the failure message; empty: a clean run
};

class JobControl : public ::testing::TestWithParam<JobCase> {};

TEST_P(JobControl, TellsWhatTheJobDid) {
  Launch launch;
  launch.launcher = GetParam().launcher;
  std::replace(launch.launcher.begin(), launch.launcher.end(), std::string(kShim), shim());
  launch.sink = Sink::Terminal;
  launch.job = Job::Background;
  launch.deadline = std::chrono::milliseconds(1500);
  const Outcome outcome = run(launch);
  EXPECT_NE(outcome.job_control.find(GetParam().expected_story), std::string::npos) << describe(launch, outcome);
  EXPECT_TRUE(shows(judged(launch, outcome, {greeting_and_message(launch.name)}), GetParam().expected_problem));
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, JobControl,
    ::testing::Values(
        JobCase{{"NoLauncher"}, {}, "stopped by SIGTTOU, was brought to the foreground and continued, and ended", ""},
        JobCase{{"PassesStopsOn"},
                {kShim, "waits-and-passes-stops", "{name}"},
                "stopped by SIGTTOU, was brought to the foreground and continued, and ended",
                ""},
        // A stop after the job was given the terminal finds the shell in the background, and a
        // shell that did not ignore SIGTTOU could not give the terminal again.
        JobCase{{"StopsAgainInTheForeground"},
                {"sh", "-c", "kill -TSTP $$; kill -TSTP $$; exec \"$0\" \"$@\"", kShim, "faithful", "{name}"},
                "stopped by SIGTSTP, 2 times in all, was brought to the foreground and continued each time",
                ""},
        JobCase{{"WaitsWithoutPassingStops"},
                {kShim, "waits-without-passing-stops", "{name}"},
                "",
                "the leader of its process group and the process a shell waits for, was not"}),
    ByLabel());

}  // namespace

namespace {

struct SinkRow : Row {
  Sink sink;
};

// Every output a case can give, so that each is named in the messages below.
const SinkRow kEverySink[] = {
    {{"Terminal"}, Sink::Terminal},
    {{"DevTty"}, Sink::DevTty},
    {{"Pipe"}, Sink::Pipe},
    {{"File"}, Sink::File},
    {{"Null"}, Sink::Null},
    {{"Full"}, Sink::Full},
    {{"Closed"}, Sink::Closed},
    {{"GoneReader"}, Sink::GoneReader},
    {{"FullPipe"}, Sink::FullPipe},
    {{"GonePeerStream"}, Sink::GonePeerStream},
    {{"LoneDatagram"}, Sink::LoneDatagram},
};

// No empty word, and no word the checker made up for want of a name.
::testing::AssertionResult whole_sentence(const std::string& message, const std::string& phrase) {
  for (const char* broken : {"  ", " a output", " ,", "does not know"})
    if (message.find(broken) != std::string::npos)
      return ::testing::AssertionFailure() << "\"" << broken << "\" in: " << message;
  if (phrase.empty() || message.find(phrase) == std::string::npos)
    return ::testing::AssertionFailure() << "the output \"" << phrase << "\" is not named in: " << message;
  return ::testing::AssertionSuccess();
}

class LauncherFaultMessage : public ::testing::TestWithParam<SinkRow> {};

// A launcher's fault is read by the person whose runner failed.
TEST_P(LauncherFaultMessage, NamesTheOutputInWholeSentences) {
  const std::string phrase = launch_parts::sink_phrase(GetParam().sink);
  EXPECT_TRUE(whole_sentence(launch_parts::closed_output_fault(GetParam().sink), phrase));
  for (const bool read_only : {false, true})
    EXPECT_TRUE(whole_sentence(launch_parts::emulator_output_fault(GetParam().sink, "/tmp/log", read_only), phrase));
  // A file open for reading only takes nothing: the message says what it was, and that writes failed.
  const std::string read_only = launch_parts::emulator_output_fault(GetParam().sink, "/etc/hostname", true);
  EXPECT_NE(read_only.find("was /etc/hostname, open for reading only, at its end"), std::string::npos) << read_only;
  EXPECT_NE(read_only.find("the program's writes to descriptor 1 failed on it"), std::string::npos) << read_only;
  EXPECT_EQ(read_only.find("went there"), std::string::npos) << read_only;
}

INSTANTIATE_TEST_SUITE_P(Messages, LauncherFaultMessage, ::testing::ValuesIn(kEverySink), ByLabel());

TEST(Messages, EveryOutputHasANameOfItsOwn) {
  std::set<std::string> phrases;
  std::transform(std::begin(kEverySink), std::end(kEverySink), std::inserter(phrases, phrases.end()),
                 [](const auto& row) { return launch_parts::sink_phrase(row.sink); });
  EXPECT_EQ(phrases.size(), std::size(kEverySink));
}

// What the deadline found: a job whose program stopped is named only when the process a shell
// waits for (its group's leader) did not stop with it.
struct DeadlineScene : Row {
  std::vector<launch_parts::ProcessAtDeadline> processes;
  std::string expected;  // found in the reason; empty: no reason
};

launch_parts::ProcessAtDeadline process(pid_t pid, const char* name, char state, pid_t group) {
  return {pid, name, {state, 1, group, 1, 0, -1, 1}};
}

class StopNotHandedOn : public ::testing::TestWithParam<DeadlineScene> {};

TEST_P(StopNotHandedOn, NamesTheProcessThatDidNotStop) {
  const std::string reason = launch_parts::stop_not_handed_on(GetParam().processes);
  if (GetParam().expected.empty()) {
    EXPECT_EQ(reason, "");
  } else {
    EXPECT_NE(reason.find(GetParam().expected), std::string::npos) << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, StopNotHandedOn,
    ::testing::Values(
        DeadlineScene{{"NothingStopped"}, {process(10, "launcher", 'S', 10), process(11, "prog", 'R', 10)}, ""},
        DeadlineScene{{"WholeJobStopped"}, {process(10, "launcher", 'T', 10), process(11, "prog", 'T', 10)}, ""},
        DeadlineScene{{"LeaderWaits"},
                      {process(10, "launcher", 'S', 10), process(11, "prog", 'T', 10)},
                      "prog was stopped by job control, but launcher, the leader of its process group"},
        DeadlineScene{{"LeaderGone"}, {process(11, "prog", 'T', 10)}, "its process group's leader had gone"}),
    ByLabel());

struct JobStoryRow : Row {
  launch_parts::JobReport report;
  std::string expected;
};

class JobStory : public ::testing::TestWithParam<JobStoryRow> {};

TEST_P(JobStory, ReadsAsOneSentence) {
  const std::string story = launch_parts::job_story(GetParam().report);
  EXPECT_EQ(story, GetParam().expected);
}

// Exit status 1, as a wait status.
constexpr int kExitOne = 1 << 8;

INSTANTIATE_TEST_SUITE_P(
    Messages, JobStory,
    ::testing::Values(
        JobStoryRow{{"NeverStopped"}, {0, 0, 0, kExitOne}, "the job never stopped and ended with exit 1"},
        JobStoryRow{{"StoppedOnce"},
                    {1, SIGTTOU, 0, kExitOne},
                    "the job stopped by SIGTTOU, was brought to the foreground and continued, and ended with exit 1"},
        JobStoryRow{{"StoppedByTwoSignals"},
                    {3, SIGTSTP, SIGTTOU, kExitOne},
                    "the job stopped by SIGTSTP and later by SIGTTOU, 3 times in all, was brought to the foreground "
                    "and continued each time, and ended with exit 1"},
        JobStoryRow{{"TerminalRefused"},
                    {2, SIGTTOU, 0, SIGKILL, launch_parts::JobReport::GiveTerminal, ENOTTY},
                    "the job stopped by SIGTTOU, 2 times in all; the shell could not give it the terminal "
                    "(Inappropriate ioctl for device), so it killed the job"}),
    ByLabel());

// A launcher that changed the terminal or moved the program out of the case's job.
TEST(Messages, TerminalChangesAreNamed) {
  termios raw{};
  cfmakeraw(&raw);
  termios cooked = raw;
  cooked.c_oflag |= OPOST;
  cooked.c_lflag |= ECHO;
  EXPECT_EQ(launch_parts::terminal_modes_fault(raw, raw), "");
  EXPECT_EQ(launch_parts::terminal_modes_fault(raw, cooked),
            "the terminal's modes were changed from what the case set: output processing (OPOST) on, echo (ECHO) on");
  const launch_parts::ProcessStatus in_foreground{'R', 1, 20, 10, 1, 20, 1};
  EXPECT_EQ(launch_parts::job_place_fault(in_foreground, 10), "");
  EXPECT_NE(launch_parts::job_place_fault(in_foreground, 11).find("ran in a session of its own (session 10)"),
            std::string::npos);
  const launch_parts::ProcessStatus in_background{'R', 1, 21, 10, 1, 20, 1};
  EXPECT_EQ(launch_parts::job_place_fault(in_background, 10),
            "the program ran in process group 21, in the background: the terminal's foreground group was 20");
  // gVisor's /proc tells a foreground group of 0 whatever it is: no group, so nothing to blame.
  const launch_parts::ProcessStatus foreground_not_told{'R', 1, 21, 10, 1, 0, 1};
  EXPECT_EQ(launch_parts::job_place_fault(foreground_not_told, 10), "");
}

class FaultNeverMet : public ::testing::TestWithParam<FaultRow> {};

// Each fault row aimed at a call that no C library release makes at start-up, as the row would
// be on a release that asks for the thing by another call: whatever the program then shows, the
// row must fail and say which call it waited for, never pass on an outcome it did not cause.
TEST_P(FaultNeverMet, FailsNamingTheCall) {
  const FaultRow& row = GetParam();
  Launch launch;
  launch.launcher.clear();
  launch.sink = row.sink;
  launch.fault = row.fault;
  launch.fault->calls.assign(1, program_call::kGetppid);
  launch.deadline = std::chrono::milliseconds(3000);
  const Outcome outcome = run(launch);
  ASSERT_TRUE(outcome.not_followed.empty()) << describe(launch, outcome);
  EXPECT_EQ(outcome.faults_injected, 0);
  const auto verdict = judged(launch, outcome, {row.out, row.ending, row.err});
  ASSERT_FALSE(verdict) << "a row whose call never came was judged clean";
  EXPECT_NE(std::string(verdict.message()).find("the fault was never injected: the program made no getppid"),
            std::string::npos)
      << verdict.message();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultNeverMet, ::testing::ValuesIn(fault_rows()), ByLabel());

// A binfmt_misc entry of the test's own, for files that begin with its magic: the kernel runs
// `interpreter` for them. Registered for the test and removed after it. The registry is the
// kernel's, shared by every suite that runs at the same time, in this PID namespace or another
// (a root of scripts/enter-root): the magic holds the process's number and its namespace's, so
// that each entry claims only its own suite's files.
class BinfmtEntry {
 public:
  static constexpr const char* kRegistry = "/proc/sys/fs/binfmt_misc";

  explicit BinfmtEntry(const std::string& interpreter)
      : name_("prog-harness-" + suite_id()), magic_("PROGHARNESS" + suite_id()) {
    struct stat registry = {};
    if (stat((std::string(kRegistry) + "/register").c_str(), &registry) != 0 &&
        mount("binfmt_misc", kRegistry, "binfmt_misc", 0, nullptr) != 0) {
      unavailable_ = std::string("binfmt_misc is not mounted and cannot be: ") + strerror(errno);
      return;
    }
    std::ofstream registration(std::string(kRegistry) + "/register");
    registration << ":" << name_ << ":M::\\x7f" << magic_ << "::" << interpreter << ":" << std::flush;
    if (!registration) unavailable_ = "an entry cannot be registered in binfmt_misc here (it needs root)";
  }
  BinfmtEntry(const BinfmtEntry&) = delete;
  BinfmtEntry& operator=(const BinfmtEntry&) = delete;
  ~BinfmtEntry() {
    if (unavailable_.empty()) std::ofstream(std::string(kRegistry) + "/" + name_) << "-1" << std::flush;
  }
  const std::string& unavailable() const { return unavailable_; }
  const std::string& name() const { return name_; }
  // The bytes a file begins with for the entry to claim it.
  std::string magic() const { return "\x7f" + magic_; }

 private:
  // "4026531836-1234": the PID namespace's inode ("pid:[4026531836]"), then the process's number.
  static std::string suite_id() {
    struct stat name_space = {};
    const auto inode = stat("/proc/self/ns/pid", &name_space) == 0 ? name_space.st_ino : 0;
    return std::to_string(inode) + "-" + std::to_string(getpid());
  }

  std::string name_;
  std::string magic_;  // after the leading 0x7f, which the registration writes escaped
  std::string unavailable_;
};

// A file that the entry claims, judged in the program's place for the test; removed after it.
class ClaimedFile {
 public:
  explicit ClaimedFile(const BinfmtEntry& entry) {
    const int fd = mkstemp(path_.data());
    if (fd >= 0) close(fd);
    std::ofstream(path_, std::ios::binary) << entry.magic() << std::string(64, '\0') << std::flush;
    chmod(path_.c_str(), 0755);
  }
  ClaimedFile(const ClaimedFile&) = delete;
  ClaimedFile& operator=(const ClaimedFile&) = delete;
  ~ClaimedFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_ = "/tmp/prog-binfmt-XXXXXX";
};

struct BinfmtCase : Row {
  std::vector<std::string> launcher;  // "{interpreter}" stands for the entry's interpreter
  bool kernels_handler = false;       // whether the kernel, not the launcher, ran the interpreter
};

class Binfmt : public ::testing::TestWithParam<BinfmtCase> {};

// Where the kernel hands the program's path to a registered interpreter, the launch is an
// emulator's and the interpreter is named; the same interpreter started by a launcher is not the
// kernel's doing and is not called so.
TEST_P(Binfmt, TellsTheKernelsHandlerFromALauncher) {
  const std::string interpreter = program_path();  // any executable: the real program serves
  const BinfmtEntry entry(interpreter);
  if (!entry.unavailable().empty()) GTEST_SKIP() << entry.unavailable();
  const ClaimedFile file(entry);
  const VariableForCase judged_file("PROG", file.path());
  const auto handler = binfmt_handler_for(file.path());
  ASSERT_TRUE(handler.has_value()) << "the entry " << entry.name() << " was registered, but is not found for "
                                   << file.path();
  const BinfmtHandler found = handler.value_or(BinfmtHandler{});
  EXPECT_EQ(describe(found), interpreter + " (entry " + entry.name() + ", flags none)");

  Launch launch;
  launch.sink = Sink::Pipe;
  launch.trace = true;
  launch.launcher = GetParam().launcher;
  std::replace(launch.launcher.begin(), launch.launcher.end(), std::string("{interpreter}"), interpreter);
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.launcher_fault, "") << describe(launch, outcome);
  const std::string reason = GetParam().kernels_handler
                                 ? "the kernel handed the program to its binfmt_misc handler " + describe(found)
                                 : "no process executed the program (the launcher ran " + interpreter + ")";
  // The interpreter here runs as itself and never maps the file it is handed, so no process of
  // the launch is taken for the program's emulator, and the reason says so.
  EXPECT_EQ(outcome.not_followed, "emulated, not executed: " + reason +
                                      "; no process of the launch held the program's file mapped, so none was "
                                      "taken for its emulator")
      << describe(launch, outcome);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Binfmt,
                         ::testing::Values(BinfmtCase{{"NoLauncher"}, {}, true},
                                           // the program's path executed by a launcher's process
                                           BinfmtCase{{"ShellExecutesThePath"}, {"sh", "-c", "exec \"$0\""}, true},
                                           BinfmtCase{{"InterpreterAsLauncher"}, {"{interpreter}"}, false}),
                         ByLabel());

// Where a launch puts argv[0] and what environment it hands on, told by a program that reports
// both: the name's end lies at the offset asked for, whatever the name's length, and the launch's
// entries replace the checker's own.
struct PlacementCase : Row {
  std::size_t name_length = 1;
  unsigned end_in_page = 0;
};

class NamePlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(NamePlacement, EndsWhereAskedWithTheLaunchsEnvironment) {
  const VariableForCase program("PROG", STACK_REPORT);
  const VariableForCase checkers_own("GLIBC_TUNABLES", "glibc.malloc.check=0");
  Launch launch;
  launch.launcher.clear();
  launch.sink = Sink::Pipe;
  launch.name = std::string(GetParam().name_length, 'x');
  launch.name_end_in_page = GetParam().end_in_page;
  launch.environment = {"GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2"};
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.out, "end " + std::to_string(GetParam().end_in_page) + ", GLIBC_TUNABLES glibc.cpu.hwcaps=-AVX2\n")
      << describe(launch, outcome);
}

INSTANTIATE_TEST_SUITE_P(Launch, NamePlacement,
                         ::testing::Values(PlacementCase{{"PageStart"}, 1, 0}, PlacementCase{{"VectorEnd"}, 40, 63},
                                           PlacementCase{{"AcrossThePage"}, 150, 5},
                                           PlacementCase{{"PageEnd"}, 3000, 4095},
                                           PlacementCase{{"LongerThanAPage"}, 5000, 17}),
                         ByLabel());

// ---------------------------------------------------------------------------------------------
// The bash line a failure prints to reproduce its launch by hand gives the launch's bytes and
// status: run here as a person would run it, natively and under qemu-user, against the checker's
// own launch of the same case.

struct ByHand : Row {
  Sink sink = Sink::Terminal;
  std::string name = "./prog";
  std::vector<std::string> environment;
  bool under_qemu = false;
};

// The bytes od -An -c shows, each in a field four characters wide, and the "status N" line after.
std::pair<std::string, std::string> read_od_and_status(const std::string& printed) {
  std::string bytes;
  std::string status;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("status ", 0) == 0) {
      status = line.substr(7);
      continue;
    }
    for (std::size_t at = 0; at + 4 <= line.size(); at += 4) {
      std::string field = line.substr(at, 4);
      field.erase(0, field.find_first_not_of(' '));
      static const std::map<std::string, char> kEscapes = {{"\\0", '\0'}, {"\\a", '\a'}, {"\\b", '\b'}, {"\\f", '\f'},
                                                           {"\\n", '\n'}, {"\\r", '\r'}, {"\\t", '\t'}, {"\\v", '\v'}};
      if (field.empty()) {
        bytes += ' ';
      } else if (const auto escape = kEscapes.find(field); escape != kEscapes.end()) {
        bytes += escape->second;
      } else if (field.size() == 3 && std::all_of(field.begin(), field.end(), ::isdigit)) {
        bytes += static_cast<char>(std::stoi(field, nullptr, 8));
      } else {
        bytes += field;
      }
    }
  }
  return {bytes, status};
}

class ShellLine : public ::testing::TestWithParam<ByHand> {};

TEST_P(ShellLine, GivesTheLaunchsBytesAndStatus) {
  // NOLINTNEXTLINE(cert-env33-c): asks the shell a person would use whether it has script
  if (launch_parts::is_terminal(GetParam().sink) && std::system("command -v script >/dev/null") != 0)
    GTEST_FAIL() << "script is not installed here (Debian: bsdutils), and a terminal's line needs it";
  Launch launch;
  launch.launcher.clear();
  if (GetParam().under_qemu) {
    launch.launcher = {"qemu-x86_64", "-0", "{name}"};  // a launch without it fails, naming it
  }
  launch.sink = GetParam().sink;
  launch.name = GetParam().name;
  launch.environment = GetParam().environment;
  launch.follow_launcher = false;
  const Outcome outcome = run(launch);
  const std::string line = shell_line(launch);
  ASSERT_FALSE(line.empty()) << "no line for a plain launch\n" << describe(launch, outcome);
  const std::string script = ::testing::TempDir() + "prog-by-hand-" + std::to_string(getpid()) + "-" + GetParam().label;
  std::ofstream(script) << line << "\n";
  // As a person's shell would run it: bash, the C locale that od reads bytes in, no terminal of its own.
  const std::string printed = printed_by("LC_ALL=C timeout 60 bash " + script + " </dev/null 2>&1");
  unlink(script.c_str());
  const auto [bytes, status] = read_od_and_status(printed);
  EXPECT_EQ(escaped(bytes), escaped(outcome.out)) << "the line: " << line << "\nprinted:\n"
                                                  << printed << describe(launch, outcome);
  EXPECT_EQ("exit " + status, outcome.ending()) << "the line: " << line << "\nprinted:\n" << printed;
}

// Every output a shell can give, a name with a space and a tab, one that the line has the shell
// make, and an environment the case set.
std::vector<ByHand> by_hand_rows(bool under_qemu) {
  std::vector<ByHand> rows = {
      {{"Terminal"}, Sink::Terminal, "./prog", {}},
      {{"DevTty"}, Sink::DevTty, "./prog", {}},
      {{"Pipe"}, Sink::Pipe, "./prog", {}},
      {{"RegularFile"}, Sink::File, "./prog", {}},
      {{"NullDevice"}, Sink::Null, "./prog", {}},
      {{"FullDevice"}, Sink::Full, "./prog", {}},
      {{"Closed"}, Sink::Closed, "./prog", {}},
      {{"NameWithSpaceAndTab"}, Sink::Terminal, "my \tprog", {}},
      {{"NameWithQuote"}, Sink::DevTty, "it's", {}},
      {{"HundredKiBName"}, Sink::DevTty, std::string(std::size_t{100} * 1024, 'n'), {}},
      {{"EnvironmentSet"}, Sink::Terminal, "./prog", {"GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2"}},
  };
  for (auto& row : rows) row.under_qemu = under_qemu;
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Native, ShellLine, ::testing::ValuesIn(by_hand_rows(false)), ByLabel());
INSTANTIATE_TEST_SUITE_P(UnderQemu, ShellLine, ::testing::ValuesIn(by_hand_rows(true)), ByLabel());

// ---------------------------------------------------------------------------------------------
// How many cases are judged at once.

struct JobsCase : Row {
  std::optional<std::string> line;
  std::string jobs;  // as read_jobs() tells it
};

std::string read_jobs() {
  try {
    return std::to_string(jobs::from_environment());
  } catch (const std::invalid_argument&) {
    return "refused";
  }
}

class JobsVariable : public ::testing::TestWithParam<JobsCase> {};

TEST_P(JobsVariable, ReadsAWholeNumberOrRefuses) {
  const VariableForCase variable("PROG_JOBS", GetParam().line);
  EXPECT_EQ(read_jobs(), GetParam().jobs);
}

// The processors this test may run on (taskset's, CI's): the default.
std::string processors_allowed() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "unknown";
  return std::to_string(CPU_COUNT(&allowed));
}

INSTANTIATE_TEST_SUITE_P(
    Environment, JobsVariable,
    ::testing::Values(JobsCase{{"JobsUnset"}, std::nullopt, processors_allowed()},
                      JobsCase{{"JobsEmpty"}, "", processors_allowed()}, JobsCase{{"JobsOne"}, "1", "1"},
                      JobsCase{{"JobsMost"}, "1024", "1024"}, JobsCase{{"JobsZero"}, "0", "refused"},
                      JobsCase{{"JobsNegative"}, "-2", "refused"}, JobsCase{{"JobsTooMany"}, "1025", "refused"},
                      JobsCase{{"JobsFraction"}, "1.5", "refused"}, JobsCase{{"JobsNotANumber"}, "all", "refused"},
                      JobsCase{{"JobsOverflowing"}, "99999999999999999999", "refused"}),
    ByLabel());

}  // namespace

// The program and the shim of this tree, unless the environment names others.
int main(int argc, char** argv) {
  setenv("PROG", PROG_DEFAULT, 0);
  setenv("PROG_SHIM", PROG_SHIM_DEFAULT, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
