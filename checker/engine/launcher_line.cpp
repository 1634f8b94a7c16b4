#include "launcher_line.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace launch_parts {
namespace {

// A launcher's first word is looked up on PATH as a shell would; a word with a slash is a path.
std::string find_executable(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const char* search = getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + word;
    struct stat status = {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::runtime_error("launcher \"" + word + "\" not found on PATH");
}

constexpr std::string_view kNameWord = "{name}";

std::string with_name(std::string word, const std::string& name) {
  for (std::size_t at = word.find(kNameWord); at != std::string::npos; at = word.find(kNameWord, at + name.size()))
    word.replace(at, kNameWord.size(), name);
  return word;
}

bool launcher_sets_name(const Launch& launch) {
  return std::any_of(launch.launcher.begin(), launch.launcher.end(),
                     [](const std::string& word) { return word.find(kNameWord) != std::string::npos; });
}

}  // namespace

Command command_for(const Launch& launch) {
  const std::string program = program_path();
  Command command;
  if (launch.launcher.empty()) {
    command = {program, {launch.name}};
  } else {
    command.path = find_executable(launch.launcher.front());
    for (const auto& word : launch.launcher) command.words.push_back(with_name(word, launch.name));
    command.words.push_back(program);
  }
  command.words.insert(command.words.end(), launch.args.begin(), launch.args.end());
  return command;
}

}  // namespace launch_parts

std::vector<std::string> launcher_from_environment() {
  const char* line = getenv("PROG_LAUNCHER");
  std::istringstream words(line != nullptr ? line : "");
  return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

std::string reason_not_judged(const Launch& launch, Expectation expectation) {
  if (expectation == Expectation::ShowsName && !launch.launcher.empty() && !launch_parts::launcher_sets_name(launch))
    return "the launcher has no {name} word, so it picks argv[0] itself and the expected greeting is unknown";
  return "";
}
