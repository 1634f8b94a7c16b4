// The launcher's command line: its words, {name} in them, and the command a launch executes.
#pragma once

#include <string>
#include <vector>

#include "case.h"

namespace launch_parts {

struct Command {
  std::string path;                // what execve runs
  std::vector<std::string> words;  // its argument vector
};
// `launcher... program args...`, or the program alone under the case's name.
Command command_for(const Launch& launch);
// A launcher's first word as execve will be given it: looked up on PATH as a shell would, or
// the word itself when it holds a slash. Throws, saying so, when PATH holds no such command.
std::string find_executable(const std::string& word);

}  // namespace launch_parts
