// prog-conformance as its users meet it: values it cannot use are refused with one line and
// status 2 before any case runs; a run that judges nothing is no verdict; a file that is not the
// program is judged broken in plain sentences; and an interrupted run leaves nothing of its
// launch behind and ends by the signal that interrupted it.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "process_tree.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous, so that a loaded machine never trips it: a run here takes a second or less. Within
// CTest's limit of 60 s for each test.
constexpr std::chrono::seconds kCommandDeadline{45};

// A directory of its own for each test, removed with all it holds.
class Scratch {
 public:
  Scratch() {
    std::string pattern = ::testing::TempDir() + "prog-command-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name, std::string_view bytes, mode_t mode) const {
    std::string written = path_ + "/" + name;
    std::ofstream(written, std::ios::binary) << bytes;
    chmod(written.c_str(), mode);
    return written;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Finished {
  int wait_status = 0;
  std::string out;
  std::string err;
  bool past_deadline = false;
  std::string ending() const {
    if (past_deadline) return "killed after " + std::to_string(kCommandDeadline.count()) + " s";
    if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return std::string("signal ") + strsignal(WTERMSIG(wait_status));
    return "wait status " + std::to_string(wait_status);
  }
  // The checker's output with GoogleTest's skip marker reworded: CTest would take it for this test's.
  std::string shown() const {
    std::string nested = out;
    for (std::size_t at = nested.find(kSkipMarker); at != std::string::npos; at = nested.find(kSkipMarker, at))
      nested.replace(at, kSkipMarker.size(), "[ skipped  ]");
    return "ended: " + ending() + "\nstandard output:\n" + nested + "\nstandard error:\n" + err;
  }
  static constexpr std::string_view kSkipMarker = "[  SKIPPED ]";
};

// The checker started with `arguments` and an environment from which its own variables were taken
// out and `variables` put in.
class Checker {
 public:
  Checker(const std::vector<std::string>& arguments,
          const std::vector<std::pair<std::string, std::string>>& variables) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::vector<std::string> words{PROG_CHECKER};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   // execv takes char*, which only a string that is not const gives.
                   // cppcheck-suppress constParameterReference
                   [](std::string& word) { return word.data(); });
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      for (const char* name : {"PROG", "PROG_LAUNCHER", "PROG_DEADLINE", "GTEST_OUTPUT", "GTEST_FILTER"})
        unsetenv(name);
      for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
      if (dup2(out[1], 1) == 1 && dup2(err[1], 2) == 2) execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  ~Checker() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  pid_t pid() const { return pid_; }

  // Reads both outputs to their end and reaps the checker, killing it at the deadline.
  Finished finish() {
    Finished finished;
    const auto deadline = Clock::now() + kCommandDeadline;
    pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* into[] = {&finished.out, &finished.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        finished.past_deadline = true;
        kill(pid_, SIGKILL);
        break;
      }
      if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char block[4096];
        const ssize_t got = read(fds[i].fd, block, sizeof block);
        if (got > 0) into[i]->append(block, static_cast<std::size_t>(got));
        if (got == 0 || (got < 0 && errno != EINTR)) fds[i].fd = -1;
      }
    }
    waitpid(pid_, &finished.wait_status, 0);
    reaped_ = true;
    return finished;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// ---------------------------------------------------------------------------------------------
// Values the command cannot use. "{dir}" in a word or value is the test's own directory, which
// holds `plain` (a file not executable) and nothing else.

struct BadInput : Row {
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> variables;
  int status = 0;
  const char* first_line = nullptr;  // a regular expression for standard error's first line
  bool usage_follows = false;        // the usage after it; otherwise that line is all of standard error
};

std::string in_dir(std::string word, const std::string& dir) {
  for (std::size_t at = word.find("{dir}"); at != std::string::npos; at = word.find("{dir}", at + dir.size()))
    word.replace(at, 5, dir);
  return word;
}

// The facts of the build this tree's program links, as the tree holds them.
std::string shipped_facts() {
  const std::string prefix = std::string("glibc-") + PROG_LIBC_RELEASE + "-";
  const std::filesystem::directory_iterator folder(PROG_FACTS_DEFAULT);
  const auto found = std::find_if(begin(folder), end(folder), [&prefix](const auto& entry) {
    return entry.path().filename().string().rfind(prefix, 0) == 0;
  });
  if (found == end(folder)) throw std::runtime_error("the tree holds no facts file for " + prefix);
  std::ifstream file(found->path());
  return {std::istreambuf_iterator<char>(file), {}};
}

// Folders of one facts file each, {dir}/facts-NAME/build.facts: the shipped facts of this build
// broken in one way.
void write_broken_facts(const Scratch& scratch) {
  const std::string facts = shipped_facts();
  std::string without_allow;
  std::string without_string_routines;
  std::istringstream lines(facts);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("allow ", 0) != 0) without_allow += line + "\n";
    if (line.rfind("string-routine ", 0) != 0) without_string_routines += line + "\n";
  }
  const std::pair<const char*, std::string> broken[] = {
      {"unknown-field", facts + "colour blue\n"},
      {"size-not-a-number", facts + "routine _dl_aux_init 0xzz\n"},
      {"unknown-call",
       std::regex_replace(facts, std::regex("start-up own-path [a-z]+"), "start-up own-path frobnicate")},
      {"unknown-fault-row", facts + "fault NoSuchRow ending exit 7\n"},
      {"second-release", facts + "release 2.99\n"},
      {"no-allow", without_allow},
      {"mask-adds-feature", facts + "variants avx9 AVX2 AVX2 avx9\n"},
      {"variants-twice", facts + "variants evex - AVX512VL evex\n"},
      {"variants-alone", without_string_routines},
  };
  for (const auto& [name, text] : broken) {
    const std::string folder = scratch.path() + "/facts-" + name;
    std::filesystem::create_directory(folder);
    std::ofstream(folder + "/build.facts") << text;
  }
  // Known-failure files that cannot be used: a stale pattern after a sound one, a line without
  // its reason.
  std::ofstream(scratch.path() + "/expect-stale") << "# known failures\nExecutable.* a reason\nNoSuchCase.* gone\n";
  std::ofstream(scratch.path() + "/expect-no-reason") << "Executable.*\n";
}

class Refused : public ::testing::TestWithParam<BadInput> {};

TEST_P(Refused, WithOneLineBeforeAnyCase) {
  const BadInput& row = GetParam();
  const Scratch scratch;
  scratch.file("plain", "not a program\n", 0644);
  write_broken_facts(scratch);
  std::vector<std::string> arguments;
  std::transform(row.arguments.begin(), row.arguments.end(), std::back_inserter(arguments),
                 [&scratch](const std::string& word) { return in_dir(word, scratch.path()); });
  std::vector<std::pair<std::string, std::string>> variables;
  variables.reserve(row.variables.size());
  for (const auto& [name, value] : row.variables) variables.emplace_back(name, in_dir(value, scratch.path()));
  Checker checker(arguments, variables);
  const Finished finished = checker.finish();
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == row.status)
      << "expected exit " << row.status << "\n"
      << finished.shown();
  EXPECT_TRUE(std::regex_match(first_line(finished.err), std::regex(row.first_line)))
      << "standard error's first line does not match \"" << row.first_line << "\"\n"
      << finished.shown();
  if (!row.usage_follows) {
    EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << "more than one line\n" << finished.shown();
  }
  EXPECT_EQ(finished.out.find("[ RUN"), std::string::npos) << "a case ran\n" << finished.shown();
  EXPECT_EQ(finished.err.find("terminate called"), std::string::npos) << finished.shown();
}

