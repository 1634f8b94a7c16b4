// How a run is shown to the person whose runner is judged: on the console and in a JUnit report,
// each failure is its sentences, the one-line summary first. Where in the checker's source a
// failure was found is of no use to them, so it is shown nowhere.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expectations.h"

namespace listeners {

// How a case's sentences begin where the checker itself failed inside it (an exception it could
// not foresee), before what it met.
constexpr std::string_view kCheckerFailedInside =
    "the checker failed inside this case, a fault of the checker and not of the runner: ";

// A failure or skip as the user reads it: GoogleTest's own wording for a case that threw (a fault
// of the checker) turned into a sentence, the rest as the case wrote it.
std::string sentences_of(const ::testing::TestPartResult& result);
// The first line of the sentences: the summary.
std::string summary_of(const std::string& sentences);

// Puts in place of GoogleTest's console printer one that prints its lines, but each failure as
// its sentences, with no source location and no case's parameter as C++ shows it.
void print_failures_as_sentences();

// Names every case after the build it judges ("glibc-2.41/Names/…"), on the console and in the
// JUnit report, for a run that is one of several builds' judged together.
void name_cases_after(const std::string& build);

// The checker's own command line for this run, as a person types it ("prog-conformance --prog …
// --launcher …"): each failure ends with it and the case's filter, so that the case can be run
// again alone.
void reproduce_with(std::string command_line);

// How the case ended, its expectation (expectations.h) counted.
expectations::Ending ending(const ::testing::TestInfo& info);

// Where a JUnit report asked for with --gtest_output=xml[:PATH] or GTEST_OUTPUT is to be written,
// taken out of `words` and the environment so that GoogleTest writes none of its own. Nothing when
// no XML report is asked for. `command` names the default file in a directory, as GoogleTest does.
std::optional<std::string> take_xml_report(std::vector<char*>& words, const std::string& command);

// Writes the JUnit report at the end of the run, in the shape GoogleTest gives it.
void write_xml_report_to(const std::string& path);
// Why the JUnit report could not be put at its path whole, in one sentence, once the run has
// ended; nothing when it is there (or none was asked for).
const std::optional<std::string>& report_not_written();
// The sentence for a report at `path` that could not be written whole for `why`.
std::string not_written(const std::string& path, const std::string& why);

// XML text: `text` made safe for an attribute (quotes and line ends as references) or for
// character data; bytes XML 1.0 cannot carry become their \xNN escape.
std::string xml_attribute(const std::string& text);
std::string xml_cdata(const std::string& text);

}  // namespace listeners
