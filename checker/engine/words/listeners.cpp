/*
 * Turns GoogleTest's events into console lines and a JUnit report, both worded as sentences about
 * the runner. SentencePrinter prints while the cases run, and XmlReport builds its document once
 * the program's tests have ended. Both ask ending for a case's outcome and sentences_of for a
 * part's text, so the two views agree. The build prefix, the reproduction command and the report's
 * problem are process-wide: the first two are to be set before the run, the last is read after it.
 */
#include "listeners.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "expectations.h"
#include "machine.h"
#include "whole_file.h"

namespace listeners {

namespace {

// The two pieces of GoogleTest's message that surround an exception's own text. sentences_of cuts
// them away, and a message that does not begin with the first is treated as ordinary text.
constexpr std::string_view kThrown = "C++ exception with description \"";
constexpr std::string_view kThrownEnd = "\" thrown in ";

// Plural for every count but one: "0 tests", "1 test", "2 tests". It adds a plain s, so the noun
// must be one that forms its plural that way.
std::string counted(int count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Either empty or a build's name with its slash, so it can be put before a suite's name without a
// further check.
std::string& build_prefix() {
  static std::string prefix;
  return prefix;
}

std::string suite_name(const char* name) { return build_prefix() + name; }

std::string& reproduction_command() {
  static std::string command;
  return command;
}

// The failure's sentences, and last how to run its case again alone with the checker.
std::string with_reproduction(const std::string& sentences, const ::testing::TestInfo& info) {
  // With no command set the sentences stay as they are. The filter is given the suite's name
  // without the build prefix, because GoogleTest knows the case by that name and would match
  // nothing with the prefix.
  if (reproduction_command().empty()) return sentences;
  return sentences + "\nreproduce with the checker: " + reproduction_command() +
         " --gtest_filter=" + info.test_suite_name() + "." + info.name();
}

std::string full_name(const ::testing::TestInfo& info) {
  return suite_name(info.test_suite_name()) + "." + info.name();
}

// Looks the case up under both its names, with the build prefix and without, as ending does, so
// the reason shown belongs to the same line that decided the ending.
std::string expected_reason(const ::testing::TestInfo& info) {
  return expectations::reason_for(full_name(info), std::string(info.test_suite_name()) + "." + info.name())
      .value_or("");
}

// A part's sentences that say this machine could not host the case.
bool is_not_hosted(const std::string& sentences) {
  return sentences.compare(0, machine::kNotHostedStart.size(), machine::kNotHostedStart) == 0;
}

// The one rule for what counts as a failure, shared by the console summary and the report's
// totals. Expected failures, cases not hosted and checker errors are left out.
bool fails_the_run(expectations::Ending how) {
  return how == expectations::Ending::kFailed || how == expectations::Ending::kUnexpectedPass;
}

// GoogleTest's console lines ("[ RUN      ]", "[  FAILED  ]", the summary at the end) with each
// failure and skip as its sentences, and neither a source location nor a case's C++ parameter.
class SentencePrinter : public ::testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const ::testing::UnitTest& unit, int /*iteration*/) override {
    const std::string filter = ::testing::GTEST_FLAG(filter);
    if (filter != "*") (void)std::printf("Note: Google Test filter = %s\n", filter.c_str());
    (void)std::printf("[==========] Running %s from %s.\n", counted(unit.test_to_run_count(), "test").c_str(),
                      counted(unit.test_suite_to_run_count(), "test suite").c_str());
    (void)std::fflush(stdout);
  }
  void OnEnvironmentsSetUpStart(const ::testing::UnitTest& /*unit*/) override {
    (void)std::printf("[----------] Global test environment set-up.\n");
  }
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    (void)std::printf("[----------] %s from %s\n", counted(suite.test_to_run_count(), "test").c_str(),
                      suite_name(suite.name()).c_str());
    (void)std::fflush(stdout);
  }
  // Remembers the case for the parts reported while it runs. The flush puts the RUN line out
  // before the case's body starts, so the name is visible even if the case hangs or ends the
  // process.
  void OnTestStart(const ::testing::TestInfo& info) override {
    running_ = &info;
    (void)std::printf("[ RUN      ] %s\n", full_name(info).c_str());
    (void)std::fflush(stdout);
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.type() == ::testing::TestPartResult::kSuccess) return;
    // The case is still under way, so its ending is not settled yet. Whether the machine could not
    // host it is therefore read from this part's own words.
    std::string sentences = sentences_of(result);
    const bool not_hosted = is_not_hosted(sentences);
    // The case under way as OnTestStart told it: GoogleTest holds its own lock while it reports a
    // part's result, so asking it for the current case here would wait for ever.
    if (result.failed() && !not_hosted && running_ != nullptr) sentences = with_reproduction(sentences, *running_);
    (void)std::printf(result.type() == ::testing::TestPartResult::kSkip || not_hosted ? "skipped: %s\n" : "%s\n",
                      sentences.c_str());
    (void)std::fflush(stdout);
  }
  // By now the parts are all recorded, so the ending can be worked out. An expected failure and an
  // unexpected pass get a line with the reason before their mark, since the mark alone would not
  // explain them.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult& result = *info.result();
    const char* mark = "[       OK ]";
    switch (ending(info)) {
      case expectations::Ending::kPassed: break;
      case expectations::Ending::kSkipped:
      case expectations::Ending::kNotHosted: mark = "[  SKIPPED ]"; break;
      case expectations::Ending::kCheckerError: mark = "[  ERROR   ]"; break;
      case expectations::Ending::kFailed: mark = "[  FAILED  ]"; break;
      case expectations::Ending::kExpectedFailure:
        mark = "[  XFAIL   ]";
        (void)std::printf("expected to fail: %s\n", expected_reason(info).c_str());
        break;
      case expectations::Ending::kUnexpectedPass:
        mark = "[  FAILED  ]";
        (void)std::printf("%s (expected to fail: %s)\n", expectations::unexpected_pass_sentence().c_str(),
                          expected_reason(info).c_str());
        break;
    }
    (void)std::printf("%s %s (%lld ms)\n", mark, full_name(info).c_str(),
                      static_cast<long long>(result.elapsed_time()));
    (void)std::fflush(stdout);
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    (void)std::printf("[----------] %s from %s (%lld ms total)\n\n", counted(suite.test_to_run_count(), "test").c_str(),
                      suite_name(suite.name()).c_str(), static_cast<long long>(suite.elapsed_time()));
    (void)std::fflush(stdout);
  }
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest& /*unit*/) override {
    (void)std::printf("[----------] Global test environment tear-down\n");
  }
  void OnTestIterationEnd(const ::testing::UnitTest& unit, int /*iteration*/) override {
    (void)std::printf(
        "[==========] %s from %s ran. (%lld ms total)\n", counted(unit.test_to_run_count(), "test").c_str(),
        counted(unit.test_suite_to_run_count(), "test suite").c_str(), static_cast<long long>(unit.elapsed_time()));
    // These tests sort the endings into the groups of the summary. An unexpected pass is not
    // counted as passed: it falls under fails_the_run and is listed with the failures.
    const auto passed = [](expectations::Ending how) { return how == expectations::Ending::kPassed; };
    const auto skipped = [](expectations::Ending how) {
      return how == expectations::Ending::kSkipped || how == expectations::Ending::kNotHosted;
    };
    const auto checker_error = [](expectations::Ending how) { return how == expectations::Ending::kCheckerError; };
    const auto expected = [](expectations::Ending how) { return how == expectations::Ending::kExpectedFailure; };
    (void)std::printf("[  PASSED  ] %s.\n", counted(count(unit, passed), "test").c_str());
    list(unit, "[  SKIPPED ]", skipped);
    list(unit, "[  XFAIL   ]", expected);
    list(unit, "[  ERROR   ]", checker_error);
    list(unit, "[  FAILED  ]", fails_the_run);
    if (const int failed = count(unit, fails_the_run); failed > 0)
      (void)std::printf("\n%2d FAILED %s\n", failed, failed == 1 ? "TEST" : "TESTS");
    (void)std::fflush(stdout);
  }

 private:
  // Null until the first case starts, so a failure in the global set-up is printed with no
  // reproduction line. GoogleTest owns the object and keeps it for the whole program.
  const ::testing::TestInfo* running_ = nullptr;

  template <typename Which>
  static int count(const ::testing::UnitTest& unit, Which which) {
    int found = 0;
    for (int suite = 0; suite < unit.total_test_suite_count(); ++suite)
      for (int test = 0; test < unit.GetTestSuite(suite)->total_test_count(); ++test) {
        const ::testing::TestInfo& info = *unit.GetTestSuite(suite)->GetTestInfo(test);
        // should_run has to be asked first: a case the filter left out has an empty result, which
        // ending would take for a pass.
        if (info.should_run() && which(ending(info))) ++found;
      }
    return found;
  }
  template <typename Which>
  static void list(const ::testing::UnitTest& unit, const char* mark, Which which) {
    // Counted in a pass of its own because the heading gives the number before the names; an empty
    // group prints nothing, not even its heading.
    const int listed = count(unit, which);
    if (listed == 0) return;
    (void)std::printf("%s %s, listed below:\n", mark, counted(listed, "test").c_str());
    for (int suite = 0; suite < unit.total_test_suite_count(); ++suite)
      for (int test = 0; test < unit.GetTestSuite(suite)->total_test_count(); ++test) {
        const ::testing::TestInfo& info = *unit.GetTestSuite(suite)->GetTestInfo(test);
        if (info.should_run() && which(ending(info))) (void)std::printf("%s %s\n", mark, full_name(info).c_str());
      }
  }
};