// ---------------------------------------------------------------------------------------------
// A report that does not fit is a failure of the checker's own, said in one line after the
// verdict: never status 0, never a report cut off at its path, and an earlier one there kept.

struct FullReport : Row {
  const char* path = nullptr;       // where the report goes; {small} is a file system of one page
  const char* earlier = nullptr;    // a report already at the path, which must be kept whole
  const char* last_line = nullptr;  // a regular expression for standard error's last line
};

// A tmpfs of one page (4 KiB) at `folder`, unmounted with this object; its reason where this
// machine will not mount one (not root, a container without the capability).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directory(folder);
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") == 0;
    if (!mounted_) why_not_ = std::string("this machine mounts no tmpfs for the test: ") + strerror(errno);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_not_;
};

// The run failed as its own, in one line after its verdict.
void expect_one_line_after_the_verdict(const Finished& finished, const FullReport& row) {
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 4)
      << "expected exit 4, the checker's own failure\n"
      << finished.shown();
  ASSERT_FALSE(finished.err.empty()) << finished.shown();
  const std::string err = finished.err.substr(0, finished.err.size() - 1);
  EXPECT_EQ(err.find('\n'), std::string::npos) << "more than one line on standard error\n" << finished.shown();
  EXPECT_TRUE(std::regex_match(err, std::regex(row.last_line)))
      << "standard error does not match \"" << row.last_line << "\"\n"
      << finished.shown();
  EXPECT_NE(finished.out.find("prog-conformance: the contract holds"), std::string::npos)
      << "the verdict is not said before it\n"
      << finished.shown();
}

// At the path, the earlier report as it was, or nothing; beside it, nothing.
void expect_nothing_cut_off(const std::string& path, const char* earlier) {
  if (earlier != nullptr) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), earlier) << "the earlier report was changed";
  } else {
    EXPECT_FALSE(std::filesystem::exists(path)) << "something was left at " << path;
  }
  std::error_code unreadable;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), unreadable))
    EXPECT_TRUE(entry.path() == path) << "a file was left beside the report: " << entry.path();
}

class UnwrittenReport : public ::testing::TestWithParam<FullReport> {};

TEST_P(UnwrittenReport, FailsInOneLineAndCutsNothingOff) {
  const FullReport& row = GetParam();
  const Scratch scratch;
  std::string path = row.path;
  std::optional<SmallFileSystem> small;
  if (path.find("{small}") != std::string::npos) {
    small.emplace(scratch.path() + "/small");
    if (!small->why_not().empty()) GTEST_SKIP() << small->why_not();
    path.replace(path.find("{small}"), 7, scratch.path() + "/small");
  }
  if (row.earlier != nullptr) std::ofstream(path, std::ios::binary) << row.earlier;
  Checker checker({"--gtest_filter=Sinks/*", "--gtest_output=xml:" + path}, {});
  expect_one_line_after_the_verdict(checker.finish(), row);
  if (path.rfind("/dev/", 0) != 0) expect_nothing_cut_off(path, row.earlier);
}

INSTANTIATE_TEST_SUITE_P(
    Command, UnwrittenReport,
    ::testing::Values(
        FullReport{{"OnDevFull"},
                   "/dev/full",
                   nullptr,
                   R"(prog-conformance: the report /dev/full could not be written whole \(No space left on device\))"},
        FullReport{
            {"OnASmallFileSystem"},
            "{small}/report.xml",
            nullptr,
            R"(prog-conformance: the report .*/report\.xml could not be written whole \(No space left on device\): nothing was left at its path)"},
        FullReport{
            {"OverAnEarlierReport"},
            "{small}/report.xml",
            "<?xml version=\"1.0\"?>\n<testsuites tests=\"1\"></testsuites>\n",
            R"(prog-conformance: the report .*/report\.xml could not be written whole \(No space left on device\): the report that was there is kept as it was)"}),
    ByLabel());

// A report's path that is a symbolic link is written where the link points, a target not made
// yet included, as open() would; the link stays a link.
TEST(Command, WritesTheReportWhereItsLinkPoints) {
  const Scratch scratch;
  const std::string link = scratch.path() + "/report.xml";
  ASSERT_EQ(symlink("made-by-the-run.xml", link.c_str()), 0) << strerror(errno);
  Checker checker({"--gtest_filter=Sinks/*", "--gtest_output=xml:" + link}, {});
  const Finished finished = checker.finish();
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 0) << finished.shown();
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
  std::ifstream file(scratch.path() + "/made-by-the-run.xml");
  const std::string report{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(report.find("</testsuites>"), std::string::npos) << "no whole report where the link points:\n" << report;
}

// The cases whose output is a file make it in the temporary folder: one with no room left must
// not fail the program's writes, nor the checker's own, where an emptier disk would not.
TEST(Command, JudgesTheFileCasesInAFullTemporaryFolder) {
  const Scratch scratch;
  const SmallFileSystem small(scratch.path() + "/small");
  if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
  Checker checker({"--gtest_filter=*RegularFile*"}, {{"TMPDIR", scratch.path() + "/small"}});
  const Finished finished = checker.finish();
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 0) << finished.shown();
  EXPECT_TRUE(std::regex_search(finished.out, std::regex("the contract holds under no launcher: [1-9][0-9]* cases "
                                                         "judged, 0 skipped")))
      << finished.shown();
}

// CMake's test discovery (gtest_discover_tests, from CMake 4) lists the cases into a JSON file:
// a listing holds no failure's text, so it is written, where a judgement's JSON report is refused.
TEST(Command, ListsTheCasesAsJsonForTestDiscovery) {
  const Scratch scratch;
  const std::string listing = scratch.path() + "/cases.json";
  Checker checker({"--gtest_list_tests", "--gtest_output=json:" + listing}, {});
  const Finished finished = checker.finish();
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 0) << finished.shown();
  std::ifstream file(listing);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("\"name\": \"OneGreetingLineThenMessage\""), std::string::npos) << "the listing lacks a case:\n"
                                                                                      << text;
}

const char* const kBadDeadline =
    R"(prog-conformance: the deadline "[^"]*" is not a number of seconds from 0\.001 to 86400 \(--deadline, PROG_DEADLINE\))";

