// The launcher's command line: its words, {name} in them, and the command a launch executes.
#pragma once

#include <string>
#include <vector>

#include "launch.h"

namespace launch_parts {

struct Command {
  std::string path;                // what execve runs
  std::vector<std::string> words;  // its argument vector
};
// `launcher... program args...`, or the program alone under the case's name.
Command command_for(const Launch& launch);

}  // namespace launch_parts
