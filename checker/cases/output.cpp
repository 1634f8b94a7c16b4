// What arrives on each kind of standard output, with the exit status and standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <stdexcept>

#include "launch.h"
#include "outputs.h"
#include "table.h"

namespace {

struct TerminalCase : Row {
  Launch launch;
  std::string shown_name;  // what the greeting must print for argv[0]
};

class OnTerminal : public ::testing::TestWithParam<TerminalCase> {};

// A terminal makes stdout line-buffered, so the greeting is out before the raw write.
TEST_P(OnTerminal, GreetingThenMessage) {
  const auto& param = GetParam();
  if (const auto reason = reason_not_judged(param.launch, Expectation::ShowsName); !reason.empty())
    GTEST_SKIP() << reason;
  const Outcome outcome = run(param.launch);
  if (!outcome.not_followed.empty() && param.launch.entry != Entry::Main) GTEST_SKIP() << outcome.not_followed;
  expect_judged(param.launch, outcome, {greeting_and_message(param.shown_name)});
}

// Longer than any stdout buffer, well within the kernel's limit for one argument.
std::string long_name() { return std::string(std::size_t{100} * 1024, 'n'); }

// The tables of names and of buffer sizes judge what the C library writes for each: bytes. What
// the launcher hands the program (its descriptors, signals, session) is judged by the other
// cases, so their launcher is not followed: following stops every call of the launcher, which
// under an emulator in a machine without hardware help costs 2 to 3 s of a launch's 3. Followed
// still on /dev/tty: the child opens it itself, an open file the case's own end does not share,
// so its status flags (a launcher's O_NONBLOCK) can be read only at the program's exec.
bool followed_for_its_bytes(Sink sink) { return sink == Sink::DevTty; }

Launch named(std::string name, std::vector<std::string> args = {}) {
  Launch launch;
  launch.name = std::move(name);
  launch.args = std::move(args);
  return launch;
}

Launch without_name() {
  Launch launch;
  launch.entry = Entry::NullName;
  return launch;
}

std::vector<TerminalCase> name_cases(Sink terminal) {
  std::vector<TerminalCase> cases{
      {{"Plain"}, named("./prog"), "./prog"},
      {{"FurtherArgumentsIgnored"}, named("./prog", {"-h", "--version", ""}), "./prog"},
      {{"EmptyName"}, named(""), ""},
      {{"FullPathKeptWhole"}, named(program_path()), program_path()},
      {{"ConversionsPrintedLiterally"}, named("%s%n%d%%"), "%s%n%d%%"},
      {{"HundredKiBName"}, named(long_name()), long_name()},
      {{"Space"}, named("my prog"), "my prog"},
      {{"Tab"}, named("my\tprog"), "my\tprog"},
      {{"LineFeed"}, named("my\nprog"), "my\nprog"},
      {{"EscapeSequence"}, named("\x1b[31mred\x1b[0m"), "\x1b[31mred\x1b[0m"},
      {{"NotUtf8"}, named("\xff\xfe\xc3("), "\xff\xfe\xc3("},
      {{"LeadingDash"}, named("-prog"), "-prog"},
      {{"NameWord"}, named("{name}"), "{name}"},
  };
  for (auto& each : cases) {
    each.launch.sink = terminal;
    each.launch.follow_launcher = followed_for_its_bytes(terminal);
  }
  return cases;
}

// A pseudo-terminal is told by its device number alone; any other terminal the C library must
// ask, and a runner must hand the question and its answer through as the kernel gives them.
INSTANTIATE_TEST_SUITE_P(Names, OnTerminal, ::testing::ValuesIn(name_cases(Sink::Terminal)), ByLabel());
INSTANTIATE_TEST_SUITE_P(NamesOnDevTty, OnTerminal, ::testing::ValuesIn(name_cases(Sink::DevTty)), ByLabel());

// No name at all, made at the program's exec: a traced launch, on each kind of terminal.
std::vector<TerminalCase> null_name_cases() {
  std::vector<TerminalCase> cases{{{"Terminal"}, without_name(), "(null)"}, {{"DevTty"}, without_name(), "(null)"}};
  cases[0].launch.sink = Sink::Terminal;
  cases[1].launch.sink = Sink::DevTty;
  return cases;
}
INSTANTIATE_TEST_SUITE_P(NullName, OnTerminal, ::testing::ValuesIn(null_name_cases()), ByLabel());

// Judged under every launcher, even one that picks argv[0] itself: whatever the name, a terminal
// shows one greeting line and then the message.
TEST(OnTerminalAnyName, OneGreetingLineThenMessage) {
  const Launch launch;
  const Outcome outcome = run(launch);
  const std::string prefix = greeting("").substr(0, greeting("").size() - 1);
  const std::string suffix = std::string("\n").append(kMessage);
  std::string shown_name = "<one line>";
  // The name is taken from the last greeting, so that bytes a launcher wrote before it are shown
  // as such, and not as a name of several lines.
  const std::size_t last_greeting = outcome.out.rfind(prefix);
  if (last_greeting != std::string::npos && outcome.out.size() >= last_greeting + prefix.size() + suffix.size() &&
      outcome.out.compare(outcome.out.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::size_t name_start = last_greeting + prefix.size();
    const std::string name = outcome.out.substr(name_start, outcome.out.size() - suffix.size() - name_start);
    if (name.find('\n') == std::string::npos) shown_name = name;
  }
  expect_judged(launch, outcome, {greeting_and_message(shown_name)});
}

struct SinkCase : Row {
  Sink sink;
  std::string expected_out;  // only terminals, pipes and files can show what arrived
};

class OffTerminal : public ::testing::TestWithParam<SinkCase> {};

// Anywhere but a terminal stdout is fully buffered and never flushed: only the message can arrive.
TEST_P(OffTerminal, GreetingLostStatusOne) {
  Launch launch;
  launch.sink = GetParam().sink;
  expect_judged(launch, run(launch), {GetParam().expected_out});
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, OffTerminal,
    ::testing::Values(SinkCase{{"Pipe"}, Sink::Pipe, std::string(kMessage)},
                      SinkCase{{"RegularFile"}, Sink::File, std::string(kEarlierFileBytes).append(kMessage)},
                      SinkCase{{"NullDevice"}, Sink::Null, ""}, SinkCase{{"FullDevice"}, Sink::Full, ""},
                      SinkCase{{"Closed"}, Sink::Closed, ""}),
    ByLabel());

struct GoneReaderCase : Row {
  bool ignore_sigpipe = false;
  std::string expected_ending;
};

class ReaderGone : public ::testing::TestWithParam<GoneReaderCase> {};

// The default disposition is kept, so a vanished reader ends the program like any filter.
TEST_P(ReaderGone, EndsAsTheDispositionSays) {
  Launch launch;
  launch.sink = Sink::GoneReader;
  if (GetParam().ignore_sigpipe) launch.ignored_signals = {SIGPIPE};
  expect_judged(launch, run(launch), {std::nullopt, GetParam().expected_ending});
}

INSTANTIATE_TEST_SUITE_P(Disposition, ReaderGone,
                         ::testing::Values(GoneReaderCase{{"DefaultKilledBySigpipe"}, false, ended_by_signal(SIGPIPE)},
                                           GoneReaderCase{{"IgnoredWriteFailsStatusOne"}, true, "exit 1"}),
                         ByLabel());

// glibc 2.36, 2.41 and 2.43 (libio/filedoalloc.c) size the stdout buffer by st_blksize of
// descriptor 1, which a runner hands on in its answer to fstat, but never past BUFSIZ, 8192
// bytes: a pipe of a kernel with 16 KiB pages (loong64) says 16384 and gets 8192.
constexpr long kLibcBufsiz = 8192;
std::size_t stdout_buffer_for(long st_blksize) {
  return static_cast<std::size_t>(st_blksize > 0 && st_blksize < kLibcBufsiz ? st_blksize : kLibcBufsiz);
}

// The name lengths come from the block size the checker itself sees for such an output, and the
// bytes expected from the one it saw for the descriptor the case made.
std::size_t buffer_size_of(Sink sink) {
  Launch probe;
  probe.sink = sink;
  const long size = output_block_size(probe);
  if (size <= 0) throw std::runtime_error("no block size for " + launch_parts::sink_phrase(sink));
  return stdout_buffer_for(size);
}

struct LongNameCase : Row {
  Sink sink = Sink::Pipe;
  enum class Length : std::uint8_t { ExactlyOneBuffer, OneByteMore, HundredKiBName } length = Length::ExactlyOneBuffer;
};

class LongName : public ::testing::TestWithParam<LongNameCase> {};

// Off a terminal a full buffer goes out only when the next byte needs room, so the last load,
// full or not, is still in the buffer when the program ends. On a terminal the line feed sends
// whatever is left, so the whole greeting arrives however many loads it takes.
TEST_P(LongName, WholeBufferLoadsArriveRestLost) {
  const auto& param = GetParam();
  const std::string prefix = greeting("");
  const std::size_t block = buffer_size_of(param.sink);
  std::size_t greeting_length = greeting(long_name()).size();
  if (param.length == LongNameCase::Length::ExactlyOneBuffer) greeting_length = block;
  if (param.length == LongNameCase::Length::OneByteMore) greeting_length = block + 1;
  Launch launch;
  launch.sink = param.sink;
  launch.name = std::string(greeting_length - prefix.size(), 'n');
  launch.follow_launcher = followed_for_its_bytes(param.sink);
  if (const auto reason = reason_not_judged(launch, Expectation::ShowsName); !reason.empty()) GTEST_SKIP() << reason;
  const Outcome outcome = run(launch);
  std::string expected = param.sink == Sink::File ? std::string(kEarlierFileBytes) : "";
  if (launch_parts::is_terminal(param.sink)) {
    expected += greeting(launch.name);
  } else {
    const std::size_t buffer = stdout_buffer_for(outcome.output_block_size);
    expected += greeting(launch.name).substr(0, (greeting_length - 1) / buffer * buffer);
  }
  expect_judged(launch, outcome, {expected.append(kMessage)},
                "block size: st_blksize of descriptor 1 was " + std::to_string(outcome.output_block_size) +
                    " bytes where the checker made it, so the C library's buffer is " +
                    std::to_string(stdout_buffer_for(outcome.output_block_size)) + " bytes\n");
}

std::vector<LongNameCase> long_name_cases() {
  using Length = LongNameCase::Length;
  return {{{"PipeExactlyOneBuffer"}, Sink::Pipe, Length::ExactlyOneBuffer},
          {{"PipeOneByteMore"}, Sink::Pipe, Length::OneByteMore},
          {{"PipeHundredKiBName"}, Sink::Pipe, Length::HundredKiBName},
          {{"RegularFileExactlyOneBuffer"}, Sink::File, Length::ExactlyOneBuffer},
          {{"RegularFileOneByteMore"}, Sink::File, Length::OneByteMore},
          {{"RegularFileHundredKiBName"}, Sink::File, Length::HundredKiBName},
          {{"TerminalExactlyOneBuffer"}, Sink::Terminal, Length::ExactlyOneBuffer},
          {{"TerminalOneByteMore"}, Sink::Terminal, Length::OneByteMore},
          {{"DevTtyExactlyOneBuffer"}, Sink::DevTty, Length::ExactlyOneBuffer},
          {{"DevTtyOneByteMore"}, Sink::DevTty, Length::OneByteMore},
          {{"DevTtyHundredKiBName"}, Sink::DevTty, Length::HundredKiBName}};
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongName, ::testing::ValuesIn(long_name_cases()), ByLabel());

}  // namespace