INSTANTIATE_TEST_SUITE_P(
    Command, Refused,
    ::testing::Values(
        BadInput{{"DeadlineNotANumber"}, {"--deadline", "abc"}, {}, 2, kBadDeadline, false},
        // Of several builds, one that cannot be run is refused before the first is judged.
        BadInput{{"SecondBuildNotExecutable"},
                 {"--prog", PROG_DEFAULT, "--prog", "{dir}/plain"},
                 {},
                 2,
                 "prog-conformance: the program .*/plain is not executable by this user",
                 false},
        BadInput{
            {"ExpectedPatternMatchesNoCase"},
            {"--expect", "{dir}/expect-stale"},
            {},
            2,
            R"(prog-conformance: the expectations file .*/expect-stale, line 3: the pattern NoSuchCase\.\* matches no case; remove it, or mend it)",
            false},
        BadInput{
            {"ExpectedPatternWithoutReason"},
            {"--expect", "{dir}/expect-no-reason"},
            {},
            2,
            R"(prog-conformance: the expectations file .*/expect-no-reason, line 1: the pattern Executable\.\* has no reason after it \(a bug's link, or a sentence\))",
            false},
        BadInput{{"ExpectationsMissing"},
                 {"--expect", "{dir}/none"},
                 {},
                 2,
                 "prog-conformance: the expectations file .*/none cannot be read",
                 false},
        BadInput{{"SecondBuildEmptyPath"},
                 {"--prog", PROG_DEFAULT, "--prog="},
                 {},
                 2,
                 "prog-conformance: --prog names no program: the path is empty",
                 false},
        // A facts file is used whole or not at all: the file and the line that cannot be used.
        BadInput{{"FactsFolderMissing"},
                 {"--facts", "{dir}/none"},
                 {},
                 2,
                 "prog-conformance: the facts folder .*/none cannot be read: No such file or directory",
                 false},
        BadInput{{"FactsFolderEmptyPath"},
                 {"--facts="},
                 {},
                 2,
                 "prog-conformance: --facts names no folder: the path is empty",
                 false},
        BadInput{
            {"FactsFieldUnknown"},
            {"--facts", "{dir}/facts-unknown-field"},
            {},
            2,
            R"(prog-conformance: the facts file .*/facts-unknown-field/build\.facts, line [0-9]+: "colour" is no field of a facts file)",
            false},
        BadInput{
            {"FactsSizeNotANumber"},
            {},
            {{"PROG_FACTS", "{dir}/facts-size-not-a-number"}},
            2,
            R"(prog-conformance: the facts file .*/build\.facts, line [0-9]+: the size of _dl_aux_init must be one number, such as 0x1117)",
            false},
        BadInput{
            {"FactsStartUpCallUnknown"},
            {"--facts", "{dir}/facts-unknown-call"},
            {},
            2,
            R"(prog-conformance: the facts file .*/build\.facts, line [0-9]+: "frobnicate" is no system call the checker can tell in a start-up)",
            false},
        BadInput{{"FactsFaultRowUnknown"},
                 {"--facts", "{dir}/facts-unknown-fault-row"},
                 {},
                 2,
                 R"(prog-conformance: the facts file .*/build\.facts, line [0-9]+: "NoSuchRow" is no fault row)",
                 false},
        BadInput{{"FactsReleaseTwice"},
                 {"--facts", "{dir}/facts-second-release"},
                 {},
                 2,
                 R"(prog-conformance: the facts file .*/build\.facts, line [0-9]+: a second release line)",
                 false},
        BadInput{{"FactsWithoutAllowlist"},
                 {"--facts", "{dir}/facts-no-allow"},
                 {},
                 2,
                 R"(prog-conformance: the facts file .*/build\.facts: it has no allow line)",
                 false},
        // The variants of the string routines: a mask only takes features away, each level once,
        // and the levels come with the routines they are of.
        BadInput{
            {"FactsMaskAddsAFeature"},
            {"--facts", "{dir}/facts-mask-adds-feature"},
            {},
            2,
            R"(prog-conformance: the facts file .*/build\.facts, line [0-9]+: the mask's word "AVX2" does not take a feature away, as -AVX2 does)",
            false},
        BadInput{{"FactsVariantsTwice"},
                 {"--facts", "{dir}/facts-variants-twice"},
                 {},
                 2,
                 R"(prog-conformance: the facts file .*/build\.facts, line [0-9]+: a second variants line for evex)",
                 false},
        BadInput{
            {"FactsVariantsWithoutRoutines"},
            {"--facts", "{dir}/facts-variants-alone"},
            {},
            2,
            R"(prog-conformance: the facts file .*/build\.facts: string-routine and variants lines come together: it has one kind without the other)",
            false},
        BadInput{{"DeadlineFromTheEnvironment"}, {}, {{"PROG_DEADLINE", "abc"}}, 2, kBadDeadline, false},
        BadInput{{"DeadlineNotFinite"}, {"--deadline=inf"}, {}, 2, kBadDeadline, false},
        BadInput{{"DeadlineBeyondADay"}, {"--deadline", "1e300"}, {}, 2, kBadDeadline, false},
        BadInput{{"DeadlineUnderAMillisecond"}, {"--deadline", "0.0001"}, {}, 2, kBadDeadline, false},
        BadInput{{"DeadlineNegative"}, {"--deadline", "-5"}, {}, 2, kBadDeadline, false},
        BadInput{{"DeadlineWithoutValue"}, {"--deadline"}, {}, 2, "prog-conformance: --deadline needs a value", true},
        BadInput{{"ProgramEmpty"},
                 {"--prog", ""},
                 {},
                 2,
                 "prog-conformance: --prog names no program: the path is empty",
                 false},
        BadInput{{"ProgramMissing"},
                 {"--prog", "{dir}/none"},
                 {},
                 2,
                 "prog-conformance: the program .*/none does not exist",
                 false},
        BadInput{{"ProgramADirectory"},
                 {"--prog={dir}"},
                 {},
                 2,
                 "prog-conformance: the program .* is not a regular file",
                 false},
        BadInput{{"ProgramNotExecutable"},
                 {"--prog", "{dir}/plain"},
                 {},
                 2,
                 "prog-conformance: the program .*/plain is not executable by this user",
                 false},
        BadInput{{"ProgramFromTheEnvironment"},
                 {},
                 {{"PROG", "{dir}/plain"}},
                 2,
                 "prog-conformance: the program .*/plain is not executable by this user",
                 false},
        BadInput{{"ReportUnwritable"},
                 {"--gtest_output=xml:{dir}/none/report.xml"},
                 {},
                 2,
                 "prog-conformance: the report .*/none/report\\.xml cannot be written: its folder .*/none takes no new "
                 "file \\(No such file or directory\\)",
                 false},
        BadInput{{"ReportAsJson"},
                 {"--gtest_output=json:{dir}/report.json"},
                 {},
                 2,
                 "prog-conformance: the JSON report is not made: .* ask for --gtest_output=xml or xml:PATH, .*",
                 false},
        BadInput{{"ReportAsJsonFromTheEnvironment"},
                 {},
                 {{"GTEST_OUTPUT", "json"}},
                 2,
                 "prog-conformance: the JSON report is not made: .*",
                 false},
        BadInput{{"ReportOfUnknownFormat"},
                 {"--gtest_output=yaml:{dir}/report.yaml"},
                 {},
                 2,
                 "prog-conformance: the report format \"yaml\" is not known; ask for --gtest_output=xml or xml:PATH",
                 false},
        BadInput{{"ReportFromTheEnvironment"},
                 {},
                 {{"GTEST_OUTPUT", "xml:{dir}/none/report.xml"}},
                 2,
                 "prog-conformance: the report .*/none/report\\.xml cannot be written: its folder .*/none takes no new "
                 "file \\(No such file or directory\\)",
                 false},
        BadInput{{"LauncherQuoteNotClosed"},
                 {"--launcher", "qemu-x86_64 -0 '{name}"},
                 {},
                 2,
                 "prog-conformance: the launcher line \"qemu-x86_64 -0 '\\{name\\}\" cannot be split as a shell "
                 "would: .*",
                 false},
        BadInput{{"LauncherFromTheEnvironment"},
                 {},
                 {{"PROG_LAUNCHER", "sh -c \"exec"}},
                 2,
                 "prog-conformance: the launcher line \"sh -c \"exec\" cannot be split as a shell would: .*",
                 false},
        BadInput{{"LauncherMissing"},
                 {"--launcher", "{dir}/nonexistent-launcher {name}"},
                 {},
                 2,
                 "prog-conformance: the launcher .*/nonexistent-launcher does not exist",
                 false},
        BadInput{{"LauncherNotOnPath"},
                 {"--", "no-such-launcher-command", "{name}"},
                 {},
                 2,
                 "prog-conformance: the launcher's command \"no-such-launcher-command\" is not found on PATH \\(.*\\)",
                 false},
        BadInput{{"LauncherNotExecutable"},
                 {},
                 {{"PROG_LAUNCHER", "{dir}/plain {name}"}},
                 2,
                 "prog-conformance: the launcher .*/plain is not executable by this user",
                 false},
        BadInput{{"LauncherGivenTwice"},
                 {"--launcher", "env", "--", "env"},
                 {},
                 2,
                 "prog-conformance: give the launcher either with --launcher or after --, not both",
                 false},
        BadInput{
            {"UnknownArgument"}, {"--no-such-flag"}, {}, 2, "prog-conformance: unknown argument --no-such-flag", true}),
    ByLabel());

