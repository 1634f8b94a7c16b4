// The system calls the program makes, observed with ptrace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sstream>
#include <string>

#include "elf_image.h"
#include "launch.h"
#include "libc_release.h"
#include "table.h"

namespace {

// A call as a reader would write it: "write(1, 0x4c7010, 17)".
std::string shown_call(const SystemCall& call) {
  const long number = static_cast<long>(call.number);
  std::ostringstream text;
  text << system_call_name(number) << "(" << call.args[0];
  if (number != program_call::kExit && number != program_call::kExitGroup)
    text << ", 0x" << std::hex << call.args[1] << std::dec << ", " << call.args[2];
  text << ")";
  return text.str();
}

void expect_success_report(const SystemCall& write_call, const SystemCall& exit_call) {
  const SymbolLookup message = find_symbol(program_path(), "success_message");
  if (!message.symbol) ADD_FAILURE() << "the write's bytes cannot be told to be success_message: " << message.problem;
  const bool writes_message = write_call.number == static_cast<std::uint64_t>(program_call::kWrite) &&
                              write_call.args[0] == 1 && write_call.args[2] == kMessage.size() &&
                              (!message.symbol || write_call.args[1] == message.symbol->st_value);
  const bool ends_thread =
      exit_call.number == static_cast<std::uint64_t>(program_call::kExit) && exit_call.args[0] == 1;
  if (!writes_message || !ends_thread)
    ADD_FAILURE() << "the program is to end with write(1, success_message, " << kMessage.size()
                  << ") and exit(1), the thread's own end; it ended with " << shown_call(write_call) << " and "
                  << shown_call(exit_call);
}

std::vector<SystemCall> calls_numbered(const std::vector<SystemCall>& calls, long number) {
  std::vector<SystemCall> matching;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(matching),
               [number](const SystemCall& call) { return call.number == static_cast<std::uint64_t>(number); });
  return matching;
}

struct TraceCase : Row {
  Sink sink;
  std::size_t writes = 0;  // on a terminal the line-buffered greeting makes one write of its own
  // getrandom answers EAGAIN, as early in a boot before the kernel's random numbers are ready,
  // and the vDSO is hidden: the C library's fallback for random bits then reads the clock by a
  // system call, as on a host whose clock has no vDSO.
  bool random_not_ready = false;
};

class Traced : public ::testing::TestWithParam<TraceCase> {
 protected:
  static Launch traced_launch() {
    Launch launch;
    launch.sink = GetParam().sink;
    launch.trace = true;
    if (GetParam().random_not_ready) {
      launch.fault = Fault{{program_call::kGetrandom}, Fault::Action::Fail, EAGAIN, 0, std::nullopt, {}};
      launch.hide_vdso = true;
    }
    return launch;
  }
};

// Emulated, the program's end is seen where the emulator hands it on: the message reaches the
// kernel as one write of its 17 bytes on descriptor 1, the last there, and the launch ends with
// status 1. Whether the program ended its thread with exit or the process with exit_group is
// the emulator's secret there.
void expect_end_through_emulator(const Launch& launch, const Outcome& outcome, std::size_t program_writes) {
  ::testing::Test::RecordProperty("through_emulator", "exit and exit_group not told apart");
  expect_judged(launch, outcome, {});
  std::vector<ForwardedCall> writes;
  std::copy_if(outcome.forwarded.begin(), outcome.forwarded.end(), std::back_inserter(writes),
               [](const ForwardedCall& call) { return call.kind == ForwardedCall::Kind::Write; });
  if (writes.empty())
    FAIL() << "the emulator asked the kernel for no write on descriptor 1, where the program ends by writing its "
              "message there\n"
           << describe(launch, outcome);
  const ForwardedCall& last = writes.back();
  std::string faults;
  if (last.count != kMessage.size() || last.bytes != kMessage)
    faults += "the program's message is to reach the kernel as one write of its " + std::to_string(kMessage.size()) +
              " bytes on descriptor 1, the last there; the emulator's last write there was " +
              std::to_string(last.count) + " bytes, \"" + escaped(last.bytes.substr(0, 64)) + "\"\n";
  if (writes.size() != program_writes)
    faults += "the emulator made " + std::to_string(writes.size()) +
              " writes on descriptor 1 for the program, where the program makes " + std::to_string(program_writes) +
              " (on a terminal the line-buffered greeting is a write of its own)\n";
  if (!faults.empty()) ADD_FAILURE() << faults << describe(launch, outcome);
}