// Milliseconds as seconds with three decimals: 1234 becomes "1.234", and 5 becomes "0.005".
std::string seconds(::testing::TimeInMillis millis) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.3f", static_cast<double>(millis) / 1000.0);
  return text;
}

// As GoogleTest writes it: local time, to the millisecond.
std::string timestamp(::testing::TimeInMillis millis) {
  // The division drops the milliseconds, which are put back below as the remainder: 1500 gives
  // second 1 and ".500".
  const std::time_t whole = static_cast<std::time_t>(millis / 1000);
  std::tm local = {};
  if (localtime_r(&whole, &local) == nullptr) return "";
  char text[40];
  // The length strftime returns is where the milliseconds are appended. The date and time take 19
  // characters for a four-digit year, which leaves ample room in the 40.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  (void)std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis % 1000));
  return text;
}

// How many bytes of well-formed UTF-8 that XML 1.0 allows begin `text` at `at`, or 0.
std::size_t xml_character_at(std::string_view text, std::size_t start) {
  // Reads through unsigned char, since a plain char may be negative and would spoil the
  // comparisons below. The index is not checked, so the caller must pass a start inside the text,
  // as each_character does.
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[start + index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
  std::size_t length = 0;
  std::uint32_t point = 0;
  // The lead byte's high bits give the length, and its remaining bits begin the code point. A
  // stray continuation byte (0x80 to 0xbf) or a lead from 0xf8 up fits none of the three forms and
  // is refused.
  if ((lead & 0xe0U) == 0xc0) {
    length = 2;
    point = lead & 0x1fU;
  } else if ((lead & 0xf0U) == 0xe0) {
    length = 3;
    point = lead & 0x0fU;
  } else if ((lead & 0xf8U) == 0xf0) {
    length = 4;
    point = lead & 0x07U;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is refused before its missing bytes are read.
  if (text.size() - start < length) return 0;
  for (std::size_t index = 1; index < length; ++index) {
    if ((byte(index) & 0xc0U) != 0x80) return 0;
    // Each continuation byte adds six bits. For the bytes c3 a9 the lead gives 0x03, and shifting
    // it by six and adding 0x29 gives 0xe9.
    point = (point << 6U) | (byte(index) & 0x3fU);
  }
  // Indexed by length: the smallest code point that needs that many bytes. It refuses overlong
  // forms, such as c0 af, which decodes to 0x2f though one byte would do. Surrogates, 0xfffe and
  // 0xffff are refused because XML 1.0 leaves them out.
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = point >= 0xd800 && point <= 0xdfff;
  const bool allowed =
      point >= kSmallest[length] && point <= 0x10ffff && !surrogate && point != 0xfffe && point != 0xffff;
  return allowed ? length : 0;
}

// `text` with each byte XML cannot carry as its \xNN escape, each character passed to `put`.
template <typename Put>
void each_character(std::string_view text, Put put) {
  // After a refused byte the scan goes on at the very next one, so a broken sequence loses nothing
  // that follows: e2 82 and then "a" comes out as \xe2, \x82 and "a".
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = xml_character_at(text, at);
    if (length == 0) {
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[at]));
      // The view is into the local buffer, so put has to copy it before it returns. The escape
      // comes as one piece that begins with a backslash.
      put(std::string_view(escape));
      ++at;
    } else {
      put(text.substr(at, length));
      at += length;
    }
  }
}

