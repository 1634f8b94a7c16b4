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
#include "machine.h"
#include "options.h"
#include "outputs.h"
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
                  const std::vector<std::string>& facts_folders, const std::string& jobs) {
  const auto handler = binfmt_handler_for(getenv("PROG"));
  std::cout << "prog-conformance " << PROG_VERSION << ": judging " << getenv("PROG") << " (build id "
            << build_id(getenv("PROG")) << ")\n  host: " << host_arch::kName
            << (host_arch::kExecutesProgram ? "" : ", where the program only runs emulated")
            << "\n  launcher: " << (launcher.empty() ? "none" : launcher) << "\n  binfmt_misc: "
            << (handler ? "the kernel hands the program to " + describe(*handler) : std::string("no handler for it"))
            << "\n  deadline per run: " << deadline << "\n  C library: "
            << (program_release().version.empty() ? "" : "glibc " + program_release().version + ", ")
            << program_release().known_by << "\n  facts: " << facts_origin(facts_folders) << "\n  jobs: " << jobs
            << "\n";
  const auto& wants = machine::wants();
  if (wants.empty()) std::cout << "  machine: gives the checker all that its cases need\n";
  std::vector<std::string> said;
  for (const machine::Want& want : wants) {
    if (std::find(said.begin(), said.end(), want.gist) != said.end()) continue;
    said.push_back(want.gist);
    const bool met_by_each = want.need == machine::Need::Processes || want.need == machine::Need::Descriptors;
    std::cout << "  machine: " << want.gist << " (" << want.seen << "), so "
              << (met_by_each ? "a case that finds too few is run again alone, and not judged if still short: "
                              : "the cases that need it are not judged: ")
              << want.remedy << "\n";
  }
  if (const std::string& lacking = machine::call_info_lacking(); !lacking.empty())
    std::cout << "  machine: its kernel does not tell a traced system call whole (" << lacking
              << "), so each call is read from the tracee's registers at its stops\n";
  if (const std::string& lacking = machine::kcmp_lacking(); !lacking.empty())
    std::cout << "  machine: its kernel does not compare open files (" << lacking
              << "), so the program's descriptor 1 is told the case's own by a status flag turned on the case's for a "
                 "moment\n";
  if (const std::string& lacking = machine::terminal_hangup_lacking(); !lacking.empty())
    std::cout << "  machine: its kernel does not end a terminal's reading when the last writer closes it (" << lacking
              << "), so a launch on a terminal is over once none of its processes holds it\n";
  if (!launch_parts::folder_writable())
    std::cout << "  machine: no file can be made in " << launch_parts::temporary_folder()
              << ", so a case's regular file is made in memory: set TMPDIR to a folder that can be written\n";
  std::cout << std::flush;
}

namespace {

// The levels of string-routine variants whose mask a case judged the greeting under, in order,
// each once: "evex, avx2, sse2".
std::string masks_judged(const ::testing::UnitTest& suite) {
  std::vector<std::string> levels;
  for (int i = 0; i < suite.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& cases = *suite.GetTestSuite(i);
    if (std::string_view(cases.name()) != "StringRoutines/GreetingUnderMask") continue;
    for (int j = 0; j < cases.total_test_count(); ++j) {
      const ::testing::TestInfo& each = *cases.GetTestInfo(j);
      if (!each.should_run() || !expectations::judged(listeners::ending(each)) || each.value_param() == nullptr)
        continue;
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
      if (!expectations::judged(listeners::ending(*cases.GetTestInfo(j)))) continue;
      for (int k = 0; k < result.test_property_count(); ++k)
        if (std::string_view(result.GetTestProperty(k).key()) == "through_emulator") {
          ++count;
          break;
        }
    }
  }
  return count;
}

// Calls `each` with every case of the run that was to run, in order.
template <typename Each>
void for_each_case(const ::testing::UnitTest& suite, Each each) {
  for (int i = 0; i < suite.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& cases = *suite.GetTestSuite(i);
    for (int j = 0; j < cases.total_test_count(); ++j)
      if (cases.GetTestInfo(j)->should_run()) each(*cases.GetTestInfo(j));
  }
}

// How many of the cases that ran ended so, their expectations counted.
int ended(const ::testing::UnitTest& suite, expectations::Ending how) {
  int count = 0;
  for_each_case(suite, [&](const ::testing::TestInfo& info) { count += listeners::ending(info) == how ? 1 : 0; });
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

// "what (count)" for each, the most counted first, joined by commas.
std::string most_first(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> ordered(counts.begin(), counts.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& one, const auto& other) { return one.second > other.second; });
  std::string text;
  for (const auto& [what, count] : ordered)
    text += (text.empty() ? "" : ", ") + what + " (" + std::to_string(count) + ")";
  return text;
}

// The failures' causes with their counts, most first; an unexpected pass is a cause of its own.
std::string causes(const ::testing::UnitTest& suite) {
  std::map<std::string, int> counts;
  for_each_case(suite, [&](const ::testing::TestInfo& info) {
    const expectations::Ending how = listeners::ending(info);
    if (how == expectations::Ending::kUnexpectedPass) ++counts["passed though expected to fail"];
    if (how == expectations::Ending::kFailed) ++counts[cause_of_case(*info.result())];
  });
  std::string text = most_first(counts);
  if (text.empty()) return text;
  return std::to_string(counts.size()) + (counts.size() == 1 ? " cause: " : " causes: ") + text;
}

// The checker's own errors, by what it met, most first: "mkostemp: No space left on device (9)".
std::string checker_errors(const ::testing::UnitTest& suite) {
  std::map<std::string, int> counts;
  for_each_case(suite, [&](const ::testing::TestInfo& info) {
    if (listeners::ending(info) != expectations::Ending::kCheckerError) return;
    std::string met = cause_of_case(*info.result());
    if (met.rfind(listeners::kCheckerFailedInside, 0) == 0) met.erase(0, listeners::kCheckerFailedInside.size());
    ++counts[met];
  });
  return most_first(counts);
}

// Why the cases were not judged: the skips' reasons and the machine's wants, each with its count.
std::string skip_summary(const ::testing::UnitTest& suite, const SkipReasons& reasons) {
  std::map<std::string, int> wants;
  for_each_case(suite, [&](const ::testing::TestInfo& info) {
    if (listeners::ending(info) == expectations::Ending::kNotHosted)
      ++wants[expectations::not_hosted_reason(*info.result()).value_or("this machine cannot host it")];
  });
  std::string text = reasons.summary();
  for (const auto& [want, count] : wants) text += (text.empty() ? "" : "; ") + std::to_string(count) + " " + want;
  return text;
}

}  // namespace

