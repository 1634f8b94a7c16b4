// prog-conformance: the suite as a command. It judges the program beside it (or the one named),
// directly or under a launcher, says first what it judges and last, in one line, what it found.
// Exit status: 0 when the contract holds, 1 when a case fails, 2 for a usage error, 3 when
// nothing was judged; an interruption ends it by the interrupting signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "binfmt.h"
#include "elf_image.h"
#include "fault_rows.h"
#include "host_arch.h"
#include "interruption.h"
#include "launch.h"
#include "launcher_line.h"
#include "libc_release.h"
#include "listeners.h"
#include "process_tree.h"

#ifndef PROG_VERSION
#error "PROG_VERSION must name the version"
#endif
#ifndef PROG_LIBC_RELEASE
#error "PROG_LIBC_RELEASE must name the C library release the program beside is built with"
#endif

namespace {

constexpr int kUsageError = 2;
constexpr int kNothingJudged = 3;

const char* const kUsage =
    "usage: prog-conformance [--prog PATH] [--launcher LINE] [--deadline SECONDS] [--facts DIR] [GoogleTest flags...]\n"
    "       prog-conformance [--prog PATH] [--deadline SECONDS] [--facts DIR] [GoogleTest flags...] -- LAUNCHER "
    "WORD...\n"
    "\n"
    "Judges whether the program keeps its contract, started directly or under LINE, a launcher's\n"
    "command line in which {name} stands for the argv[0] a case asks for. Without --prog (or PROG)\n"
    "the program installed beside this command is judged. GoogleTest's flags work as usual, for\n"
    "one --gtest_filter=PATTERN and --gtest_output=xml:FILE for a JUnit report.\n"
    "\n"
    "  --prog PATH         the program to judge (also: PROG)\n"
    "  --launcher LINE     the launcher's command line, split as a shell splits words (single and\n"
    "                      double quotes, backslashes; nothing expanded) (also: PROG_LAUNCHER)\n"
    "  -- WORD...          the launcher as words, as timeout and strace take their command\n"
    "  --deadline SECONDS  how long one run may take before it is killed (also: PROG_DEADLINE; 20)\n"
    "  --facts DIR         a folder of C library facts files (*.facts) beside those that come with\n"
    "                      the checker, for a build it has never met (also: PROG_FACTS)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when the contract holds, 1 when a case fails, 2 for a usage error (a value that\n"
    "cannot be used: a deadline that is not a number of seconds from 0.001 to 86400, a program that\n"
    "is not an executable file, a report that cannot be written, a facts file that cannot be used),\n"
    "3 when nothing was judged (a filter that matches no case, or every case skipped). On SIGINT,\n"
    "SIGTERM or SIGHUP the launch's processes are killed, no verdict or report is written, and the\n"
    "command ends by the same signal.\n";

std::string own_directory() {
  const std::string self = launch_parts::link_target("/proc/self/exe");
  return self.empty() ? "." : self.substr(0, self.rfind('/'));
}

bool exists(const std::string& path) {
  struct stat status = {};
  return stat(path.c_str(), &status) == 0;
}

// The program and the tools that come with the checker, found from where the checker lies, so an
// unpacked package works wherever it was unpacked.
std::optional<std::string> program_beside() {
  std::string beside = own_directory() + "/prog";
  if (exists(beside)) return beside;
#ifdef PROG_DEFAULT
  return std::string(PROG_DEFAULT);  // the tree this was built in
#else
  return std::nullopt;
#endif
}

std::string build_id(const std::string& path) {
  try {
    const ElfImage image = load_elf(path);
    if (const std::string problem = image.structure_problem(); !problem.empty()) return "unknown: " + problem;
    for (const auto& section : image.sections()) {
      if (section.sh_type != SHT_NOTE) continue;
      for (const ElfNote& note : notes_in(image.section_bytes(section))) {
        if (note.type != NT_GNU_BUILD_ID || note.name != "GNU") continue;
        std::ostringstream hex;
        for (const char byte : note.desc)
          hex << "0123456789abcdef"[(static_cast<unsigned char>(byte) >> 4) & 0xf]
              << "0123456789abcdef"[static_cast<unsigned char>(byte) & 0xf];
        return hex.str();
      }
    }
    return "none";
  } catch (const std::exception& error) {
    return std::string("none: ") + error.what();
  }
}

// Collects why cases were skipped, to sum them up in the verdict line.
class SkipReasons : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.type() != ::testing::TestPartResult::kSkip) return;
    std::string reason = result.message() != nullptr ? result.message() : "";
    reason.resize(std::min(reason.size(), reason.find_first_of(":(")));  // "emulated, not executed: ..." -> its gist
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    ++counts_[reason.empty() ? "no reason given" : reason];
  }
  std::string summary() const {
    std::string text;
    for (const auto& [reason, count] : counts_)
      text += (text.empty() ? "" : "; ") + std::to_string(count) + " " + reason;
    return text;
  }

 private:
  std::map<std::string, int> counts_;
};

