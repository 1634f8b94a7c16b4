#include "builds.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "interruption.h"
#include "libc_release.h"
#include "listeners.h"
#include "options.h"
#include "outputs.h"
#include "program.h"
#include "whole_file.h"

std::vector<Build> label_builds(const std::vector<std::string>& paths) {
  std::vector<Build> builds;
  // Counts labels before any suffix is added, so the second loop can start only when the first has
  // seen every path. Two paths that both carry 2.41 become "glibc-2.41-1" and "glibc-2.41-2", the
  // suffix being the place in the list and not a count of duplicates.
  std::map<std::string, int> uses;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const LibcFacts* carried = build_carried_by(paths[i]);
    std::string label = carried != nullptr ? "glibc-" + carried->release : "build-" + std::to_string(i + 1);
    ++uses[label];
    builds.push_back({paths[i], label});
  }
  for (std::size_t i = 0; i < builds.size(); ++i)
    if (uses[builds[i].label] > 1) builds[i].label += "-" + std::to_string(i + 1);
  return builds;
}

namespace {

// How bad a run's exit status is, for the worst of several.
int severity(int status) {
  switch (status) {
    case 0: return 0;
    case kNothingJudged: return 1;
    case kCheckerFailed: return 2;
    case 1: return 3;   // a case the runner failed outweighs a case the checker could not judge
    default: return 4;  // a usage error, or a status this command never gives
  }
}

// One build's run of this command: its status, or -1 when it could not be started.
int run_one(const Build& build, const std::vector<std::string>& words, const std::string& report) {
  std::vector<std::string> arguments = words;
  if (!report.empty()) arguments.push_back("--gtest_output=xml:" + report);
  std::vector<char*> argv(arguments.size() + 1, nullptr);
  std::transform(arguments.begin(), arguments.end(), argv.begin(),
                 // execv takes char*, which only a string that is not const gives.
                 // cppcheck-suppress constParameterReference
                 [](std::string& word) { return word.data(); });
  std::cout << std::flush;
  (void)std::fflush(stdout);
  const pid_t child = interruption::fork_unless_interrupted();
  if (child < 0) return -1;
  if (child == 0) {
    setenv("PROG", build.path.c_str(), 1);
    setenv("PROG_BUILD_LABEL", build.label.c_str(), 1);
    execv(own_path().c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  interruption::stop_here_if_interrupted();
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
  // Ended by a signal no interruption of this command sent: its verdict is lost, which is the
  // checker's failure and not the runner's, and is said so.
  std::cout << "prog-conformance: the run judging " << build.label << " ended by signal " << WTERMSIG(status)
            << " before its verdict\n";
  return kCheckerFailed;
}

// The value of `name="..."` in `line`, as a number.
double attribute(const std::string& line, const char* name) {
  // The leading space and the `="` make the whole name match: "time" does not match inside `
  // timestamp="`. In `<testsuites tests="12" failures="1"`, "tests" gives 12, as strtod stops at
  // the closing quote. A missing attribute counts as 0.
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t found = line.find(key);
  if (found == std::string::npos) return 0;
  return std::strtod(line.c_str() + found + key.size(), nullptr);
}

// The builds' reports as one: their suites one after another (named after their build already),
// the counts summed. Nothing when it is in place; otherwise why not, in a sentence.
std::optional<std::string> merge_reports(const std::vector<std::string>& parts, const std::string& into) {
  double tests = 0;
  double failures = 0;
  double errors = 0;
  double skipped = 0;
  double seconds = 0;
  std::string timestamp;
  std::string suites;
  for (const auto& part : parts) {
    std::ifstream file(part);
    // A build's run that wrote no report has said why; the whole would list only some cases.
    if (!file) return listeners::not_written(into, "a build's run left no report of its own to take in");
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind("<?xml", 0) == 0 || line == "</testsuites>") continue;
      if (line.rfind("<testsuites ", 0) == 0) {
        tests += attribute(line, "tests");
        failures += attribute(line, "failures");
        errors += attribute(line, "errors");
        skipped += attribute(line, "skipped");
        seconds += attribute(line, "time");
        if (timestamp.empty()) {
          const std::size_t found = line.find(" timestamp=\"");
          if (found != std::string::npos) timestamp = line.substr(found + 12, line.find('"', found + 12) - found - 12);
        }
        continue;
      }
      suites += line + "\n";
    }
  }
  std::ostringstream report;
  char time[32];
  (void)std::snprintf(time, sizeof time, "%.3f", seconds);
  report << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" << static_cast<long>(tests)
         << "\" failures=\"" << static_cast<long>(failures) << "\" disabled=\"0\" skipped=\""
         << static_cast<long>(skipped) << "\" errors=\"" << static_cast<long>(errors) << "\" time=\"" << time
         << "\" timestamp=\"" << timestamp << "\" name=\"AllTests\">\n"
         << suites << "</testsuites>\n";
  if (const auto problem = whole_file::put(into, report.str())) return listeners::not_written(into, *problem);
  return std::nullopt;
}

// Joins labels as a sentence does: one stands alone, two give "a and b", three give "a, b and c".
std::string listed(const std::vector<std::string>& labels) {
  std::string text;
  for (std::size_t i = 0; i < labels.size(); ++i)
    text += (i == 0 ? "" : i + 1 == labels.size() ? " and " : ", ") + labels[i];
  return text;
}

// The verdicts in the order the last line gives them, each with the builds that had it.
constexpr const char* kVerdicts[] = {"the contract holds for ", "it is BROKEN for ", "nothing was judged for ",
                                     "the checker failed, with no verdict, for ", "a usage error ended the run for "};

const char* verdict_of(int status) {
  switch (status) {
    case 0: return kVerdicts[0];
    case 1: return kVerdicts[1];
    case kNothingJudged: return kVerdicts[2];
    case kCheckerFailed: return kVerdicts[3];
    default: return kVerdicts[4];
  }
}

void print_last_line(std::size_t builds, const std::string& launcher,
                     std::map<std::string, std::vector<std::string>>& by_verdict) {
  std::cout << "\nprog-conformance: of " << builds << " builds under "
            << (launcher.empty() ? "no launcher" : "launcher \"" + launcher + "\"");
  bool first = true;
  // Walks the fixed list and not the map, whose order would be alphabetical. The count test also
  // keeps operator[] from adding an empty group. A result may read "the contract holds for build-1
  // and build-3; it is BROKEN for build-2".
  for (const char* verdict : kVerdicts) {
    if (by_verdict.count(verdict) == 0) continue;
    std::cout << (first ? ", " : "; ") << verdict << listed(by_verdict[verdict]);
    first = false;
  }
  std::cout << "\n" << std::flush;
}

}  // namespace

