#include "report.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "program.h"
#include "whole_file.h"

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
  // A report is made beside its path and renamed over it: tried now, before any case.
  if (const auto problem = whole_file::cannot_put(path))
    return "the report " + path + " cannot be written: " + *problem;
  return std::nullopt;
}
