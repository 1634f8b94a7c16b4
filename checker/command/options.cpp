/*
 * Splits the command line in one pass from left to right, before GoogleTest sees any of it. Values
 * for this command's own flags go into environment variables, which the later steps of `judge`
 * read, so a flag given here overrides a variable inherited from the shell. Builds named with
 * --prog are gathered in `options.progs` instead, and words not recognised are passed on in
 * `options.rest`. No value is checked here beyond being present.
 */
#include "options.h"

#include <stdlib.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <string_view>

#include "launcher_line.h"

#ifndef PROG_VERSION
#error "PROG_VERSION must name the version"
#endif

// Printed to standard output for --help, and to standard error after a flag without its value or
// an argument that GoogleTest leaves over.
const char* const kUsage =
    "usage: prog-conformance [--prog PATH]... [--launcher LINE] [--deadline SECONDS] [--facts DIR] [--expect FILE]\n"
    "                        [--jobs N] [GoogleTest flags...]\n"
    "       prog-conformance [--prog PATH]... [--deadline SECONDS] [--facts DIR] [--expect FILE] [--jobs N]\n"
    "                        [GoogleTest flags...]\n"
    "                        -- LAUNCHER WORD...\n"
    "\n"
    "Judges whether the program keeps its contract, started directly or under LINE, a launcher's\n"
    "command line in which {name} stands for the argv[0] a case asks for. Without --prog (or PROG)\n"
    "the program installed beside this command is judged. GoogleTest's flags work as usual, for\n"
    "one --gtest_filter=PATTERN and --gtest_output=xml:FILE for a JUnit report.\n"
    "\n"
    "  --prog PATH         the program to judge (also: PROG); given more than once, each build is\n"
    "                      judged in turn under the same launcher, its cases named after its C\n"
    "                      library release, and the exit status is the worst of theirs\n"
    "  --launcher LINE     the launcher's command line, split as a shell splits words (single and\n"
    "                      double quotes, backslashes; nothing expanded) (also: PROG_LAUNCHER)\n"
    "  -- WORD...          the launcher as words, as timeout and strace take their command\n"
    "  --deadline SECONDS  how long one run may take before it is killed (also: PROG_DEADLINE; 20)\n"
    "  --facts DIR         a folder of C library facts files (*.facts) beside those that come with\n"
    "                      the checker, for a build it has never met (also: PROG_FACTS)\n"
    "  --expect FILE       the runner's known failures: lines of a case pattern (* and ?, the\n"
    "                      build's label before it or not) and the reason, such as a bug's link;\n"
    "                      a failure so expected does not fail the run, a case expected to fail\n"
    "                      that passes does (but for a line that begins with \"sometimes\": a\n"
    "                      case the runner fails in some runs only), and a pattern that matches\n"
    "                      no case is refused (also: PROG_EXPECT)\n"
    "  --jobs N            how many launches may run at once, each in a worker process of its own\n"
    "                      (also: PROG_JOBS; the processors this command may run on), fewer where\n"
    "                      the limits of processes, memory and descriptors leave room for fewer\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when the contract holds, 1 when a case fails, 2 for a usage error (a value that\n"
    "cannot be used: a deadline that is not a number of seconds from 0.001 to 86400, a number of\n"
    "jobs that is not a whole number from 1 to 1024, a program that is not an executable file, a\n"
    "report that cannot be written, a facts file that cannot be used, an expectations file that\n"
    "cannot be read or names a pattern that matches no case),\n"
    "3 when nothing was judged (a filter that matches no case, or every case skipped), 4 when the\n"
    "checker itself failed in a case (no verdict, and never the runner's failure). A case that this\n"
    "machine cannot host (no ptrace, no pseudo-terminal, no /proc, ...) is skipped with the want,\n"
    "which the header names with how to give it. Files are made in TMPDIR, else /tmp. On SIGINT,\n"
    "SIGTERM or SIGHUP the launch's processes are killed, no verdict or report is written, and the\n"
    "command ends by the same signal.\n";

namespace {

// This command's flags that take a value, each into the environment variable the suite reads.
struct ValueFlag {
  std::string_view flag;
  const char* variable = nullptr;
};
// The --prog entry only marks the flag as one that takes a value: `parse` never sets PROG from it,
// `settle_program` does.
constexpr ValueFlag kValueFlags[] = {
    {"--prog", "PROG"},        {"--launcher", "PROG_LAUNCHER"}, {"--deadline", "PROG_DEADLINE"},
    {"--facts", "PROG_FACTS"}, {"--expect", "PROG_EXPECT"},     {"--jobs", "PROG_JOBS"}};

}  // namespace

std::optional<int> parse(int argc, char** argv, Options& options) {
  // GoogleTest takes the first word as the program's name, and `judge` counts on it too: more than
  // one word left after InitGoogleTest means an unknown argument.
  options.rest.push_back(argv[0]);
  bool launcher_flag = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {  // the launcher's words follow, as timeout and strace take their command
      // Only a --launcher flag before the -- conflicts; a PROG_LAUNCHER inherited from the
      // environment is simply replaced.
      if (launcher_flag) {
        std::cerr << "prog-conformance: give the launcher either with --launcher or after --, not both\n";
        return kUsageError;
      }
      // Quoted into one line because the variable holds a single string, which is split into words
      // again later; unquoted, a word with a space in it would come back as two.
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
    // Cut at the first '=' only, so "--launcher=env A=b" gives the flag "--launcher" and the value
    // "env A=b". Without an '=' the flag is the whole word.
    const std::string flag = word.substr(0, word.find('='));
    const auto* const variable = std::find_if(std::begin(kValueFlags), std::end(kValueFlags),
                                              [&flag](const ValueFlag& known) { return known.flag == flag; });
    if (variable == std::end(kValueFlags)) {
      // The pointer from argv is kept, not `word`, whose characters are gone at the end of this
      // turn of the loop. A misspelt flag also passes through here.
      options.rest.push_back(argv[i]);
      continue;
    }
    std::string value;
    // "--jobs=4" has a flag of 6 characters, so its value starts at 7; "--jobs=" gives an empty
    // value, not an error.
    if (flag != word) {
      value = word.substr(flag.size() + 1);
    } else if (i + 1 < argc) {
      // Takes the next word whatever it looks like, so "--jobs --help" sets PROG_JOBS to "--help"
      // and prints no help. Moving `i` on keeps the value from being read as a word of its own.
      value = argv[++i];
    } else {
      std::cerr << "prog-conformance: " << flag << " needs a value\n" << kUsage;
      return kUsageError;
    }
    // --prog is settled later, since an empty one must be told from none at all.
    if (flag == "--prog") options.progs.push_back(value);
    // Overwrites, so the last of a repeated flag wins, while each --prog is kept.
    if (flag != "--prog") setenv(variable->variable, value.c_str(), 1);
    launcher_flag = launcher_flag || flag == "--launcher";
  }
  return std::nullopt;
}