// Totals for one suite, or for the whole report. A passed case counts in tests alone; otherwise it
// counts in at most one of failures, errors and skipped.
struct Counts {
  int tests = 0;
  int failures = 0;
  int errors = 0;  // cases the checker itself could not judge
  int skipped = 0;
  ::testing::TimeInMillis time = 0;
};

Counts counts_of(const ::testing::TestSuite& suite) {
  Counts counts;
  for (int index = 0; index < suite.total_test_count(); ++index) {
    const ::testing::TestInfo& info = *suite.GetTestInfo(index);
    if (!info.should_run()) continue;
    ++counts.tests;
    const expectations::Ending how = ending(info);
    counts.failures += fails_the_run(how) ? 1 : 0;
    counts.errors += how == expectations::Ending::kCheckerError ? 1 : 0;
    // An expected failure counts as skipped, which keeps it out of the failures a reader of the
    // report acts on. It has to agree with write_case, or the totals would contradict the cases
    // listed under them.
    counts.skipped += how == expectations::Ending::kSkipped || how == expectations::Ending::kExpectedFailure ||
                              how == expectations::Ending::kNotHosted
                          ? 1
                          : 0;
  }
  counts.time = suite.elapsed_time();
  return counts;
}

// A failure the expectations name is reported as skipped, its reason first; an unexpected pass as
// a failure that says so.
void write_case(std::ostream& report, const ::testing::TestInfo& info) {
  // The outcome is decided once for the case, and each part is then written to suit it, so a
  // failed part may become a skipped element.
  const ::testing::TestResult& result = *info.result();
  const expectations::Ending how = ending(info);
  const bool reported_skipped = how == expectations::Ending::kSkipped ||
                                how == expectations::Ending::kExpectedFailure ||
                                how == expectations::Ending::kNotHosted;
  report << "    <testcase name=\"" << xml_attribute(info.name()) << "\" status=\"run\" result=\""
         << (reported_skipped ? "skipped" : "completed") << "\" time=\"" << seconds(result.elapsed_time())
         << "\" timestamp=\"" << timestamp(result.start_timestamp()) << "\" classname=\""
         << xml_attribute(suite_name(info.test_suite_name())) << "\"";
  // Collected apart from the report, because whether the testcase element closes at once or gets a
  // body depends on there being anything inside.
  std::ostringstream parts;
  if (result.test_property_count() > 0) {
    parts << "      <properties>\n";
    for (int index = 0; index < result.test_property_count(); ++index)
      parts << "        <property name=\"" << xml_attribute(result.GetTestProperty(index).key()) << "\" value=\""
            << xml_attribute(result.GetTestProperty(index).value()) << "\"/>\n";
    parts << "      </properties>\n";
  }
  // A pass has no failed part to report, so the failure element is made here from the sentence and
  // the expected reason.
  if (how == expectations::Ending::kUnexpectedPass) {
    const std::string sentence =
        expectations::unexpected_pass_sentence() + " (expected to fail: " + expected_reason(info) + ")";
    parts << "      <failure message=\"" << xml_attribute(sentence) << "\" type=\"\"><![CDATA[" << xml_cdata(sentence)
          << "]]></failure>\n";
  }
  for (int index = 0; index < result.total_part_count(); ++index) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(index);
    if (part.type() == ::testing::TestPartResult::kSuccess) continue;
    std::string sentences = sentences_of(part);
    // The case's ending can override the part's own type: a failed part of an expected failure, or
    // of a case this machine cannot host, is written as skipped.
    const bool as_skip = part.type() == ::testing::TestPartResult::kSkip ||
                         how == expectations::Ending::kExpectedFailure || how == expectations::Ending::kNotHosted;
    // Added at the end, so the summary line stays the first. A case that was not hosted gets no
    // command, as on the console.
    if (part.failed() && how != expectations::Ending::kNotHosted) sentences = with_reproduction(sentences, info);
    // Put in front so that summary_of, which takes the first line, makes the reason the element's
    // message.
    if (how == expectations::Ending::kExpectedFailure)
      sentences.insert(0, "expected to fail: " + expected_reason(info) + "\n");
    // JUnit's error: the case could not be run to a verdict, apart from the runner's failures.
    const char* element = as_skip ? "skipped" : how == expectations::Ending::kCheckerError ? "error" : "failure";
    parts << "      <" << element << " message=\"" << xml_attribute(summary_of(sentences)) << "\""
          << (as_skip ? "" : " type=\"\"") << "><![CDATA[" << xml_cdata(sentences) << "]]></" << element << ">\n";
  }
  if (parts.str().empty()) {
    report << " />\n";
  } else {
    report << ">\n" << parts.str() << "    </testcase>\n";
  }
}

