/*
 * Reads the expectations file named in the environment, optionally checks its patterns against the
 * registered cases, and puts it in force. An unset variable is no problem and changes nothing. The
 * call must come after InitGoogleTest and before the cases run.
 */
#include "known_failures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "expectations.h"

std::optional<std::string> take_known_failures(const std::vector<std::string>& build_labels, bool check_stale) {
  const char* path = getenv("PROG_EXPECT");
  if (path == nullptr) return std::nullopt;
  if (*path == '\0') return "--expect names no file: the path is empty";
  std::vector<expectations::Expectation> expected;
  try {
    expected = expectations::read_file(path);
  } catch (const std::invalid_argument& problem) {
    return problem.what();
  }
  if (check_stale) {
    std::vector<std::string> names;
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int suite = 0; suite < unit.total_test_suite_count(); ++suite)
      for (int test = 0; test < unit.GetTestSuite(suite)->total_test_count(); ++test) {
        const ::testing::TestInfo& info = *unit.GetTestSuite(suite)->GetTestInfo(test);
        // Builds the name as a pattern may give it: suite, dot, case. Each label then adds a form
        // such as "glibc-2.41/Suite.Case", so two labels make three names for every case.
        const std::string bare = std::string(info.test_suite_name()) + "." + info.name();
        names.push_back(bare);
        std::transform(build_labels.begin(), build_labels.end(), std::back_inserter(names),
                       [&bare](const std::string& label) { return std::string(label).append("/").append(bare); });
      }
    if (const auto problem = expectations::stale(expected, names))
      return "the expectations file " + std::string(path) + ", " + *problem;
  }
  // Reached only when every check has passed, so a refused file is never partly in force.
  expectations::expect(std::move(expected), path);
  return std::nullopt;
}
