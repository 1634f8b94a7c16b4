// One system call of the program's run fails or lies, injected with ptrace; the program must
// show exactly what the symptom table says, so that a runner's author can read a symptom back
// to the call the runner got wrong. A retried write, or a run that goes on after a failed exit,
// changes what arrives and fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fault_rows.h"
#include "launch.h"
#include "libc_release.h"

namespace {

// The requests of the emulator's ioctl calls on descriptor 1 that were not the host's terminal
// query: what it asked in the query's place, if anything.
// Said only for a row whose call is that query.
std::string other_requests(const Fault& injected, const Outcome& outcome) {
  std::ostringstream text;
  if (std::find(injected.calls.begin(), injected.calls.end(), program_call::kIoctl) == injected.calls.end()) return "";
  for (const auto& call : outcome.forwarded)
    if (call.kind == ForwardedCall::Kind::OtherRequest)
      text << (text.tellp() == 0 ? "; on descriptor 1 it asked ioctl request " : ", ") << "0x" << std::hex << call.count
           << std::dec;
  if (text.tellp() != 0) text << " instead, which is not this host's TCGETS";
  return text.str();
}

class Injected : public ::testing::TestWithParam<FaultRow> {};

TEST_P(Injected, ShowsTheTabledSymptom) {
  const FaultRow& row = GetParam();
  Launch launch;
  launch.sink = row.sink;
  launch.fault = row.fault;
  const bool shows_name = row.out.size() > kMessage.size();
  if (const auto reason = reason_not_judged(launch, shows_name ? Expectation::ShowsName : Expectation::IgnoresName);
      !reason.empty())
    GTEST_SKIP() << reason;
  const Outcome outcome = run(launch);
  // Emulated, the program's own calls are out of sight; those the emulator hands on to the
  // kernel are met there instead, and the program must show the same symptom through it.
  const bool through_emulator = outcome.emulated && forwarded_by_emulators(row.fault);
  if (!outcome.not_followed.empty() && !through_emulator) GTEST_SKIP() << outcome.not_followed;
  if (through_emulator && outcome.faults_injected == 0)
    GTEST_SKIP() << "the launcher answered it itself: the emulator that ran the program asked the kernel for no "
                 << fault_calls(row.fault) << " on the program's behalf" << other_requests(row.fault, outcome) << " ("
                 << outcome.not_followed << ")";
  if (through_emulator) RecordProperty("through_emulator", "the fault met at the emulator's call");
  // A release whose facts the checker does not hold may ask the kernel another way, or not at all.
  const LibcRelease& release = program_release();
  if (release.facts == nullptr && outcome.faults_injected == 0)
    GTEST_SKIP() << release_without_facts(release) << "; the program made no " << fault_calls(row.fault)
                 << ", and whether its release should is not known";
  // A build whose facts give this row another ending ends so.
  std::string ending = row.ending;
  if (release.facts != nullptr)
    if (const auto other = release.facts->fault_endings.find(row.label); other != release.facts->fault_endings.end())
      ending = other->second;
  expect_judged(launch, outcome, {row.out, ending, row.err},
                std::string("the symptom tabled for this row: ") + row.symptom + "\n");
  if (row.fault.calls == std::vector<long>{program_call::kWrite} && row.fault.occurrence == 1 &&
      row.sink == Sink::Pipe) {
    const auto writes =
        through_emulator
            ? std::count_if(outcome.forwarded.begin(), outcome.forwarded.end(),
                            [](const ForwardedCall& call) { return call.kind == ForwardedCall::Kind::Write; })
            : std::count_if(outcome.calls.begin(), outcome.calls.end(),
                            [](const SystemCall& call) { return call.number == program_call::kWrite; });
    if (writes != 1)
      ADD_FAILURE() << "the message write was tried again: " << (through_emulator ? "the emulator" : "the program")
                    << " made " << writes << " writes, where one is expected\n"
                    << describe(launch, outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, Injected, ::testing::ValuesIn(fault_rows()), ByLabel());

}  // namespace