// Set by XmlReport when the report cannot be put at its path, and read through report_not_written.
// It is empty before the run has ended too, so an earlier look tells nothing.
std::optional<std::string>& report_problem() {
  static std::optional<std::string> problem;
  return problem;
}

// Writes the report in one go when the test program ends, not case by case, so nothing is at the
// path from this run before then. A failure to write is kept as a sentence for the caller to
// fetch, since a listener has no way to return it.
class XmlReport : public ::testing::EmptyTestEventListener {
 public:
  explicit XmlReport(std::string path) : path_(std::move(path)) {}

  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    // The suites are written to a buffer of their own because the root element, which comes first,
    // carries totals known only after the last suite.
    std::ostringstream suites;
    Counts all;
    for (int index = 0; index < unit.total_test_suite_count(); ++index) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(index);
      const Counts counts = counts_of(suite);
      // A suite from which the filter took every case is left out of the report altogether.
      if (counts.tests == 0) continue;
      all.tests += counts.tests;
      all.failures += counts.failures;
      all.errors += counts.errors;
      all.skipped += counts.skipped;
      suites << "  <testsuite name=\"" << xml_attribute(suite_name(suite.name())) << "\" tests=\"" << counts.tests
             << "\" failures=\"" << counts.failures << "\" disabled=\"0\" skipped=\"" << counts.skipped
             << "\" errors=\"" << counts.errors << "\" time=\"" << seconds(counts.time) << "\" timestamp=\""
             << timestamp(suite.start_timestamp()) << "\">\n";
      for (int test = 0; test < suite.total_test_count(); ++test)
        if (suite.GetTestInfo(test)->should_run()) write_case(suites, *suite.GetTestInfo(test));
      suites << "  </testsuite>\n";
    }
    std::ostringstream report;
    report << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" << all.tests << "\" failures=\""
           << all.failures << "\" disabled=\"0\" skipped=\"" << all.skipped << "\" errors=\"" << all.errors
           << "\" time=\"" << seconds(unit.elapsed_time()) << "\" timestamp=\"" << timestamp(unit.start_timestamp())
           << "\" name=\"AllTests\">\n"
           << suites.str() << "</testsuites>\n";
    if (const auto problem = whole_file::put(path_, report.str())) report_problem() = not_written(path_, *problem);
  }

 private:
  std::string path_;
};

}  // namespace