// A folder of facts given by the user replaces the facts of the same build: here the ending of a
// fault row, which the row then expects.
TEST(Command, FactsGivenReplaceThoseOfTheSameBuild) {
  const Scratch scratch;
  std::filesystem::create_directory(scratch.path() + "/facts");
  std::ofstream(scratch.path() + "/facts/build.facts")
      << shipped_facts() << "fault EveryWriteAnswersZero ending exit 7\n";
  Checker checker({"--prog", PROG_DEFAULT, "--facts", scratch.path() + "/facts",
                   "--gtest_filter=Faults/*EveryWriteAnswersZero:Faults/*EveryBrkRefused"},
                  {});
  const Finished finished = checker.finish();
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 1) << "expected exit 1\n"
                                                                                         << finished.shown();
  EXPECT_NE(finished.out.find("  C library: glibc " + std::string(PROG_LIBC_RELEASE) +
                              ", told from the program's own copy of the library, "),
            std::string::npos)
      << finished.shown();
  EXPECT_NE(
      finished.out.find("\nending: expected exit 7, got spins: the same write call answered 0, again and again\n"),
      std::string::npos)
      << finished.shown();
  EXPECT_NE(finished.out.find(": 2 cases judged, 1 failed, 0 skipped; 1 cause: "), std::string::npos)
      << finished.shown();
}

// A filter with a typo would otherwise pass forever: nothing judged is a status of its own.
TEST(Command, NothingJudgedIsNoVerdict) {
  Checker checker({"--gtest_filter=NoSuchCase"}, {});
  const Finished finished = checker.finish();
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 3) << "expected exit 3\n"
                                                                                         << finished.shown();
  EXPECT_NE(finished.out.find("\nprog-conformance: nothing was judged under no launcher: 0 cases judged, 0 skipped\n"),
            std::string::npos)
      << finished.shown();
  EXPECT_EQ(finished.out.find("the contract holds"), std::string::npos) << finished.shown();
}

// ---------------------------------------------------------------------------------------------
// Several builds judged in one run: each build's cases named after it, one line for all at the
// end, the worst status, and one JUnit report. The program this tree built and a static program
// that is not it carry the same C library build, so their labels are told apart by their order.
// And a runner's known failures (--expect): a failure expected passes the run, reported as such
// with its reason, and skipped in the report; a case expected to fail that passes fails it.

struct SeveralBuilds : Row {
  std::vector<std::string> progs;  // "{other}" is the program that is not the program
  const char* filter = nullptr;
  const char* expect = nullptr;  // the known failures' file, when there is one; {r} as below
  int status = 0;
  std::vector<const char*>
      lines;  // beginnings of lines of standard output, in this order; {r} is the C library release
  const char* report_counts = nullptr;  // the report's first counts of all builds: tests="N" failures="N"...
};

class Builds : public ::testing::TestWithParam<SeveralBuilds> {};

std::string with_release(std::string text) {
  for (std::size_t at = text.find("{r}"); at != std::string::npos; at = text.find("{r}", at))
    text.replace(at, 3, PROG_LIBC_RELEASE);
  return text;
}

// What the report says of each build: its suites' names, and the counts at the top.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The checker's words for a row: each build named by --prog, the filter, the report and the
// known failures' file (written into `scratch`).
std::vector<std::string> builds_arguments(const SeveralBuilds& row, const Scratch& scratch) {
  std::vector<std::string> arguments;
  for (const auto& prog : row.progs) {
    arguments.emplace_back("--prog");
    arguments.push_back(prog == "{other}" ? std::string(OTHER_PROGRAM) : std::string(PROG_DEFAULT));
  }
  arguments.push_back(std::string("--gtest_filter=") + row.filter);
  arguments.push_back("--gtest_output=xml:" + scratch.path() + "/report.xml");
  if (row.expect != nullptr) {
    arguments.emplace_back("--expect");
    arguments.push_back(scratch.file("expected", with_release(row.expect), 0644));
  }
  return arguments;
}

// The first of the row's lines that does not begin a line of the output after the one before it.
std::optional<std::string> line_missing(const SeveralBuilds& row, const Finished& finished, const Scratch& scratch) {
  std::size_t after = 0;
  for (const char* each : row.lines) {
    std::string line = with_release(each);
    for (std::size_t dir = line.find("{dir}"); dir != std::string::npos; dir = line.find("{dir}", dir))
      line.replace(dir, 5, scratch.path());
    const std::size_t found = ("\n" + finished.out).find("\n" + line, after);
    if (found == std::string::npos) return line;
    after = found + 1;
  }
  return std::nullopt;
}

// The builds' labels that name the report's suites ("glibc-2.36-1").
std::set<std::string> builds_named(const std::string& report) {
  const std::regex suite(R"(<testsuite name="(glibc-[0-9.]+-[0-9]+)/)");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), suite); it != std::sregex_iterator(); ++it)
    named.insert((*it)[1]);
  return named;
}

TEST_P(Builds, EachNamedTheWorstStatusOneReport) {
  const Scratch scratch;
  Checker checker(builds_arguments(GetParam(), scratch), {});
  const Finished finished = checker.finish();
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == GetParam().status)
      << "expected exit " << GetParam().status << "\n"
      << finished.shown();
  const auto missing = line_missing(GetParam(), finished, scratch);
  EXPECT_FALSE(missing) << "no line \"" << missing.value_or("") << "\" after the lines before it\n" << finished.shown();
  EXPECT_TRUE(finished.err.empty()) << finished.shown();
  // One report for all builds, each suite named after its build, the counts those of the builds.
  const std::string report = read_file(scratch.path() + "/report.xml");
  const std::size_t builds = GetParam().progs.size();
  EXPECT_EQ(builds_named(report).size(), GetParam().status == 3 || builds == 1 ? 0 : builds) << report;
  EXPECT_NE(report.find("\n<testsuites " + std::string(GetParam().report_counts) + " "), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - std::min<std::size_t>(report.size(), 14)), "</testsuites>\n") << report;
}

