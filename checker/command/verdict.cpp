/*
 * Frames a run with two pieces of output: a header naming what is judged and under which
 * conditions, and one verdict line whose counts also settle the exit status. While the cases run,
 * a GoogleTest listener tallies the skip reasons; afterwards the verdict walks GoogleTest's global
 * record of suites several times, once per question it answers. The header needs PROG already set
 * in the environment, and the verdict needs the run to be over, since it reads finished results.
 * The listener that heard the run must be the one handed to the verdict, or the skip reasons come
 * out empty.
 */
#include "verdict.h"

#include <stdlib.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string_view>
#include <utility>

#include "binfmt.h"
#include "facts.h"
#include "host_arch.h"
#include "libc_release.h"
#include "listeners.h"
#include "options.h"
#include "program.h"

// Counts skip messages, not cases: a case that reports two skips adds two here, while the total
// printed beside the summary is GoogleTest's count of cases.
void SkipReasons::OnTestPartResult(const ::testing::TestPartResult& result) {
  if (result.type() != ::testing::TestPartResult::kSkip) return;
  std::string reason = result.message() != nullptr ? result.message() : "";
  // With neither ':' nor '(' in the message, the search gives npos and min keeps the whole text.
  // Cutting at '(' can leave a trailing space, which would make a separate key in the map, so the
  // loop below strips it.
  reason.resize(std::min(reason.size(), reason.find_first_of(":(")));  // "emulated, not executed: ..." -> its gist
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  ++counts_[reason.empty() ? "no reason given" : reason];
}

// The map keeps the reasons in alphabetical order, so the text does not depend on the order the
// cases ran in: "2 emulated, not executed; 1 no reason given".
std::string SkipReasons::summary() const {
  std::string text;
  for (const auto& [reason, count] : counts_) text += (text.empty() ? "" : "; ") + std::to_string(count) + " " + reason;
  return text;
}

void print_header(const std::string& launcher, const std::string& deadline,
                  const std::vector<std::string>& facts_folders) {
  const auto handler = binfmt_handler_for(getenv("PROG"));
  std::cout << "prog-conformance " << PROG_VERSION << ": judging " << getenv("PROG") << " (build id "
            << build_id(getenv("PROG")) << ")\n  host: " << host_arch::kName
            << (host_arch::kExecutesProgram ? "" : ", where the program only runs emulated")
            << "\n  launcher: " << (launcher.empty() ? "none" : launcher) << "\n  binfmt_misc: "
            << (handler ? "the kernel hands the program to " + describe(*handler) : std::string("no handler for it"))
            << "\n  deadline per run: " << deadline << "\n  C library: "
            << (program_release().version.empty() ? "" : "glibc " + program_release().version + ", ")
            << program_release().known_by << "\n  facts: " << facts_origin(facts_folders) << "\n"
            << std::flush;
}