std::string launcher_line() { return shell_quoted(launcher_from_environment()); }

struct Options {
  std::optional<std::string> prog;
  std::vector<char*> rest;  // for GoogleTest, the command's own name first
};

// This command's flags that take a value, each into the environment variable the suite reads.
struct ValueFlag {
  std::string_view flag;
  const char* variable = nullptr;
};
constexpr ValueFlag kValueFlags[] = {
    {"--prog", "PROG"}, {"--launcher", "PROG_LAUNCHER"}, {"--deadline", "PROG_DEADLINE"}, {"--facts", "PROG_FACTS"}};

// Takes this command's own flags (as "--flag VALUE" or "--flag=VALUE") into the environment the
// suite reads, and leaves the rest for GoogleTest. Returns an exit status when done already.
std::optional<int> parse(int argc, char** argv, Options& options) {
  options.rest.push_back(argv[0]);
  bool launcher_flag = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {  // the launcher's words follow, as timeout and strace take their command
      if (launcher_flag) {
        std::cerr << "prog-conformance: give the launcher either with --launcher or after --, not both\n";
        return kUsageError;
      }
      setenv("PROG_LAUNCHER", shell_quoted(std::vector<std::string>(argv + i + 1, argv + argc)).c_str(), 1);
      break;
    }
    if (word == "--help" || word == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (word == "--version") {
      std::cout << "prog-conformance " << PROG_VERSION << "\n";
      return 0;
    }
    const std::string flag = word.substr(0, word.find('='));
    const auto* const variable = std::find_if(std::begin(kValueFlags), std::end(kValueFlags),
                                              [&flag](const ValueFlag& known) { return known.flag == flag; });
    if (variable == std::end(kValueFlags)) {
      options.rest.push_back(argv[i]);
      continue;
    }
    std::string value;
    if (flag != word) {
      value = word.substr(flag.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::cerr << "prog-conformance: " << flag << " needs a value\n" << kUsage;
      return kUsageError;
    }
    // --prog is settled later, since an empty one must be told from none at all.
    if (flag == "--prog") options.prog = value;
    if (flag != "--prog") setenv(variable->variable, value.c_str(), 1);
    launcher_flag = launcher_flag || flag == "--launcher";
  }
  return std::nullopt;
}

// Why the file at `path` cannot be judged as a program, or nothing when it can be.
std::optional<std::string> not_runnable(const std::string& path) {
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0) return "does not exist";
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  if (access(path.c_str(), X_OK) != 0) return "is not executable by this user";
  return std::nullopt;
}

