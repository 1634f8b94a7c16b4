/*
 * Builds the command a launch executes, either the program itself or a launcher with the program
 * behind it. The launcher's words come from the environment, its first word is resolved to a path,
 * and the case's name is put wherever a word holds the placeholder. The same placeholder decides
 * whether a launch can be judged by the name it shows.
 */
#include "launcher_line.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace launch_parts {
namespace {

constexpr std::string_view kNameWord = "{name}";

std::string with_name(std::string word, const std::string& name) {
  // The search resumes behind the inserted name, so a name that itself holds "{name}" is not
  // expanded again and the loop ends.
  for (std::size_t at = word.find(kNameWord); at != std::string::npos; at = word.find(kNameWord, at + name.size()))
    word.replace(at, kNameWord.size(), name);
  return word;
}

bool launcher_sets_name(const Launch& launch) {
  return std::any_of(launch.launcher.begin(), launch.launcher.end(),
                     [](const std::string& word) { return word.find(kNameWord) != std::string::npos; });
}

}  // namespace

std::string find_executable(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const char* search = getenv("PATH");
  const std::string path = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  std::string_view dirs = path;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element means the current directory, so "/bin::/usr/bin" also tries "./word"
    // between the two.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + word;
    struct stat status = {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::runtime_error("the launcher's command \"" + word + "\" is not found on PATH (" + path + ")");
}

Command command_for(const Launch& launch) {
  const std::string program = program_path();
  Command command;
  if (launch.launcher.empty()) {
    command = {program, {launch.name}};
  } else {
    command.path = find_executable(launch.launcher.front());
    // The first word is expanded here as well, but the path above was looked up from its
    // unexpanded form. The case's name reaches the launcher only through these words.
    for (const auto& word : launch.launcher) command.words.push_back(with_name(word, launch.name));
    command.words.push_back(program);
  }
  command.words.insert(command.words.end(), launch.args.begin(), launch.args.end());
  return command;
}

}  // namespace launch_parts

std::vector<std::string> launcher_from_environment() {
  const char* line = getenv("PROG_LAUNCHER");
  return shell_words(line != nullptr ? line : "");
}

std::string reason_not_judged(const Launch& launch, Expectation expectation) {
  if (expectation == Expectation::ShowsName && !launch.launcher.empty() && !launch_parts::launcher_sets_name(launch))
    return "the launcher has no {name} word, so it picks argv[0] itself and the expected greeting is unknown";
  return "";
}
