// The known failures of the runner judged: a file of lines that each pair a case pattern with the
// reason the case is expected to fail (a bug's link, a sentence), as conformance suites keep them
// for a product with known bugs. A failure so expected is reported as expected, with its reason,
// and does not fail the run; a case expected to fail that passes fails it, so that the fix is
// noticed and the line removed.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace expectations {

struct Expectation {
  std::string pattern;  // GoogleTest's: * for any text, ? for one character
  std::string reason;
  int line = 0;
  // A runner whose verdict on the case varies from run to run (a race of its own): a failure is
  // expected, and a pass is no news.
  bool sometimes = false;
};

// Reads the file: "PATTERN REASON..." a line, or "sometimes PATTERN REASON..." for a case that
// fails in some runs only; blank lines and lines that begin with # left out.
// Throws std::invalid_argument saying which line cannot be used, or that the file cannot be read.
std::vector<Expectation> read_file(const std::string& path);

// Whether `pattern` matches `name` as GoogleTest's filter does (* and ?).
bool matches(const std::string& pattern, const std::string& name);

// The file's first pattern that matches none of `names` (each case's full name, as every build
// names it), as "line N: the pattern P matches no case", or nothing.
std::optional<std::string> stale(const std::vector<Expectation>& expected, const std::vector<std::string>& names);

// Puts the expectations in force for this run; `path` is named in what is reported.
void expect(std::vector<Expectation> expected, std::string path);

// How a case ended, its expectation counted. kNotHosted: this machine cannot host the case (the
// checker may not trace, say), which is not judged. kCheckerError: the checker itself failed in
// the case, which is not judged either; neither is the runner's failure.
enum class Ending { kPassed, kFailed, kSkipped, kExpectedFailure, kUnexpectedPass, kNotHosted, kCheckerError };
// Whether the case was judged: passed or failed, expected to or not.
bool judged(Ending how);
// Why this machine could not host the case (its gist, as the verdict counts it), or nothing.
std::optional<std::string> not_hosted_reason(const ::testing::TestResult& result);
// `full_name` as the case is shown, with the build's label where there is one; `bare_name` without.
Ending ending_of(const ::testing::TestResult& result, const std::string& full_name, const std::string& bare_name);
// The reason the case is expected to fail, or nothing.
std::optional<std::string> reason_for(const std::string& full_name, const std::string& bare_name);
// What an unexpected pass says.
std::string unexpected_pass_sentence();

}  // namespace expectations