int print_verdict(const std::string& launcher, const SkipReasons& reasons, const std::string& build) {
  const auto& suite = *::testing::UnitTest::GetInstance();
  // A failure the runner's known failures name is counted apart, and fails nothing; a case
  // expected to fail that passed fails the run.
  const int expected = ended(suite, expectations::Ending::kExpectedFailure);
  const int unexpected_passes = ended(suite, expectations::Ending::kUnexpectedPass);
  const int failed = ended(suite, expectations::Ending::kFailed) + unexpected_passes;
  const int judged = ended(suite, expectations::Ending::kPassed) + failed + expected;
  const int skipped = ended(suite, expectations::Ending::kSkipped) + ended(suite, expectations::Ending::kNotHosted);
  const int errors = ended(suite, expectations::Ending::kCheckerError);
  // Three outcomes, never mixed: the runner failed a case (1); the checker itself failed in a
  // case, which is no verdict on the runner (4); a filter that matches nothing, or a launcher or
  // machine under which every case is skipped, shows nothing of the contract (3).
  std::string found = "the contract is BROKEN";
  int status = 1;
  if (failed > 0) {
  } else if (errors > 0) {
    found = "no verdict, for the checker failed in " + std::to_string(errors) + (errors == 1 ? " case," : " cases,");
    status = kCheckerFailed;
  } else if (judged == 0) {
    found = "nothing was judged";
    status = kNothingJudged;
  } else {
    found = expected == 0 ? "the contract holds" : "the contract holds but for its known failures";
    status = 0;
  }
  std::cout << "prog-conformance: " << (build.empty() ? "" : build + ": ") << found << " under "
            << (launcher.empty() ? "no launcher" : "launcher \"" + launcher + "\"") << ": " << judged
            << " cases judged";
  if (failed > 0) std::cout << ", " << failed << " failed";
  if (unexpected_passes > 0) std::cout << " (" << unexpected_passes << " passed though expected to fail)";
  if (expected > 0) std::cout << ", " << expected << " failed as expected";
  if (errors > 0) std::cout << ", " << errors << " not judged for the checker's own fault";
  std::cout << ", " << skipped << " skipped";
  if (skipped > 0) std::cout << " (" << skip_summary(suite, reasons) << ")";
  if (const std::string masks = masks_judged(suite); !masks.empty())
    std::cout << ", the greeting judged under the masks of the " << masks << " string routines";
  if (const int emulated = judged_through_emulator(suite); emulated > 0)
    std::cout << ", " << emulated << " at the emulator's calls on the program's behalf (there exit and exit_group "
              << "cannot be told apart)";
  if (const std::string found_causes = causes(suite); !found_causes.empty()) std::cout << "; " << found_causes;
  if (errors > 0)
    std::cout << "; the checker could not judge " << errors
              << (errors == 1 ? " case, a fault of the checker and not of the runner: "
                              : " cases, a fault of the checker and not of the runner: ")
              << checker_errors(suite);
  std::cout << "\n" << std::flush;
  return status;
}