// Hands over both names, so a pattern may be written for one build ("glibc-2.41/Names.*") or for
// all of them ("Names.*"). The result is worked out anew at each call, so it is final only after
// the case has ended.
expectations::Ending ending(const ::testing::TestInfo& info) {
  return expectations::ending_of(*info.result(), full_name(info),
                                 std::string(info.test_suite_name()) + "." + info.name());
}

std::string sentences_of(const ::testing::TestPartResult& result) {
  const std::string_view message = result.message() != nullptr ? result.message() : "";
  // A case that throws has met a fault of the checker, not of the runner: said so, in its words.
  if (message.substr(0, kThrown.size()) == kThrown) {
    // Searched from the back, because the exception's text may itself contain these words and
    // GoogleTest's own come after it. Where they are missing, the rest of the message is taken
    // whole.
    const std::size_t end = message.rfind(kThrownEnd);
    const std::string_view what =
        message.substr(kThrown.size(), end == std::string_view::npos ? std::string_view::npos : end - kThrown.size());
    // What this machine does not give the checker: the case is not judged, and says why.
    if (what.substr(0, machine::kNotHostedStart.size()) == machine::kNotHostedStart) return std::string(what);
    return std::string(kCheckerFailedInside) + std::string(what);
  }
  std::string text(message);
  // FAIL() and ADD_FAILURE() put their own word before the case's sentences.
  constexpr std::string_view kFailed = "Failed\n";
  // Only the word on a line of its own is removed; a sentence that merely begins with "Failed"
  // keeps it.
  if (message.substr(0, kFailed.size()) == kFailed) text.erase(0, kFailed.size());
  // A text of nothing but line ends finds no other character, so everything is erased and the
  // fallback sentence below is returned. The result is therefore never empty here.
  text.erase(0, text.find_first_not_of('\n'));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.empty() ? "the case failed without saying why" : text;
}

