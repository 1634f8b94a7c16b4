/*
 * Parses the lines that name cases expected to fail, and settles from them how a finished case
 * ended. A caller reads the list with read_file, can hold it against the known names with stale,
 * and hands it to expect, which stores it in one process-wide state. ending_of and reason_for look
 * cases up in that state, so expect has to run before them. Until then the state is empty: a
 * failure is a plain failure and no pass is unexpected.
 */
#include "expectations.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "machine.h"

namespace expectations {

namespace {

struct InForce {
  std::vector<Expectation> expected;
  std::string path;
};

// A static inside the function is built at the first call, so the state is ready whatever order
// the program's other statics are built in.
InForce& in_force() {
  static InForce state;
  return state;
}

}  // namespace

std::vector<Expectation> read_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::invalid_argument("the expectations file " + path + " cannot be read");
  std::vector<Expectation> expected;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    // Counted before blank lines and comments are left out, so that the number in a message is the
    // one an editor shows.
    ++number;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    constexpr std::string_view kSometimes = "sometimes";
    // The word counts as the marker when a blank follows it. "sometimes Names.* slow" marks the
    // pattern Names.*, while "sometimesX.* slow" is an ordinary line whose pattern is
    // "sometimesX.*".
    const bool sometimes = line.compare(start, kSometimes.size(), kSometimes) == 0 &&
                           start + kSometimes.size() < line.size() &&
                           (line[start + kSometimes.size()] == ' ' || line[start + kSometimes.size()] == '\t');
    if (sometimes) start = line.find_first_not_of(" \t", start + kSometimes.size());
    const std::size_t pattern_end = line.find_first_of(" \t", start);
    const std::size_t reason_start =
        pattern_end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", pattern_end);
    const std::string where = "the expectations file " + path + ", line " + std::to_string(number) + ": ";
    if (reason_start == std::string::npos)
      throw std::invalid_argument(where + "the pattern " + line.substr(start, pattern_end - start) +
                                  " has no reason after it (a bug's link, or a sentence)");
    // The reason runs to the end of the line, inner blanks kept. Trailing white space goes, which
    // includes the \r that getline leaves from a CRLF file. The cast is needed because isspace is
    // undefined for a negative char.
    std::string reason = line.substr(reason_start);
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())) != 0) reason.pop_back();
    expected.push_back({line.substr(start, pattern_end - start), reason, number, sometimes});
  }
  return expected;
}

// The whole pattern is one glob and has to cover the whole name. With "a*c" and "abcc", the star
// first takes nothing, then "b", and after the first "c" leaves text over it takes "bc", so that
// the last "c" ends both. Remembering just the latest star is enough: an earlier one never needs
// to take more once a later one is reached.
bool matches(const std::string& pattern, const std::string& name) {
  // Iterative glob: on a mismatch, the last * takes one more character.
  std::size_t at_pattern = 0;
  std::size_t at_name = 0;
  std::size_t star = std::string::npos;
  std::size_t star_name = 0;
  while (at_name < name.size()) {
    if (at_pattern < pattern.size() && (pattern[at_pattern] == '?' || pattern[at_pattern] == name[at_name])) {
      ++at_pattern;
      ++at_name;
    } else if (at_pattern < pattern.size() && pattern[at_pattern] == '*') {
      star = at_pattern++;
      star_name = at_name;
    } else if (star != std::string::npos) {
      at_pattern = star + 1;
      at_name = ++star_name;
    } else {
      return false;
    }
  }
  while (at_pattern < pattern.size() && pattern[at_pattern] == '*') ++at_pattern;
  // Trailing stars may stand for nothing, but anything else left in the pattern wanted more text:
  // "ab*" matches "ab", and "ab?" does not.
  return at_pattern == pattern.size();
}

// Reports the first such line in file order, so several stale lines come to light one at a time.
// Lines marked sometimes are held to this too.
std::optional<std::string> stale(const std::vector<Expectation>& expected, const std::vector<std::string>& names) {
  for (const auto& expectation : expected) {
    const bool found = std::any_of(names.begin(), names.end(), [&expectation](const std::string& name) {
      return matches(expectation.pattern, name);
    });
    if (!found)
      return "line " + std::to_string(expectation.line) + ": the pattern " + expectation.pattern +
             " matches no case; remove it, or mend it";
  }
  return std::nullopt;
}

// Replaces the earlier list whole. Pointers that expectation_for gave out before this call point
// into the old list and must not be used after it.
void expect(std::vector<Expectation> expected, std::string path) {
  in_force().expected = std::move(expected);
  in_force().path = std::move(path);
}

namespace {

// The first matching line in the file wins, for its reason and its sometimes mark alike, so a
// narrow pattern has to stand above a broad one: below "Names.*", a line for "Names.Long" is never
// reached. The pointer is into the list in force.
const Expectation* expectation_for(const std::string& full_name, const std::string& bare_name) {
  const auto& expected = in_force().expected;
  const auto found = std::find_if(expected.begin(), expected.end(), [&](const Expectation& expectation) {
    return matches(expectation.pattern, full_name) || matches(expectation.pattern, bare_name);
  });
  return found == expected.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> reason_for(const std::string& full_name, const std::string& bare_name) {
  const Expectation* found = expectation_for(full_name, bare_name);
  if (found == nullptr) return std::nullopt;
  return found->reason;
}

bool judged(Ending how) { return how != Ending::kSkipped && how != Ending::kNotHosted && how != Ending::kCheckerError; }

std::optional<std::string> not_hosted_reason(const ::testing::TestResult& result) {
  for (int index = 0; index < result.test_property_count(); ++index)
    if (std::string_view(result.GetTestProperty(index).key()) == machine::kNotHostedProperty)
      return std::string(result.GetTestProperty(index).value());
  return std::nullopt;
}

namespace {

// Whether every failure of the case is an exception out of the checker: neither the case nor the
// runner failed anything before it, so the case was never judged.
bool only_thrown(const ::testing::TestResult& result) {
  // These are the openings GoogleTest gives a failure when a case throws: the first for a
  // std::exception, the second for anything else thrown.
  constexpr std::string_view kThrown = "C++ exception with description \"";
  constexpr std::string_view kUnknown = "Unknown C++ exception thrown";
  for (int index = 0; index < result.total_part_count(); ++index) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(index);
    if (!part.failed()) continue;
    const std::string_view message = part.message() != nullptr ? part.message() : "";
    if (message.substr(0, kThrown.size()) != kThrown && message.substr(0, kUnknown.size()) != kUnknown) return false;
  }
  return true;
}

}  // namespace

Ending ending_of(const ::testing::TestResult& result, const std::string& full_name, const std::string& bare_name) {
  // The order of the tests matters. An exception out of the checker is sorted out before the
  // expectations are asked, so it cannot pass for an expected failure. Failed() must guard
  // only_thrown, which is also true of a case with no failed part. One ordinary failure beside the
  // exception makes the case judged.
  if (result.Skipped()) return Ending::kSkipped;
  if (result.Failed() && only_thrown(result))
    return not_hosted_reason(result) ? Ending::kNotHosted : Ending::kCheckerError;
  const Expectation* expected = expectation_for(full_name, bare_name);
  if (result.Failed()) return expected != nullptr ? Ending::kExpectedFailure : Ending::kFailed;
  // A sometimes line leaves a pass as kPassed; without that mark the pass is unexpected.
  return expected != nullptr && !expected->sometimes ? Ending::kUnexpectedPass : Ending::kPassed;
}

std::string unexpected_pass_sentence() { return "passed though expected to fail: remove it from " + in_force().path; }

}  // namespace expectations
