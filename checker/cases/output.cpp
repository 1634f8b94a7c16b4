// What arrives on each kind of standard output, with the exit status and standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "launch.h"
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

INSTANTIATE_TEST_SUITE_P(
    Names, OnTerminal,
    ::testing::Values(
        TerminalCase{{"Plain"}, named("./prog"), "./prog"},
        TerminalCase{{"FurtherArgumentsIgnored"}, named("./prog", {"-h", "--version", ""}), "./prog"},
        TerminalCase{{"EmptyName"}, named(""), ""},
        TerminalCase{{"FullPathKeptWhole"}, named(program_path()), program_path()},
        TerminalCase{{"ConversionsPrintedLiterally"}, named("%s%n%d%%"), "%s%n%d%%"},
        TerminalCase{{"HundredKiBName"}, named(long_name()), long_name()},
        TerminalCase{{"NullName"}, without_name(), "(null)"}, TerminalCase{{"Space"}, named("my prog"), "my prog"},
        TerminalCase{{"Tab"}, named("my\tprog"), "my\tprog"}, TerminalCase{{"LineFeed"}, named("my\nprog"), "my\nprog"},
        TerminalCase{{"EscapeSequence"}, named("\x1b[31mred\x1b[0m"), "\x1b[31mred\x1b[0m"},
        TerminalCase{{"NotUtf8"}, named("\xff\xfe\xc3("), "\xff\xfe\xc3("},
        TerminalCase{{"LeadingDash"}, named("-prog"), "-prog"}, TerminalCase{{"NameWord"}, named("{name}"), "{name}"}),
    ByLabel());

// Judged under every launcher, even one that picks argv[0] itself: whatever the name, a terminal
// shows one greeting line and then the message.
TEST(OnTerminalAnyName, OneGreetingLineThenMessage) {
  const Launch launch;
  const Outcome outcome = run(launch);
  const std::string prefix = greeting("").substr(0, greeting("").size() - 1);
  const std::string suffix = std::string("\n").append(kMessage);
  std::string shown_name = "<one line>";
  if (outcome.out.size() >= prefix.size() + suffix.size() && outcome.out.compare(0, prefix.size(), prefix) == 0 &&
      outcome.out.compare(outcome.out.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::string name = outcome.out.substr(prefix.size(), outcome.out.size() - prefix.size() - suffix.size());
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

// The C library sizes the stdout buffer by st_blksize of the descriptor.
std::size_t pipe_block_size() {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe");
  struct stat status = {};
  const int result = fstat(ends[1], &status);
  close(ends[0]);
  close(ends[1]);
  if (result != 0 || status.st_blksize <= 0) throw std::runtime_error("no block size for a pipe");
  return static_cast<std::size_t>(status.st_blksize);
}

struct LongNameCase : Row {
  std::size_t greeting_length;  // whole greeting, prefix and line feed included
  std::size_t arriving_length;  // how much of it reaches the pipe
};

class LongNameThroughPipe : public ::testing::TestWithParam<LongNameCase> {};

// A full buffer goes out only when the next byte needs room, so the last load, full or not,
// is still in the buffer when the program ends.
TEST_P(LongNameThroughPipe, WholeBufferLoadsArriveRestLost) {
  const std::string prefix = greeting("");
  Launch launch;
  launch.sink = Sink::Pipe;
  launch.name = std::string(GetParam().greeting_length - prefix.size(), 'n');
  if (const auto reason = reason_not_judged(launch, Expectation::ShowsName); !reason.empty()) GTEST_SKIP() << reason;
  expect_judged(launch, run(launch), {greeting(launch.name).substr(0, GetParam().arriving_length).append(kMessage)});
}

std::vector<LongNameCase> long_name_cases() {
  const std::size_t block = pipe_block_size();
  const std::size_t hundred_kib = greeting(long_name()).size();
  return {{{"ExactlyOneBuffer"}, block, 0},
          {{"OneByteMore"}, block + 1, block},
          {{"HundredKiBName"}, hundred_kib, (hundred_kib - 1) / block * block}};
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongNameThroughPipe, ::testing::ValuesIn(long_name_cases()), ByLabel());

}  // namespace
