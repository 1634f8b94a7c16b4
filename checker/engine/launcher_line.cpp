/*
 * Turns a launch into the command to execute, and a launcher line into words and back. A line from
 * the environment is split by the shell's quoting rules; the words then stand in front of the
 * program under test, with the case's name put where they ask for it. A launch without launcher
 * words runs the program itself, with the name as argv[0]. The split throws on an unfinished quote
 * or escape rather than guess at the words meant.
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

// The search resumes after the inserted name, so a name that itself holds {name} is not expanded
// again and the loop ends.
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

// Follows the shell's search: a word with a slash is taken as a path unchecked, and an empty PATH
// entry means the current directory. "/opt/bin::/bin" thus tries /opt/bin, then ".", then /bin.
std::string find_executable(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const char* search = getenv("PATH");
  const std::string path = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  std::string_view dirs = path;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + word;
    struct stat status = {};
    // Directories usually carry the execute bit too, so access alone would accept one; only a
    // regular file counts.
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
    // Only here does the name become argv[0] directly; under a launcher the program's path follows
    // the launcher's words, and the name reaches it only through {name}.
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

namespace {

// The parts of a POSIX shell's word splitting that a launcher line needs: quotes and backslashes.
// Each reader takes the position of its opening character and returns that of its last.
std::size_t read_escape(std::string_view line, std::size_t from, std::string& word) {
  if (++from == line.size()) throw std::invalid_argument("it ends in a backslash that escapes nothing");
  if (line[from] != '\n') word += line[from];  // a backslash before a line feed joins the lines
  return from;
}

std::size_t read_single_quoted(std::string_view line, std::size_t from, std::string& word) {
  const std::size_t closing = line.find('\'', from + 1);
  if (closing == std::string_view::npos) throw std::invalid_argument("a single quote is not closed");
  word.append(line.substr(from + 1, closing - from - 1));
  return closing;
}

// Inside double quotes a backslash escapes only what the shell lets it: $ ` " \ and a line feed.
std::size_t read_double_quoted(std::string_view line, std::size_t from, std::string& word) {
  constexpr std::string_view kEscapable = "$`\"\\\n";
  for (++from; from < line.size() && line[from] != '"'; ++from) {
    // Before any other character the backslash stays as text: "\$a\b" in double quotes reads as
    // $a\b. The bound on from + 1 keeps a backslash at the very end from reading past the line;
    // the quote is then reported as not closed.
    const bool escape =
        line[from] == '\\' && from + 1 < line.size() && kEscapable.find(line[from + 1]) != std::string_view::npos;
    if (escape) ++from;
    word += line[from];
  }
  if (from == line.size()) throw std::invalid_argument("a double quote is not closed");
  return from;
}

}  // namespace

std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: '' sets it without adding a character, so a '' b gives three
  // words, while a run of blanks gives none.
  bool in_word = false;
  for (std::size_t from = 0; from < line.size(); ++from) {
    const char each = line[from];
    if (each == ' ' || each == '\t' || each == '\n') {
      if (in_word) words.push_back(std::exchange(word, std::string()));
      in_word = false;
      continue;
    }
    in_word = true;
    switch (each) {
      // The readers return the position of the last character they used, and the loop's own
      // increment steps past it.
      case '\\': from = read_escape(line, from, word); break;
      case '\'': from = read_single_quoted(line, from, word); break;
      case '"': from = read_double_quoted(line, from, word); break;
      default: word += each;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The inverse of shell_words: splitting the result gives the same words again, an empty one
// included, which is written as ''.
std::string shell_quoted(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    // A plain word stays as it is, so that a line typed without quotes reads back the same.
    if (!word.empty() && word.find_first_of(" \t\n'\"\\") == std::string::npos) {
      line += word;
      continue;
    }
    line += '\'';
    // Nothing can be escaped within single quotes, so a quote closes them, stands escaped outside
    // and opens them again: it's becomes 'it'\''s'.
    for (const char each : word) line += each == '\'' ? std::string("'\\''") : std::string(1, each);
    line += '\'';
  }
  return line;
}

// Unset and empty both give no words, which means a direct run. A malformed line lets shell_words'
// std::invalid_argument through to the caller.
std::vector<std::string> launcher_from_environment() {
  const char* line = getenv("PROG_LAUNCHER");
  return shell_words(line != nullptr ? line : "");
}

// An empty answer means the outcome can be judged. Only an expectation about the name depends on
// argv[0], so other expectations are judged under any launcher.
std::string reason_not_judged(const Launch& launch, Expectation expectation) {
  if (expectation == Expectation::ShowsName && !launch.launcher.empty() && !launch_parts::launcher_sets_name(launch))
    return "the launcher has no {name} word, so it picks argv[0] itself and the expected greeting is unknown";
  return "";
}
