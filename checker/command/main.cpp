// prog-conformance: the suite as a command. It judges the program beside it (or the ones named),
// directly or under a launcher, says first what it judges and last, in one line, what it found.
// Exit status: 0 when the contract holds, 1 when a case fails, 2 for a usage error, 3 when
// nothing was judged, 4 when the checker itself failed; an interruption ends it by the
// interrupting signal. Each concern has its
// file beside this one; main only wires them, in the order a value must be settled.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "binfmt.h"
#include "builds.h"
#include "facts.h"
#include "host_arch.h"
#include "interruption.h"
#include "jobs.h"
#include "known_failures.h"
#include "launch.h"
#include "launcher_line.h"
#include "listeners.h"
#include "machine.h"
#include "options.h"
#include "program.h"
#include "report.h"
#include "verdict.h"

namespace {

bool jobs_asked() { return getenv("PROG_JOBS") != nullptr && *getenv("PROG_JOBS") != '\0'; }

// The header's line of jobs: as many as the machine's limits of processes, memory and descriptors
// leave room for, down to one, by default no more than the CPU quota holds processors, and why
// fewer than asked (--jobs) or than the processors.
std::string jobs_said(const machine::JobRoom& room, unsigned wanted) {
  const bool asked = jobs_asked();
  std::string line = std::to_string(room.jobs);
  if (room.jobs < wanted)
    line += std::string(asked ? ", fewer than the " : ", fewer than its ") + std::to_string(wanted) +
            (asked ? " asked: " : " processors: ") + room.bound;
  return line;
}

int judge(int argc, char** argv) {
  Options options;
  if (const auto done = parse(argc, argv, options)) return *done;
  // Every value is checked before the cases register, since they read the deadline as they do.
  std::string deadline;
  try {
    deadline = std::to_string(deadline_from_environment().count()) + " ms";
  } catch (const std::invalid_argument& error) {
    std::cerr << "prog-conformance: " << error.what() << "\n";
    return kUsageError;
  }
  unsigned jobs = 1;
  try {
    jobs = jobs::from_environment();
  } catch (const std::invalid_argument& error) {
    std::cerr << "prog-conformance: " << error.what() << "\n";
    return kUsageError;
  }
  const machine::JobRoom room = machine::room_for_jobs(jobs, jobs_asked());
  const std::string jobs_line = jobs_said(room, jobs);
  std::vector<std::string> launcher_words;
  try {
    launcher_words = launcher_from_environment();
  } catch (const std::invalid_argument& error) {
    std::cerr << "prog-conformance: the launcher line \"" << getenv("PROG_LAUNCHER")
              << "\" cannot be split as a shell would: " << error.what() << "\n";
    return kUsageError;
  }
  if (const auto problem = unusable_launcher(launcher_words)) {
    std::cerr << "prog-conformance: " << *problem << "\n";
    return kUsageError;
  }
  std::vector<std::string> facts_folders;
  if (const auto problem = load_facts(facts_folders)) {
    std::cerr << "prog-conformance: " << *problem << "\n";
    return kUsageError;
  }
  // Each build named is settled here, so that a bad one is refused before any is judged; none
  // named is the one PROG or the place of this command gives.
  const bool settled = options.progs.empty()
                           ? settle_program(std::nullopt)
                           : std::all_of(options.progs.begin(), options.progs.end(),
                                         [](const std::string& prog) { return settle_program(prog); });
  if (!settled) return kUsageError;
  if (const auto problem = unwritable_report(options.rest)) {
    std::cerr << "prog-conformance: " << *problem << "\n";
    return kUsageError;
  }
  // Written by the checker itself, so that each failure's message is its summary sentence.
  const std::string command = std::string(argv[0]).substr(std::string(argv[0]).rfind('/') + 1);
  const std::optional<std::string> xml_report = listeners::take_xml_report(options.rest, command);
  const std::vector<std::string> gtest_words(options.rest.begin(), options.rest.end());
  int rest_count = static_cast<int>(options.rest.size());
  ::testing::InitGoogleTest(&rest_count, options.rest.data());
  if (rest_count > 1) {
    std::cerr << "prog-conformance: unknown argument " << options.rest[1] << "\n" << kUsage;
    return kUsageError;
  }

  const bool listing = ::testing::GTEST_FLAG(list_tests);
  const std::string launcher = shell_quoted(launcher_words);
  // With no launcher, a host that is not x86-64 runs the program only through the kernel's handler.
  if (!host_arch::kExecutesProgram && launcher.empty() && !binfmt_handler_for(getenv("PROG"))) {
    std::cerr << "prog-conformance: this " << host_arch::kName
              << " host cannot execute the x86-64 program itself, and no binfmt_misc handler is registered for it: "
                 "name an emulator with --launcher, such as --launcher \"qemu-x86_64 -0 {name}\"\n";
    return kUsageError;
  }
  const bool several = options.progs.size() > 1 && !listing;
  const std::vector<Build> builds = several ? label_builds(options.progs) : std::vector<Build>{};
  const char* build_label = getenv("PROG_BUILD_LABEL");
  const std::string build = build_label != nullptr ? build_label : "";
  std::vector<std::string> labels;
  std::transform(builds.begin(), builds.end(), std::back_inserter(labels),
                 [](const Build& each) { return each.label; });
  if (const auto problem = take_known_failures(labels, build.empty())) {
    std::cerr << "prog-conformance: " << *problem << "\n";
    return kUsageError;
  }
  if (several) return judge_builds(builds, gtest_words, xml_report, launcher);

  unsetenv("PROG_BUILD_LABEL");  // the program and its launcher never see it
  if (!listing) {
    // Forked before this command's listeners are in place, so that a helper reports nothing itself.
    (void)machine::wants();  // probed once, before the helpers, which share what it found
    (void)machine::call_info_lacking();
    (void)machine::kcmp_lacking();
    (void)machine::terminal_hangup_lacking();
    jobs::start_helpers(room.jobs);
    print_header(launcher, deadline, facts_folders, jobs_line);
  }
  auto* reasons = new SkipReasons;  // owned by GoogleTest's listener list from here on
  ::testing::UnitTest::GetInstance()->listeners().Append(reasons);
  listeners::name_cases_after(build);
  listeners::reproduce_with(reproduction_command(command, launcher_words));
  listeners::print_failures_as_sentences();
  if (xml_report) listeners::write_xml_report_to(*xml_report);
  const int result = RUN_ALL_TESTS();
  jobs::end_helpers();
  if (listing) return result;
  const int status = print_verdict(launcher, *reasons, build);
  // A report lost is a failure, never a success: the verdict is said, and then why it is not there.
  if (const auto& problem = listeners::report_not_written()) {
    std::cout << std::flush;
    std::cerr << "prog-conformance: " << *problem << "\n";
    return kCheckerFailed;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  interruption::end_runs_when_interrupted();
  machine::settle_limits();
  // What the cases throw GoogleTest catches, each a case not judged; anything else the checker
  // meets is its own failure, said in one line, and never an abort.
  try {
    return judge(argc, argv);
  } catch (const std::exception& error) {
    std::cout << std::flush;
    std::cerr << "prog-conformance: the checker failed, a fault of the checker and not of the runner: " << error.what()
              << "\n";
  } catch (...) {
    std::cout << std::flush;
    std::cerr << "prog-conformance: the checker failed, a fault of the checker and not of the runner\n";
  }
  return kCheckerFailed;
}