namespace {

// The levels of string-routine variants whose mask a case judged the greeting under, in order,
// each once: "evex, avx2, sse2".
std::string masks_judged(const ::testing::UnitTest& suite) {
  // A vector with a linear search rather than a set, because the levels are to stay in the order
  // the cases were registered.
  std::vector<std::string> levels;
  for (int i = 0; i < suite.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& cases = *suite.GetTestSuite(i);
    // The name is the instantiation's prefix and the suite's name joined by a slash. It must match
    // the registered one exactly: after a renaming the masks would drop out of the verdict without
    // an error.
    if (std::string_view(cases.name()) != "StringRoutines/GreetingUnderMask") continue;
    for (int j = 0; j < cases.total_test_count(); ++j) {
      const ::testing::TestInfo& each = *cases.GetTestInfo(j);
      if (!each.should_run() || each.result()->Skipped() || each.value_param() == nullptr) continue;
      if (std::find(levels.begin(), levels.end(), each.value_param()) == levels.end())
        levels.emplace_back(each.value_param());
    }
  }
  std::string listed;
  for (const auto& level : levels) listed += (listed.empty() ? "" : ", ") + level;
  return listed;
}

// How many of the judged cases were judged at an emulator's calls that carry the program's.
int judged_through_emulator(const ::testing::UnitTest& suite) {
  int count = 0;
  for (int i = 0; i < suite.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& cases = *suite.GetTestSuite(i);
    for (int j = 0; j < cases.total_test_count(); ++j) {
      const ::testing::TestResult& result = *cases.GetTestInfo(j)->result();
      // A case the filter left out is not marked skipped, but its result holds no properties, so
      // it adds nothing either.
      if (result.Skipped()) continue;
      for (int k = 0; k < result.test_property_count(); ++k)
        if (std::string_view(result.GetTestProperty(k).key()) == "through_emulator") {
          // One case may record the property more than once; leaving the loop here keeps this a
          // count of cases.
          ++count;
          break;
        }
    }
  }
  return count;
}

// How many of the cases that ran ended so, their expectations counted.
int ended(const ::testing::UnitTest& suite, expectations::Ending how) {
  int count = 0;
  for (int i = 0; i < suite.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& cases = *suite.GetTestSuite(i);
    for (int j = 0; j < cases.total_test_count(); ++j)
      if (cases.GetTestInfo(j)->should_run() && listeners::ending(*cases.GetTestInfo(j)) == how) ++count;
  }
  return count;
}

// A failed case's cause: its first failure's "cause: " line, or its summary where the case gives
// none (the ELF cases' summaries are their causes).
std::string cause_of_case(const ::testing::TestResult& result) {
  for (int k = 0; k < result.total_part_count(); ++k) {
    // Passing and skipped parts may stand before the failure, and later failures are often its
    // consequences, so just the first failed part speaks for the case.
    if (!result.GetTestPartResult(k).failed()) continue;
    const std::string summary = listeners::summary_of(listeners::sentences_of(result.GetTestPartResult(k)));
    constexpr std::string_view kCause = "cause: ";
    return summary.rfind(kCause, 0) == 0 ? summary.substr(kCause.size()) : summary;
  }
  return "cause not seen";
}

// The failures' causes with their counts, most first; an unexpected pass is a cause of its own.
std::string causes(const ::testing::UnitTest& suite) {
  std::map<std::string, int> counts;
  for (int i = 0; i < suite.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& cases = *suite.GetTestSuite(i);
    for (int j = 0; j < cases.total_test_count(); ++j) {
      const ::testing::TestInfo& info = *cases.GetTestInfo(j);
      // A case left out by the filter has no ending to ask for; calling it skipped keeps it out of
      // both counts below.
      const expectations::Ending how = info.should_run() ? listeners::ending(info) : expectations::Ending::kSkipped;
      if (how == expectations::Ending::kUnexpectedPass) ++counts["passed though expected to fail"];
      if (how == expectations::Ending::kFailed) ++counts[cause_of_case(*info.result())];
    }
  }
  std::vector<std::pair<std::string, int>> ordered(counts.begin(), counts.end());
  // The pairs arrive from the map in alphabetical order and the sort is stable, so causes with
  // equal counts stay alphabetical. Counts of A 1, B 3 and C 1 give "3 causes: B (3), A (1), C
  // (1)".
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& one, const auto& other) { return one.second > other.second; });
  std::string text;
  for (const auto& [cause, count] : ordered)
    text += (text.empty() ? "" : ", ") + cause + " (" + std::to_string(count) + ")";
  if (text.empty()) return text;
  return std::to_string(ordered.size()) + (ordered.size() == 1 ? " cause: " : " causes: ") + text;
}

}  // namespace

int print_verdict(int result, const std::string& launcher, const SkipReasons& reasons, const std::string& build) {
  const auto& suite = *::testing::UnitTest::GetInstance();
  // Skipped cases are in neither number, so a run of nothing but skips has judged 0.
  const int judged = suite.successful_test_count() + suite.failed_test_count();
  // A failure the runner's known failures name is counted apart, and fails nothing; a case
  // expected to fail that passed fails the run.
  const int expected = ended(suite, expectations::Ending::kExpectedFailure);
  const int unexpected_passes = ended(suite, expectations::Ending::kUnexpectedPass);
  // With 2 plain failures and 1 unexpected pass this is 3, printed as "3 failed (1 passed though
  // expected to fail)": the bracket is part of the number before it, not an addition.
  const int failed = ended(suite, expectations::Ending::kFailed) + unexpected_passes;
  // A filter that matches nothing, or a launcher under which every case is skipped, shows
  // nothing of the contract: no verdict, and a status of its own.
  const bool nothing = result == 0 && judged == 0;
  std::string found = "the contract is BROKEN";
  int status = 1;
  // Must be asked before the test for no failures: an empty run has none either, and would
  // otherwise be reported as a contract that holds, with status 0.
  if (nothing) {
    found = "nothing was judged";
    status = kNothingJudged;
  } else if (failed == 0) {
    found = expected == 0 ? "the contract holds" : "the contract holds but for its known failures";
    status = 0;
  }
  std::cout << "prog-conformance: " << (build.empty() ? "" : build + ": ") << found << " under "
            << (launcher.empty() ? "no launcher" : "launcher \"" + launcher + "\"") << ": " << judged
            << " cases judged";
  if (failed > 0) std::cout << ", " << failed << " failed";
  if (unexpected_passes > 0) std::cout << " (" << unexpected_passes << " passed though expected to fail)";
  if (expected > 0) std::cout << ", " << expected << " failed as expected";
  std::cout << ", " << suite.skipped_test_count() << " skipped";
  if (suite.skipped_test_count() > 0) std::cout << " (" << reasons.summary() << ")";
  if (const std::string masks = masks_judged(suite); !masks.empty())
    std::cout << ", the greeting judged under the masks of the " << masks << " string routines";
  if (const int emulated = judged_through_emulator(suite); emulated > 0)
    std::cout << ", " << emulated << " at the emulator's calls on the program's behalf (there exit and exit_group "
              << "cannot be told apart)";
  if (const std::string found_causes = causes(suite); !found_causes.empty()) std::cout << "; " << found_causes;
  std::cout << "\n" << std::flush;
  return status;
}