// The launcher's first word must be a command that execve can run, or no case could start: told
// once, before any case.
std::optional<std::string> unusable_launcher(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::string path;
  try {
    path = launch_parts::find_executable(words.front());
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  if (const auto problem = not_runnable(path)) return "the launcher " + path + " " + *problem;
  return std::nullopt;
}

// The labels of the fault rows, which a facts file's `fault` line may name.
std::set<std::string> fault_labels() {
  const std::vector<FaultRow> all = fault_rows();
  std::set<std::string> labels;
  std::transform(all.begin(), all.end(), std::inserter(labels, labels.end()),
                 [](const FaultRow& row) { return std::string(row.label); });
  return labels;
}

// The facts of the C library builds the checker knows: those built into it, then those that come
// with it (installed beside it, or in the tree it was built in), then a folder the user names;
// a build read later replaces the one read before. Returns why they cannot be used, or nothing;
// `folders` are those read.
std::optional<std::string> load_facts(std::vector<std::string>& folders) {
  const std::string installed = own_directory() + "/../share/prog-conformance";
  if (exists(installed)) {
    folders.push_back(installed);
  } else {
#ifdef PROG_FACTS_DEFAULT
    folders.emplace_back(PROG_FACTS_DEFAULT);  // the tree this was built in
#endif
  }
  if (const char* added = getenv("PROG_FACTS"); added != nullptr) {
    if (*added == '\0') return "--facts names no folder: the path is empty";
    folders.emplace_back(added);
  }
  try {
    load_libc_facts(folders, fault_labels());
  } catch (const FactsProblem& problem) {
    return problem.what();
  }
  return std::nullopt;
}

// Which C library builds the checker holds facts for, and where they came from.
std::string facts_origin(const std::vector<std::string>& folders) {
  std::set<std::string> built_in;  // read whole at the start, so each is sound
  const auto& texts = built_in_facts();
  std::transform(texts.begin(), texts.end(), std::inserter(built_in, built_in.end()),
                 [](const auto& facts) { return read_facts_text(facts.name, facts.text, fault_labels()).release; });
  std::string origin = built_in.empty() ? "none built in" : "built in for glibc ";
  for (auto release = built_in.begin(); release != built_in.end(); ++release)
    origin += (release == built_in.begin() ? "" : std::next(release) == built_in.end() ? " and " : ", ") + *release;
  if (folders.empty()) return origin + "; no share/prog-conformance folder beside the checker";
  origin += "; read from ";
  for (std::size_t i = 0; i < folders.size(); ++i) origin += (i == 0 ? "" : ", then ") + folders[i];
  return origin + ", which add to them or replace them";
}

// The tables read the program's path as the tests register, so it is settled before that.
bool settle_program(const std::optional<std::string>& prog) {
  if (prog && prog->empty()) {
    std::cerr << "prog-conformance: --prog names no program: the path is empty\n";
    return false;
  }
  if (prog) setenv("PROG", prog->c_str(), 1);
  if (getenv("PROG") == nullptr || *getenv("PROG") == '\0') {
    // Built with this command, so of the C library release this command was built with.
    record_program_release(PROG_LIBC_RELEASE);
    const auto beside = program_beside();
    if (!beside) {
      std::cerr << "prog-conformance: no program beside this command (" << own_directory()
                << "/prog); name one with --prog PATH\n";
      return false;
    }
    setenv("PROG", beside->c_str(), 1);
  }
  if (const auto problem = not_runnable(getenv("PROG"))) {
    std::cerr << "prog-conformance: the program " << getenv("PROG") << " " << *problem << "\n";
    return false;
  }
  return true;
}

// GoogleTest opens its report only after every case has run, and aborts when it cannot: a report
// that cannot be written, or not in the checker's words, is refused before the first case.
// Creates nothing that was not there.
std::optional<std::string> unwritable_report(const std::vector<char*>& words) {
  std::string output = getenv("GTEST_OUTPUT") != nullptr ? getenv("GTEST_OUTPUT") : "";
  constexpr std::string_view kFlag = "--gtest_output=";
  const auto last = std::find_if(words.rbegin(), words.rend(),
                                 [kFlag](std::string_view word) { return word.substr(0, kFlag.size()) == kFlag; });
  if (last != words.rend()) output = std::string_view(*last).substr(kFlag.size());
  const std::size_t colon = output.find(':');
  const std::string format = output.substr(0, colon);
  // GoogleTest's JSON report carries its own failure text, which points into the checker's
  // source; the XML report is written by the checker, each failure in its sentences. A listing
  // of the cases holds no failure: CMake's test discovery asks for it as JSON.
  const bool listing =
      std::any_of(words.begin(), words.end(), [](std::string_view word) { return word == "--gtest_list_tests"; }) ||
      getenv("GTEST_LIST_TESTS") != nullptr;
  if (format == "json" && !listing)
    return "the JSON report is not made: it would hold GoogleTest's own failure text; ask for "
           "--gtest_output=xml or xml:PATH, the JUnit report, whose failures are the checker's sentences";
  if (!format.empty() && format != "xml" && format != "json")
    return "the report format \"" + format + "\" is not known; ask for --gtest_output=xml or xml:PATH";
  if (output.empty() || colon == std::string::npos) return std::nullopt;  // the default, in this directory
  const std::string path = output.substr(colon + 1);
  if (path.empty()) return std::nullopt;
  if (path.back() == '/') {
    if (access(path.c_str(), W_OK) != 0) return "the report's directory " + path + " cannot be written";
    return std::nullopt;
  }
  const bool existed = exists(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return "the report " + path + " cannot be written: " + std::strerror(errno);
  close(fd);
  if (!existed) unlink(path.c_str());
  return std::nullopt;
}

// The levels of string-routine variants whose mask a case judged the greeting under, in order,
// each once: "evex, avx2, sse2".
std::string masks_judged(const ::testing::UnitTest& suite) {
  std::vector<std::string> levels;
  for (int i = 0; i < suite.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& cases = *suite.GetTestSuite(i);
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
      if (result.Skipped()) continue;
      for (int k = 0; k < result.test_property_count(); ++k)
        if (std::string_view(result.GetTestProperty(k).key()) == "through_emulator") {
          ++count;
          break;
        }
    }
  }
  return count;
}

// Returns the command's exit status.
int print_verdict(int result, const std::string& launcher, const SkipReasons& reasons) {
  const auto& suite = *::testing::UnitTest::GetInstance();
  const int judged = suite.successful_test_count() + suite.failed_test_count();
  // A filter that matches nothing, or a launcher under which every case is skipped, shows
  // nothing of the contract: no verdict, and a status of its own.
  const bool nothing = result == 0 && judged == 0;
  const char* found = "the contract is BROKEN";
  int status = 1;
  if (nothing) {
    found = "nothing was judged";
    status = kNothingJudged;
  } else if (result == 0) {
    found = "the contract holds";
    status = 0;
  }
  std::cout << "prog-conformance: " << found << " under "
            << (launcher.empty() ? "no launcher" : "launcher \"" + launcher + "\"") << ": " << judged
            << " cases judged";
  if (suite.failed_test_count() > 0) std::cout << ", " << suite.failed_test_count() << " failed";
  std::cout << ", " << suite.skipped_test_count() << " skipped";
  if (suite.skipped_test_count() > 0) std::cout << " (" << reasons.summary() << ")";
  if (const std::string masks = masks_judged(suite); !masks.empty())
    std::cout << ", the greeting judged under the masks of the " << masks << " string routines";
  if (const int emulated = judged_through_emulator(suite); emulated > 0)
    std::cout << ", " << emulated << " at the emulator's calls on the program's behalf (there exit and exit_group "
              << "cannot be told apart)";
  std::cout << "\n" << std::flush;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  interruption::end_runs_when_interrupted();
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
  if (!settle_program(options.prog)) return kUsageError;
  if (const auto problem = unwritable_report(options.rest)) {
    std::cerr << "prog-conformance: " << *problem << "\n";
    return kUsageError;
  }
  // Written by the checker itself, so that each failure's message is its summary sentence.
  const std::string command = std::string(argv[0]).substr(std::string(argv[0]).rfind('/') + 1);
  const std::optional<std::string> xml_report = listeners::take_xml_report(options.rest, command);
  int rest_count = static_cast<int>(options.rest.size());
  ::testing::InitGoogleTest(&rest_count, options.rest.data());
  if (rest_count > 1) {
    std::cerr << "prog-conformance: unknown argument " << options.rest[1] << "\n" << kUsage;
    return kUsageError;
  }

  const bool listing = ::testing::GTEST_FLAG(list_tests);
  const std::string launcher = launcher_line();
  const auto handler = binfmt_handler_for(getenv("PROG"));
  // With no launcher, a host that is not x86-64 runs the program only through the kernel's handler.
  if (!host_arch::kExecutesProgram && launcher.empty() && !handler) {
    std::cerr << "prog-conformance: this " << host_arch::kName
              << " host cannot execute the x86-64 program itself, and no binfmt_misc handler is registered for it: "
                 "name an emulator with --launcher, such as --launcher \"qemu-x86_64 -0 {name}\"\n";
    return kUsageError;
  }
  if (!listing)
    std::cout << "prog-conformance " << PROG_VERSION << ": judging " << getenv("PROG") << " (build id "
              << build_id(getenv("PROG")) << ")\n  host: " << host_arch::kName
              << (host_arch::kExecutesProgram ? "" : ", where the program only runs emulated")
              << "\n  launcher: " << (launcher.empty() ? "none" : launcher) << "\n  binfmt_misc: "
              << (handler ? "the kernel hands the program to " + describe(*handler) : std::string("no handler for it"))
              << "\n  deadline per run: " << deadline << "\n  C library: "
              << (program_release().version.empty() ? "" : "glibc " + program_release().version + ", ")
              << program_release().known_by << "\n  facts: " << facts_origin(facts_folders) << "\n"
              << std::flush;

  auto* reasons = new SkipReasons;  // owned by GoogleTest's listener list from here on
  ::testing::UnitTest::GetInstance()->listeners().Append(reasons);
  listeners::print_failures_as_sentences();
  if (xml_report) listeners::write_xml_report_to(*xml_report);
  const int result = RUN_ALL_TESTS();
  if (listing) return result;
  return print_verdict(result, launcher, *reasons);
}