INSTANTIATE_TEST_SUITE_P(
    Command, Builds,
    ::testing::Values(
        SeveralBuilds{{"OneHoldsOneBroken"},
                      {"prog", "{other}"},
                      "Executable.FunctionsAreRoutinesOfTheirOwn",
                      nullptr,
                      1,
                      {"prog-conformance 1.0.0: judging 2 builds one after another, each case named after its build:",
                       "[       OK ] glibc-{r}-1/Executable.FunctionsAreRoutinesOfTheirOwn",
                       "prog-conformance: glibc-{r}-1: the contract holds under no launcher: 1 cases judged, 0 skipped",
                       "[  FAILED  ] glibc-{r}-2/Executable.FunctionsAreRoutinesOfTheirOwn",
                       "prog-conformance: glibc-{r}-2: the contract is BROKEN under no launcher: 1 cases judged, 1 "
                       "failed, 0 skipped",
                       "prog-conformance: of 2 builds under no launcher, the contract holds for glibc-{r}-1; it is "
                       "BROKEN for glibc-{r}-2"},
                      R"(tests="2" failures="1")"},
        SeveralBuilds{{"BrokenFirstStillWorst"},
                      {"{other}", "prog", "prog"},
                      "Executable.FunctionsAreRoutinesOfTheirOwn",
                      nullptr,
                      1,
                      {"prog-conformance: of 3 builds under no launcher, the contract holds for glibc-{r}-2 and "
                       "glibc-{r}-3; it is BROKEN for glibc-{r}-1"},
                      R"(tests="3" failures="1")"},
        SeveralBuilds{{"AllHold"},
                      {"prog", "prog"},
                      "Executable.StackNotExecutable",
                      nullptr,
                      0,
                      {"prog-conformance: of 2 builds under no launcher, the contract holds for glibc-{r}-1 and "
                       "glibc-{r}-2"},
                      R"(tests="2" failures="0")"},
        SeveralBuilds{{"NothingJudged"},
                      {"prog", "{other}"},
                      "NoSuchCase",
                      nullptr,
                      3,
                      {"prog-conformance: glibc-{r}-2: nothing was judged under no launcher: 0 cases judged, 0 skipped",
                       "prog-conformance: of 2 builds under no launcher, nothing was judged for glibc-{r}-1 and "
                       "glibc-{r}-2"},
                      R"(tests="0" failures="0")"},
        SeveralBuilds{{"ExpectedFailurePassesTheRun"},
                      {"{other}"},
                      "Executable.FunctionsAreRoutinesOfTheirOwn:Executable.StackNotExecutable",
                      "# the other program\nExecutable.FunctionsAreRoutinesOfTheirOwn  https://bugs.example/1\n",
                      0,
                      {"expected to fail: https://bugs.example/1",
                       "[  XFAIL   ] Executable.FunctionsAreRoutinesOfTheirOwn", "[  XFAIL   ] 1 test, listed below:",
                       "prog-conformance: the contract holds but for its known failures under no launcher: 2 cases "
                       "judged, 1 failed as expected, 0 skipped"},
                      R"(tests="2" failures="0" disabled="0" skipped="1")"},
        SeveralBuilds{{"UnexpectedPassFailsTheRun"},
                      {"prog"},
                      "Executable.FunctionsAreRoutinesOfTheirOwn:Executable.StackNotExecutable",
                      "Executable.Functions* https://bugs.example/1\n",
                      1,
                      {"passed though expected to fail: remove it from {dir}/expected (expected to fail: "
                       "https://bugs.example/1)",
                       "[  FAILED  ] Executable.FunctionsAreRoutinesOfTheirOwn",
                       "prog-conformance: the contract is BROKEN under no launcher: 2 cases judged, 1 failed (1 passed "
                       "though expected to fail), 0 skipped"},
                      R"(tests="2" failures="1" disabled="0" skipped="0")"},
        // A case that fails in some runs only: its failure is expected, and its pass is no news.
        SeveralBuilds{{"SometimesFailingPasses"},
                      {"prog"},
                      "Executable.FunctionsAreRoutinesOfTheirOwn:Executable.StackNotExecutable",
                      "sometimes Executable.Functions* a race of the runner's\n",
                      0,
                      {"[       OK ] Executable.FunctionsAreRoutinesOfTheirOwn",
                       "prog-conformance: the contract holds under no launcher: 2 cases judged, 0 skipped"},
                      R"(tests="2" failures="0" disabled="0" skipped="0")"},
        SeveralBuilds{
            {"SometimesFailingFails"},
            {"{other}"},
            "Executable.FunctionsAreRoutinesOfTheirOwn:Executable.StackNotExecutable",
            "sometimes Executable.FunctionsAreRoutinesOfTheirOwn  a race of the runner's\n",
            0,
            {"expected to fail: a race of the runner's", "[  XFAIL   ] Executable.FunctionsAreRoutinesOfTheirOwn",
             "prog-conformance: the contract holds but for its known failures under no launcher: 2 cases "
             "judged, 1 failed as expected, 0 skipped"},
            R"(tests="2" failures="0" disabled="0" skipped="1")"},
        // A pattern with a build's label expects the failure of that build alone.
        SeveralBuilds{{"ExpectedOfOneBuild"},
                      {"prog", "{other}"},
                      "Executable.FunctionsAreRoutinesOfTheirOwn",
                      "glibc-{r}-2/Executable.FunctionsAreRoutinesOfTheirOwn not the program\n",
                      0,
                      {"[       OK ] glibc-{r}-1/Executable.FunctionsAreRoutinesOfTheirOwn",
                       "[  XFAIL   ] glibc-{r}-2/Executable.FunctionsAreRoutinesOfTheirOwn",
                       "prog-conformance: of 2 builds under no launcher, the contract holds for glibc-{r}-1 and "
                       "glibc-{r}-2"},
                      R"(tests="2" failures="0" disabled="0" skipped="1")"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Files that are not the program: judged, found broken, and told in sentences.

// The program as a build gone wrong leaves it: made from the program this tree built.
using Breakage = std::string (*)(const std::string& program);

struct NotTheProgram : Row {
  // "{dir}/script" is a shell script the test writes, "{dir}/broken" the program after `breakage`.
  const char* program = nullptr;
  std::vector<const char*> sentences;
  const char* filter = "Executable.*:EnteredDirectly.*:Sinks/Traced.*:OnTerminalAnyName.*";
  Breakage breakage = nullptr;
};

template <std::size_t kSize>
std::string cut(const std::string& program) {
  return program.substr(0, kSize);
}
std::string cut_in_half(const std::string& program) { return program.substr(0, program.size() / 2); }
std::string cut_last_byte(const std::string& program) { return program.substr(0, program.size() - 1); }

Elf64_Ehdr header_of(const std::string& program) {
  Elf64_Ehdr header{};
  std::memcpy(&header, program.data(), sizeof header);
  return header;
}

// One field of the ELF header set to `value` (the tests run on x86-64, which is little-endian,
// like the file).
template <std::size_t kOffset, typename Field, Field kValue>
std::string header_field(const std::string& program) {
  std::string broken = program;
  const Field value = kValue;
  std::memcpy(broken.data() + kOffset, &value, sizeof value);
  return broken;
}

// The symbol table's section header, the one field at `kOffset` in it set to `kValue`.
template <std::size_t kOffset, std::uint64_t kValue>
std::string symbol_table_field(const std::string& program) {
  const Elf64_Ehdr header = header_of(program);
  for (std::size_t index = 0; index < header.e_shnum; ++index) {
    const std::size_t entry = header.e_shoff + (index * sizeof(Elf64_Shdr));
    Elf64_Shdr section{};
    std::memcpy(&section, program.data() + entry, sizeof section);
    if (section.sh_type != SHT_SYMTAB) continue;
    std::string broken = program;
    const std::uint64_t value = kValue;
    std::memcpy(broken.data() + entry + kOffset, &value, sizeof value);
    return broken;
  }
  throw std::runtime_error("the program has no symbol table to break");
}

std::string program_bytes() {
  std::ifstream program(PROG_DEFAULT, std::ios::binary);
  return {std::istreambuf_iterator<char>(program), {}};
}

// What in the output is not a plain sentence, or nothing: the checker's own workings showing
// through as the reason, or a word said twice (a list of calls may name one twice; a sentence may not).
std::string unplain(const std::string& out) {
  if (out.find("C++ exception") != std::string::npos || out.find("the checker failed inside") != std::string::npos)
    return "an exception's description, shown as the reason";
  // The calls' names are a list, not prose: each line is cut where they begin. By hand, since a
  // regular expression recurses once a character and a long line would exhaust the stack.
  std::string prose;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) prose += line.substr(0, line.find("Its calls, in order: ")) + "\n";
  std::smatch doubled;
  if (std::regex_search(prose, doubled, std::regex(R"(\b([A-Za-z]+), \1\b)")))
    return "a word said twice: \"" + doubled.str() + "\"";
  return "";
}

class Judged : public ::testing::TestWithParam<NotTheProgram> {};

TEST_P(Judged, BrokenInPlainSentences) {
  const Scratch scratch;
  scratch.file("script", "#!/bin/sh\necho hi\n", 0755);
  if (GetParam().breakage != nullptr) scratch.file("broken", GetParam().breakage(program_bytes()), 0755);
  Checker checker(
      {"--prog", in_dir(GetParam().program, scratch.path()), std::string("--gtest_filter=") + GetParam().filter}, {});
  const Finished finished = checker.finish();
  ASSERT_TRUE(WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 1) << "expected exit 1\n"
                                                                                         << finished.shown();
  EXPECT_NE(finished.out.find("\nprog-conformance: the contract is BROKEN under no launcher: "), std::string::npos)
      << finished.shown();
  for (const char* sentence : GetParam().sentences)
    EXPECT_NE(finished.out.find(sentence), std::string::npos) << "no \"" << sentence << "\"\n" << finished.shown();
  EXPECT_EQ(unplain(finished.out), "") << finished.shown();
  EXPECT_TRUE(finished.err.empty()) << finished.shown();
}

INSTANTIATE_TEST_SUITE_P(
    Command, Judged,
    ::testing::Values(
        NotTheProgram{{"Script"},
                      "{dir}/script",
                      {"/script is a script for /bin/sh, not an executable\n",
                       "the file judged is not a program the kernel executes itself\n",
                       "C library: unknown: the kernel did not execute "}},
        NotTheProgram{
            {"DynamicallyLinked"},
            "/bin/true",
            {"the executable is position-independent (ELF type ET_DYN), not position-dependent (ET_EXEC)\n",
             "the executable is dynamically linked: it asks for the dynamic loader /lib64/ld-linux-x86-64.so.2\n",
             "the executable has no global symbol success_exit: its symbols were stripped, or it is not this "
             "program\n",
             "skipped (5 the C library release is unknown)"}},
        // Files the kernel refuses: each case says so in a sentence, and none aborts the checker.
        NotTheProgram{{"CutInsideProgramHeaders"},
                      "{dir}/broken",
                      {"the kernel refused to execute the program ",
                       "/broken: Exec format error (its program headers end past the file's end)\n",
                       "the executable cannot be read as an ELF file: the program-header table claims ",
                       " bytes at offset 64, past the end of the 100-byte file\n"},
                      "Executable.*:OnTerminalAnyName.*:Sinks/OffTerminal.*",
                      cut<100>},
        NotTheProgram{{"CutInsideElfHeader"},
                      "{dir}/broken",
                      {"/broken: Exec format error (it ends after 40 bytes, inside its 64-byte ELF header)\n",
                       "/broken ends after 40 bytes, inside its 64-byte ELF header\n"},
                      "Executable.*:OnTerminalAnyName.*:Sinks/OffTerminal.*",
                      cut<40>},
        NotTheProgram{{"Empty"},
                      "{dir}/broken",
                      {"/broken: Exec format error (it is empty)\n", "/broken is empty\n"},
                      "Executable.*:OnTerminalAnyName.*:Sinks/OffTerminal.*",
                      cut<0>},
        NotTheProgram{{"ForeignMachine"},
                      "{dir}/broken",
                      {"/broken: Exec format error (it is for ELF machine 183, not x86-64)\n",
                       "the executable is for ELF machine 183, not x86-64 (62)\n"},
                      "Executable.*:OnTerminalAnyName.*:Sinks/OffTerminal.*",
                      header_field<offsetof(Elf64_Ehdr, e_machine), Elf64_Half, EM_AARCH64>},
        NotTheProgram{{"ProgramHeaderEntriesOfAnotherSize"},
                      "{dir}/broken",
                      {"/broken: Exec format error (its program-header entries are 32 bytes, not 56)\n",
                       "the executable cannot be read as an ELF file: its program-header entries are 32 bytes "
                       "(e_phentsize), not 56\n"},
                      "Executable.*:OnTerminalAnyName.*",
                      header_field<offsetof(Elf64_Ehdr, e_phentsize), Elf64_Half, 32>},
        // Executed, but killed by the kernel while it loads what the file no longer holds: every
        // case of the whole suite says so, and no case ends by an exception.
        NotTheProgram{{"CutInsideItsSegments"},
                      "{dir}/broken",
                      {"/broken and killed it before its first instruction (a PT_LOAD segment claims ",
                       "the executable cannot be read as an ELF file: a PT_LOAD segment claims "},
                      "*",
                      cut_in_half},
        // Runs, but its section headers are cut or claim what the file does not hold.
        NotTheProgram{{"CutBeforeItsLastByte"},
                      "{dir}/broken",
                      {"the executable cannot be read as an ELF file: the section-header table claims ",
                       "the program cannot be entered at success_exit: the section-header table claims "},
                      "Executable.*:EnteredDirectly.*",
                      cut_last_byte},
        NotTheProgram{
            {"SymbolTableClaims16GiB"},
            "{dir}/broken",
            {"the executable cannot be read as an ELF file: the symbol table claims 16 GiB at offset ",
             "the write's bytes cannot be told to be success_message: the symbol table claims 16 GiB at offset "},
            "*",
            symbol_table_field<offsetof(Elf64_Shdr, sh_size), std::uint64_t{16} << 30U>},
        NotTheProgram{{"SymbolTableClaimsAQuarterOfTheAddressSpace"},
                      "{dir}/broken",
                      {"the executable cannot be read as an ELF file: the symbol table claims 4 EiB at offset "},
                      "Executable.*:EnteredDirectly.*",
                      symbol_table_field<offsetof(Elf64_Shdr, sh_size), std::uint64_t{1} << 62U>},
        NotTheProgram{{"SymbolTableAtTheEndOfTheAddressSpace"},
                      "{dir}/broken",
                      {"the executable cannot be read as an ELF file: the symbol table claims "},
                      "Executable.*:EnteredDirectly.*",
                      symbol_table_field<offsetof(Elf64_Shdr, sh_offset), ~std::uint64_t{0} - 7>},
        NotTheProgram{{"SectionHeaderEntriesOfOneByte"},
                      "{dir}/broken",
                      {"the executable cannot be read as an ELF file: its section-header entries are 1 byte "
                       "(e_shentsize), not 64\n"},
                      "*",
                      header_field<offsetof(Elf64_Ehdr, e_shentsize), Elf64_Half, 1>},
        NotTheProgram{{"SectionNamesInNoSection"},
                      "{dir}/broken",
                      {"the executable cannot be read as an ELF file: its section names are in section 60000 "
                       "(e_shstrndx), but it has "},
                      "Executable.*",
                      header_field<offsetof(Elf64_Ehdr, e_shstrndx), Elf64_Half, 60000>},
        // The kernel runs these, but they are no well-formed x86-64 executable: tools read them
        // otherwise.
        NotTheProgram{{"BigEndianData"},
                      "{dir}/broken",
                      {"the ELF header's EI_DATA is 2, not 1 (little-endian, as x86-64 is)\n"},
                      "Executable.*",
                      header_field<EI_DATA, unsigned char, ELFDATA2MSB>},
        NotTheProgram{{"IdentVersionZero"},
                      "{dir}/broken",
                      {"the ELF header's EI_VERSION is 0, not 1 (the one ELF version)\n"},
                      "Executable.*",
                      header_field<EI_VERSION, unsigned char, EV_NONE>},
        NotTheProgram{{"VersionZero"},
                      "{dir}/broken",
                      {"the ELF header's e_version is 0, not 1 (the one ELF version)\n"},
                      "Executable.*",
                      header_field<offsetof(Elf64_Ehdr, e_version), Elf64_Word, EV_NONE>},
        NotTheProgram{{"ElfHeaderSizeZero"},
                      "{dir}/broken",
                      {"the ELF header's e_ehsize is 0, not 64 (the size of an ELF64 header)\n"},
                      "Executable.*",
                      header_field<offsetof(Elf64_Ehdr, e_ehsize), Elf64_Half, 0>},
        NotTheProgram{{"AnotherStaticProgram"},
                      OTHER_PROGRAM,
                      {"the executable has no global symbol success_message: its symbols were stripped, or it is not "
                       "this program\n",
                       "standard output: expected "}}),
    ByLabel());

// Without its symbols the program's own copy of the C library cannot be told; its release is then
// told from its start-up system calls only when no other release the checker has met starts up
// alike, and otherwise not claimed.
TEST(Command, ReleaseOfAStrippedProgramIsClaimedOnlyWhenItsStartUpSinglesItOut) {
  const std::map<std::string, std::string> expected = {
      {"2.36", "  C library: glibc 2.36, told from its start-up system calls (readlink, newfstatat)\n"},
      {"2.41",
       "  C library: unknown: its C library is no build the checker has met, and its start-up system calls "
       "(readlinkat, fstat) are those of glibc 2.41 and 2.43 alike\n"},
  };
  const auto line = expected.find(PROG_LIBC_RELEASE);
  if (line == expected.end()) GTEST_SKIP() << "no expectation here for a build of glibc " << PROG_LIBC_RELEASE;
  const Scratch scratch;
  const std::string stripped = scratch.path() + "/prog";
  const char* const strip[] = {"strip", "-o", stripped.c_str(), PROG_DEFAULT, nullptr};
  pid_t stripping = 0;
  int status = -1;
  ASSERT_EQ(posix_spawnp(&stripping, strip[0], nullptr, nullptr, const_cast<char* const*>(strip), environ), 0)
      << "strip cannot be started (Debian: binutils)";
  ASSERT_EQ(waitpid(stripping, &status, 0), stripping);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "strip -o " << stripped << " failed";
  Checker checker({"--prog", stripped, "--gtest_filter=Executable.StackNotExecutable"}, {});
  const Finished finished = checker.finish();
  EXPECT_NE(finished.out.find(line->second), std::string::npos) << finished.shown();
}

// ---------------------------------------------------------------------------------------------
// An interrupted run, under a launcher whose helpers outlive it unless they are killed: one that
// ignores hangups and one in a session of its own.

struct Interruption : Row {
  int signal;
  const char* jobs;  // one process alone, or helpers that judge the cases ahead of it
};

// A zombie, or one already reaped whose entry is still being taken away ('X': an orphan of the
// checker's that the PID namespace's first process reaps just then), runs no more.
bool running(pid_t pid) {
  const auto status = launch_parts::process_status(pid);
  return status && status->state != 'Z' && status->state != 'X';
}

// The helpers' process ids, once the launcher has written both, or fewer if it never does.
std::vector<pid_t> helpers_started(const Checker& checker, const std::string& pids) {
  std::vector<pid_t> helpers;
  for (const auto give_up = Clock::now() + kCommandDeadline; helpers.size() < 2 && Clock::now() < give_up;) {
    if (!running(checker.pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    helpers.clear();
    std::ifstream listed(pids);
    for (pid_t pid = 0; listed >> pid;) helpers.push_back(pid);
  }
  return helpers;
}

// Those of the helpers still running, described.
std::string survivors(const std::vector<pid_t>& helpers) {
  std::string found;
  for (const pid_t helper : helpers)
    if (running(helper)) found += (found.empty() ? "" : ", ") + launch_parts::describe_process(helper);
  return found;
}

class Interrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, LeavesNothingOfTheLaunchAndEndsByTheSignal) {
  const Scratch scratch;
  const std::string pids = scratch.path() + "/helpers";
  const std::string report = scratch.path() + "/report.xml";
  // The launcher never starts the program, so the interruption always finds it waiting. A job's
  // launch is not traced, so nothing but the checker's own ending kills the helpers: no tracer's
  // end takes them along.
  Checker checker(
      {"--jobs", GetParam().jobs, "--deadline", "600", "--gtest_filter=*/BackgroundJobStoppedThenResumed",
       "--gtest_output=xml:" + report, "--", "sh", "-c",
       "trap '' HUP; sleep 600 & echo $! >> '" + pids + "'; setsid sleep 600 & echo $! >> '" + pids + "'; wait",
       "{name}"},
      {});
  const std::vector<pid_t> helpers = helpers_started(checker, pids);
  ASSERT_EQ(helpers.size(), 2U) << "the launcher's helpers never started\n" << checker.finish().shown();
  ASSERT_TRUE(std::all_of(helpers.begin(), helpers.end(), running)) << "a helper ended before the interruption";

  ASSERT_EQ(kill(checker.pid(), GetParam().signal), 0);
  const Finished finished = checker.finish();
  EXPECT_TRUE(WIFSIGNALED(finished.wait_status) && WTERMSIG(finished.wait_status) == GetParam().signal)
      << "expected the end by signal " << strsignal(GetParam().signal) << "\n"
      << finished.shown();
  EXPECT_EQ(survivors(helpers), "") << "the launch's helpers outlived the checker\n" << finished.shown();
  EXPECT_FALSE(std::filesystem::exists(report)) << "a report was written for an interrupted run";
  EXPECT_EQ(finished.out.find("the contract "), std::string::npos) << "a verdict\n" << finished.shown();
  EXPECT_EQ(first_line(finished.err), std::string("prog-conformance: interrupted by SIG") +
                                          sigabbrev_np(GetParam().signal) +
                                          ": the launch's processes were ended, and no verdict was reached")
      << finished.shown();
}

INSTANTIATE_TEST_SUITE_P(Command, Interrupted,
                         ::testing::Values(Interruption{{"Int"}, SIGINT, "2"}, Interruption{{"Term"}, SIGTERM, "2"},
                                           Interruption{{"Hup"}, SIGHUP, "2"},
                                           Interruption{{"IntOneJob"}, SIGINT, "1"}),
                         ByLabel());

// ---------------------------------------------------------------------------------------------
// Cases judged on several processors: they do run at once, and the reports are those of one.

// Two cases whose launches each wait until another launch has started: one processor would wait
// until the first one's deadline.
TEST(Jobs, RunCasesAtOnce) {
  const Scratch scratch;
  const std::string met = scratch.path() + "/met";
  std::filesystem::create_directory(met);
  const std::string meet =
      "touch '" + met + "'/$$; until [ $(ls '" + met + "' | wc -l) -ge 2 ]; do sleep 0.01; done; exec -a \"$0\" \"$1\"";
  const std::string two_cases =
      "--gtest_filter=Sinks/OffTerminal.GreetingLostStatusOne/Pipe:Sinks/OffTerminal.GreetingLostStatusOne/NullDevice";
  Checker checker({"--jobs", "2", "--deadline", "30", two_cases, "--", "bash", "-c", meet, "{name}"}, {});
  const Finished finished = checker.finish();
  EXPECT_EQ(finished.ending(), "exit 0") << finished.shown();
  EXPECT_NE(finished.out.find(": 2 cases judged, 0 skipped"), std::string::npos) << finished.shown();
}

struct ManyJobs : Row {
  std::vector<std::string> arguments;  // "<shim>" in a word is the shim launcher's path
  int status = 0;
};

// Two runs of the same judgement differ in their measurements alone: the report without its
// times, the header's line of jobs, and where each case ran and how long its launches took.
std::string without_times(const std::string& text) {
  static const std::regex kTimes(R"( \([0-9]+ ms( total)?\)| time="[^"]*"| timestamp="[^"]*"|\n  jobs: [^\n]*)"
                                 R"re(|\n *<property name="(launch_microseconds|judged_by)" value="[^"]*"/>)re");
  return std::regex_replace(text, kTimes, "");
}

class Jobs : public ::testing::TestWithParam<ManyJobs> {};

// The checker's words for a row, with so many jobs and its JUnit report in `folder`.
std::vector<std::string> jobs_arguments(const ManyJobs& row, const std::string& jobs, const std::string& folder) {
  std::vector<std::string> arguments = {"--jobs", jobs, "--gtest_output=xml:" + folder + "/" + jobs + ".xml"};
  for (std::string word : row.arguments) {
    const std::string shim = "<shim>";
    if (const std::size_t found = word.find(shim); found != std::string::npos)
      word.replace(found, shim.size(), PROG_SHIM_DEFAULT);
    arguments.push_back(word);
  }
  return arguments;
}

// The JUnit reports of one job and of several are the same but for their measurements; each case
// says who judged it: the helpers where there were some.
void expect_reports_alike(const std::string& one_report, const std::string& three_report) {
  EXPECT_FALSE(one_report.empty());
  EXPECT_EQ(without_times(three_report), without_times(one_report));
  const auto judged_by_a_helper = [](const std::string& report) {
    return report.find("<property name=\"judged_by\" value=\"helper ") != std::string::npos;
  };
  EXPECT_FALSE(judged_by_a_helper(one_report));
  EXPECT_TRUE(judged_by_a_helper(three_report));
}

TEST_P(Jobs, GiveTheReportsOfOneProcessor) {
  const Scratch scratch;
  std::map<std::string, Finished> runs;
  for (const std::string jobs : {"1", "3"}) {
    Checker checker(jobs_arguments(GetParam(), jobs, scratch.path()), {});
    runs[jobs] = checker.finish();
  }
  ASSERT_EQ(runs["1"].ending(), "exit " + std::to_string(GetParam().status)) << runs["1"].shown();
  EXPECT_EQ(runs["3"].ending(), runs["1"].ending()) << runs["3"].shown();
  EXPECT_EQ(without_times(runs["3"].out), without_times(runs["1"].out));
  EXPECT_EQ(runs["3"].err, runs["1"].err);
  expect_reports_alike(read_file(scratch.path() + "/1.xml"), read_file(scratch.path() + "/3.xml"));
}

// The whole plain judgement; a launcher that breaks the contract, so that failures, causes and
// the ways to reproduce them are compared too; an emulator, whose cases are followed and skipped.
INSTANTIATE_TEST_SUITE_P(
    Command, Jobs,
    ::testing::Values(ManyJobs{{"NoLauncher"}, {}, 0},
                      ManyJobs{{"CookedTerminal"},
                               {"--launcher", "<shim> cooked-terminal {name}", "--gtest_filter=Names*:Sinks*:Faults*"},
                               1},
                      ManyJobs{{"UnderQemu"},
                               {"--launcher", "qemu-x86_64 -0 {name}",
                                "--gtest_filter=Names*:Sinks*:StringRoutines/*AtVectorEdges:Faults*"},
                               0}),
    ByLabel());

// A helper keeps to one processor, but the program it launches may run on every processor the
// checker was given, as with one job.
TEST(Command, HelpersLaunchOnEveryProcessorGiven) {
  cpu_set_t given;
  CPU_ZERO(&given);
  ASSERT_EQ(sched_getaffinity(0, sizeof given, &given), 0) << std::strerror(errno);
  if (CPU_COUNT(&given) < 2) GTEST_SKIP() << "this machine gives the tests one processor: no helper narrows anything";
  Checker checker({"--prog", PROCESSORS_REPORT, "--jobs", "2", "--gtest_filter=OnTerminalAnyName.*"}, {});
  const Finished finished = checker.finish();
  // The report is not the program's, so the case fails, showing what it wrote.
  EXPECT_NE(finished.out.find("processors " + std::to_string(CPU_COUNT(&given))), std::string::npos)
      << finished.shown();
}

// Helpers take every case, whether it is of many launches, which they judge first, or of one, which
// they judge after those: none is left to the command, however few the cases.
struct OneCaseJobs : Row {
  const char* filter = nullptr;
};

class JobsOfOneCase : public ::testing::TestWithParam<OneCaseJobs> {};

TEST_P(JobsOfOneCase, AreJudgedByAHelper) {
  const Scratch scratch;
  Checker checker({"--jobs", "2", std::string("--gtest_filter=") + GetParam().filter,
                   "--gtest_output=xml:" + scratch.path() + "/report.xml"},
                  {});
  const Finished finished = checker.finish();
  ASSERT_EQ(finished.ending(), "exit 0") << finished.shown();
  EXPECT_NE(read_file(scratch.path() + "/report.xml").find("<property name=\"judged_by\" value=\"helper "),
            std::string::npos)
      << read_file(scratch.path() + "/report.xml");
}

INSTANTIATE_TEST_SUITE_P(
    Command, JobsOfOneCase,
    ::testing::Values(OneCaseJobs{{"OneLaunch"}, "OnTerminalAnyName.OneGreetingLineThenMessage"},
                      OneCaseJobs{{"ManyLaunches"}, "StringRoutines/GreetingUnderMask.WholeAtEveryEndOfTheName/Sse2"}),
    ByLabel());

}  // namespace