TEST_P(Traced, EndsWithRawWriteAndThreadExit) {
  const Launch launch = traced_launch();
  const Outcome outcome = run(launch);
  if (!outcome.not_followed.empty() && outcome.emulated && !launch.fault) {
    expect_end_through_emulator(launch, outcome, GetParam().writes);
    return;
  }
  if (!outcome.not_followed.empty()) GTEST_SKIP() << outcome.not_followed;
  expect_judged(launch, outcome, {});
  if (outcome.calls.size() < 2)
    FAIL() << "the program made " << outcome.calls.size() << " system calls, where it ends with two of its own\n"
           << describe(launch, outcome);
  const std::size_t last = outcome.calls.size() - 1;
  expect_success_report(outcome.calls[last - 1], outcome.calls[last]);
  if (!calls_numbered(outcome.calls, program_call::kExitGroup).empty())
    ADD_FAILURE() << "the program called exit_group, which ends every thread, where it ends its own thread with exit";
  const auto writes = calls_numbered(outcome.calls, program_call::kWrite);
  if (writes.size() != GetParam().writes)
    ADD_FAILURE() << "the program made " << writes.size() << " writes where " << GetParam().writes
                  << " are expected (on a terminal the line-buffered greeting is a write of its own)";
  for (const auto& write_call : writes)
    if (write_call.args[0] != 1U)
      ADD_FAILURE() << "the program wrote to descriptor " << write_call.args[0]
                    << ", where it writes only to standard output";
}

// A sandbox that allows the calls listed for the program's C library release keeps its contract:
// every call of a traced run is on that list.
TEST_P(Traced, StaysWithinItsReleaseAllowlist) {
  const LibcRelease& release = program_release();
  if (release.facts == nullptr)
    GTEST_SKIP() << release_without_facts(release)
                 << "; scripts/measure-release measures a build's facts, its allowlist among them";
  const std::vector<std::string>& allowed = release.facts->allowlist;
  const Launch launch = traced_launch();
  const Outcome outcome = run(launch);
  if (!outcome.not_followed.empty()) GTEST_SKIP() << outcome.not_followed;
  expect_judged(launch, outcome, {});
  if (outcome.calls.empty()) FAIL() << "no system call of the program was seen\n" << describe(launch, outcome);
  const std::string made = call_names(outcome.calls, ", ");
  for (const auto& call : outcome.calls) {
    const std::string name = system_call_name(static_cast<long>(call.number));
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      ADD_FAILURE() << "cause: the program made " << name << ", which is not in the allowlist of glibc "
                    << release.version << "\nThe allowlist is glibc " << release.version << "'s (" << release.known_by
                    << "), " << release.facts->file
                    << ": a sandbox that allows that list would kill the program. Its calls, in order: " << made
                    << ".\n"
                    << describe(launch, outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Sinks, Traced,
                         ::testing::Values(TraceCase{{"Terminal"}, Sink::Terminal, 2},
                                           TraceCase{{"Pipe"}, Sink::Pipe, 1},
                                           TraceCase{{"RegularFile"}, Sink::File, 1},
                                           TraceCase{{"NullDevice"}, Sink::Null, 1},
                                           TraceCase{{"PipeBeforeRandomNumbersAreReady"}, Sink::Pipe, 1, true}),
                         ByLabel());

// Tools jump straight to success_exit; it must need nothing that main or the C library set up.
TEST(EnteredDirectly, SuccessExitAloneWritesMessageAndExits) {
  const SymbolLookup entry = find_symbol(program_path(), "success_exit");
  if (!entry.symbol) FAIL() << "the program cannot be entered at success_exit: " << entry.problem;
  Launch launch;
  launch.entry = Entry::SuccessExit;
  const Outcome outcome = run(launch);
  if (!outcome.not_followed.empty()) GTEST_SKIP() << outcome.not_followed;
  expect_judged(launch, outcome, {std::string(kMessage)});
  if (outcome.calls.size() != 2U)
    FAIL() << "the program made " << outcome.calls.size()
           << " system calls from success_exit, where it makes two: the write and the exit\n"
           << describe(launch, outcome);
  expect_success_report(outcome.calls[0], outcome.calls[1]);
}

}  // namespace
