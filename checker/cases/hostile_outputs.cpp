// Outputs and inherited state that work against the program. None is a fault of the program:
// it keeps the default dispositions, so each ends the way any plain writer would.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cause.h"
#include "launch.h"
#include "table.h"

namespace {

struct HostileCase : Row {
  Launch launch;
  Expected expected;
  // Zero, the default, demands that no stop happens: a row that leaves it out still fails if the
  // program was stopped.
  int stop_signal = 0;  // job control: the signal that must have stopped the program first
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EndsAsAnyPlainWriterWould) {
  const auto& param = GetParam();
  // Taken from the expected text, so a new row needs no flag of its own. A row with no expected
  // output (nullopt) counts as one that ignores the name.
  const bool shows_name = param.expected.out && param.expected.out->find("Hello! from ") != std::string::npos;
  if (const auto reason =
          reason_not_judged(param.launch, shows_name ? Expectation::ShowsName : Expectation::IgnoresName);
      !reason.empty())
    GTEST_SKIP() << reason;
  const Outcome outcome = run(param.launch);
  expect_judged(param.launch, outcome, param.expected);
  const auto stop = [](int signal) {
    return signal == 0 ? std::string("no stop") : "a stop by " + launch_parts::signal_name(signal);
  };
  // Compared apart from the output and ending, so one launch can fail on both counts. The texts
  // below are used only while the cause is still kCauseNotSeen; a cause the checker did see stands
  // unchanged.
  if (outcome.stop_signal != param.stop_signal) {
    // The launch's own fault where the checker saw one; else the stop itself, not explained.
    std::string cause = cause_seen_followed(param.launch, outcome, param.expected);
    // Either signal may be 0 here. The branches name expected_stop only where a stop was due, and
    // seen_stop only where none was, when the mismatch itself proves it is not 0.
    const std::string expected_stop = launch_parts::signal_name(param.stop_signal);
    const std::string seen_stop = launch_parts::signal_name(outcome.stop_signal);
    constexpr std::string_view kWriter = ", as a background job that writes to its terminal is";
    // Without a launcher nothing but the kernel stands between the job and its terminal.
    if (cause == kCauseNotSeen && param.stop_signal != 0 && param.launch.launcher.empty())
      cause = "the kernel never stopped the program by " + expected_stop + std::string(kWriter);
    else if (cause == kCauseNotSeen && param.stop_signal != 0)
      cause.append(": the program was never stopped by ").append(expected_stop).append(kWriter);
    else if (cause == kCauseNotSeen)
      cause.append(": the program was stopped by ").append(seen_stop).append(" where no stop was due");
    ADD_FAILURE() << "cause: " << cause << "\n"
                  << "Job control: the case expected " << stop(param.stop_signal) << " before the job finished, "
                  << "and saw " << stop(outcome.stop_signal) << ".\n"
                  << describe(param.launch, outcome);
  }
}

// Fields not set here keep Launch's defaults, the name among them. A file_size_limit of 0 is a
// real limit; only nullopt means none was asked for.
Launch hostile(Sink sink, std::vector<int> ignored = {}, std::vector<int> blocked = {},
               std::optional<rlim_t> file_size_limit = std::nullopt, Job job = Job::Foreground) {
  Launch launch;
  launch.sink = sink;
  launch.ignored_signals = std::move(ignored);
  launch.blocked_signals = std::move(blocked);
  launch.file_size_limit = file_size_limit;
  launch.job = job;
  return launch;
}

std::vector<HostileCase> hostile_cases() {
  const std::string earlier(kEarlierFileBytes);
  // The limit counts the file's whole size, not the bytes written. With 30 bytes already there it
  // would be 40: the kernel cuts the write short at 10 bytes and sends no signal.
  const rlim_t ten_more = kEarlierFileBytes.size() + 10;
  // SIGXFSZ comes only when no byte fits, as with limit 0; ignored, it leaves a plain failed
  // write. Blocked SIGPIPE stays pending, so that program runs on to its own exit. An orphaned
  // background job is not stopped by the kernel: its write fails instead, hence empty output and
  // no stop signal.
  return {
      {{"FileSizeLimitReached"}, hostile(Sink::File, {}, {}, 0), {earlier, ended_by_signal(SIGXFSZ)}},
      {{"FileSizeLimitSignalIgnored"}, hostile(Sink::File, {SIGXFSZ}, {}, 0), {earlier}},
      {{"FileSizeLimitTenBytesOn"},
       hostile(Sink::File, {}, {}, ten_more),
       {earlier + std::string(kMessage.substr(0, 10))}},
      {{"SigpipeBlockedReaderGone"}, hostile(Sink::GoneReader, {}, {SIGPIPE}), {std::nullopt}},
      {{"FullNonBlockingPipe"}, hostile(Sink::FullPipe), {std::nullopt}},
      {{"StreamSocketPeerGone"}, hostile(Sink::GonePeerStream), {std::nullopt, ended_by_signal(SIGPIPE)}},
      {{"DatagramSocketNoPeer"}, hostile(Sink::LoneDatagram), {std::nullopt}},
      {{"BackgroundJobStoppedThenResumed"},
       hostile(Sink::Terminal, {}, {}, std::nullopt, Job::Background),
       {greeting_and_message("./prog")},
       SIGTTOU},
      {{"OrphanedBackgroundJob"}, hostile(Sink::Terminal, {}, {}, std::nullopt, Job::Orphaned), {""}},
  };
}

// GoogleTest requires unique parameter names within a suite, so no two rows may share a label.
INSTANTIATE_TEST_SUITE_P(Outputs, Hostile, ::testing::ValuesIn(hostile_cases()), ByLabel());

}  // namespace