int judge_builds(const std::vector<Build>& builds, const std::vector<std::string>& words,
                 const std::optional<std::string>& xml_report, const std::string& launcher) {
  std::cout << "prog-conformance " << PROG_VERSION << ": judging " << builds.size()
            << " builds one after another, each case named after its build:\n";
  for (const auto& build : builds) std::cout << "  " << build.label << ": " << build.path << "\n";
  std::string parts_folder;
  if (xml_report) {
    std::string folder = launch_parts::temporary_folder() + "/prog-conformance-reports.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
      std::cerr << "prog-conformance: no folder for the builds' reports could be made in "
                << launch_parts::temporary_folder() << ": set TMPDIR to a folder that can be written\n";
      return kUsageError;
    }
    parts_folder = folder;
  }
  int worst = 0;
  std::map<std::string, std::vector<std::string>> by_verdict;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    std::cout << "\n";
    const std::string part = parts_folder.empty() ? "" : parts_folder + "/" + std::to_string(i) + ".xml";
    int status = run_one(builds[i], words, part);
    if (status < 0) {
      std::cout << "prog-conformance: this command could not be run again to judge " << builds[i].label << "\n";
      status = kCheckerFailed;
    }
    if (!part.empty()) parts.push_back(part);
    if (severity(status) > severity(worst)) worst = status;
    by_verdict[verdict_of(status)].push_back(builds[i].label);
  }
  std::optional<std::string> unwritten;
  if (xml_report) {
    unwritten = merge_reports(parts, *xml_report);
    for (const auto& part : parts) unlink(part.c_str());
    rmdir(parts_folder.c_str());
  }
  print_last_line(builds.size(), launcher, by_verdict);
  if (unwritten) {
    std::cerr << "prog-conformance: " << *unwritten << "\n";
    return kCheckerFailed;
  }
  return worst;
}
