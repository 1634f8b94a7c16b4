// A launcher's command line as words, split as a POSIX shell splits them (single and double
// quotes, backslashes; nothing expanded), and words quoted back into such a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Throws std::invalid_argument, saying what is wrong, for a line a shell could not split.
std::vector<std::string> shell_words(std::string_view line);
// The words quoted so that shell_words gives them back.
std::string shell_quoted(const std::vector<std::string>& words);
