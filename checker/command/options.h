// The command's own flags, taken out of its words before GoogleTest sees the rest.
#pragma once

#include <optional>
#include <string>
#include <vector>

inline constexpr int kUsageError = 2;
inline constexpr int kNothingJudged = 3;
// The checker failed in a case, or could not run at all: no verdict on the runner.
inline constexpr int kCheckerFailed = 4;

extern const char* const kUsage;

struct Options {
  std::vector<std::string> progs;  // each --prog, in order: one build, or several judged one after another
  std::vector<char*> rest;         // for GoogleTest, the command's own name first
};

// Takes this command's own flags (as "--flag VALUE" or "--flag=VALUE") into the environment the
// suite reads, and leaves the rest for GoogleTest. Returns an exit status when done already.
std::optional<int> parse(int argc, char** argv, Options& options);