// Without a line end, find gives npos and the whole text is the summary.
std::string summary_of(const std::string& sentences) { return sentences.substr(0, sentences.find('\n')); }

// Release hands the default printer back to the caller, who must delete it; Append gives the new
// one to GoogleTest, which deletes it at the end.
void print_failures_as_sentences() {
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new SentencePrinter);
}

void reproduce_with(std::string command_line) { reproduction_command() = std::move(command_line); }

// "glibc-2.41" is stored as "glibc-2.41/", and an empty name removes the prefix. Expectations are
// matched against the prefixed name too, so a change during a run would alter endings as well as
// what is shown.
void name_cases_after(const std::string& build) { build_prefix() = build.empty() ? "" : build + "/"; }

// The entries of words must be real strings: the null pointer that ends argv must not be among
// them, since each is read as text.
std::optional<std::string> take_xml_report(std::vector<char*>& words, const std::string& command) {
  constexpr std::string_view kFlag = "--gtest_output=";
  const auto is_flag = [kFlag](std::string_view word) { return word.substr(0, kFlag.size()) == kFlag; };
  // The environment gives the default, and a flag on the command line overrides it. The search
  // runs from the back, so the last of several flags wins.
  std::string asked = getenv("GTEST_OUTPUT") != nullptr ? getenv("GTEST_OUTPUT") : "";
  const auto last = std::find_if(words.rbegin(), words.rend(), is_flag);
  if (last != words.rend()) asked = std::string_view(*last).substr(kFlag.size());
  // Any other format, such as json, returns before anything is changed, so the words and the
  // environment stay as they were.
  if (asked != "xml" && asked.substr(0, 4) != "xml:") return std::nullopt;
  // Removes every output flag and not just the one that won, so that an earlier one does not come
  // into force in its place.
  words.erase(std::remove_if(words.begin(), words.end(), is_flag), words.end());
  unsetenv("GTEST_OUTPUT");
  // For the command "prog-conformance", "xml:out/" gives "out/prog-conformance.xml" and
  // "xml:r.xml" gives "r.xml". Both "xml" and "xml:" leave the path empty and fall to the default
  // name. A directory is known by its final slash alone; the disk is not looked at.
  std::string path = asked.size() > 4 ? asked.substr(4) : "";
  if (path.empty()) return std::string("test_detail.xml");
  if (path.back() == '/') return path + command + ".xml";
  return path;
}

std::string not_written(const std::string& path, const std::string& why) {
  struct stat there = {};
  // A path that stat cannot read counts as regular, so that the access check below decides what to
  // say. For a device or a pipe neither ending would be true, so the sentence stops after the
  // reason. The path is examined at the time of the call, so this belongs right after the failed
  // write.
  const bool regular = stat(path.c_str(), &there) != 0 || S_ISREG(there.st_mode);
  return "the report " + path + " could not be written whole (" + why + ")" +
         (!regular                          ? ""
          : access(path.c_str(), F_OK) == 0 ? ": the report that was there is kept as it was"
                                            : ": nothing was left at its path");
}

const std::optional<std::string>& report_not_written() { return report_problem(); }

void write_xml_report_to(const std::string& path) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new XmlReport(path));
}

std::string xml_attribute(const std::string& text) {
  std::string escaped;
  // Each character is replaced on its own, so the & of a reference just written is not escaped
  // again. Line ends and tabs become references because an XML parser turns raw ones in an
  // attribute into spaces. A character of several bytes starts at 0x80 or above and passes
  // unchanged.
  each_character(text, [&escaped](std::string_view character) {
    switch (character.front()) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      case '\n': escaped += "&#x0A;"; break;
      case '\r': escaped += "&#x0D;"; break;
      case '\t': escaped += "&#x09;"; break;
      default: escaped += character;
    }
  });
  return escaped;
}

std::string xml_cdata(const std::string& text) {
  std::string safe;
  // Markup characters need no escape inside a CDATA section, so only the bytes XML cannot carry
  // are changed here.
  each_character(text, [&safe](std::string_view character) { safe += character; });
  // A section cannot hold its own end: split it there into two sections.
  for (std::size_t at = safe.find("]]>"); at != std::string::npos; at = safe.find("]]>", at + 15))
    safe.replace(at, 3, "]]]]><![CDATA[>");
  return safe;
}

}  // namespace listeners
