#include "reproduction.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

bool plain(char each) {
  constexpr std::string_view kPlain = "_./:=+-,@%^";
  return (each >= 'a' && each <= 'z') || (each >= 'A' && each <= 'Z') || (each >= '0' && each <= '9') ||
         kPlain.find(each) != std::string_view::npos;
}

bool printable(char each) {
  return static_cast<unsigned char>(each) >= 0x20 && static_cast<unsigned char>(each) < 0x7f;
}

// A long word of one plain character (a name of 100 KiB) is made by the shell, so that the line
// stays one a person can read and paste.
std::string made_word(const std::string& word) {
  constexpr std::size_t kLongWord = 256;
  // The size test comes first, so front() is never called on an empty word. For 300 times "a",
  // printf pads 0 to 300 digits and tr turns each into "a"; the double quotes keep the result one
  // word.
  if (word.size() > kLongWord && plain(word.front()) &&
      std::all_of(word.begin(), word.end(), [&word](char each) { return each == word.front(); }))
    return "\"$(printf %0" + std::to_string(word.size()) + "d 0 | tr 0 " + std::string(1, word.front()) + ")\"";
  return bash_word(word);
}

std::string words_line(const std::vector<std::string>& words) {
  std::string line;
  // An empty word comes back as '' and so still holds its place as an argument.
  for (const auto& word : words) line += (line.empty() ? "" : " ") + made_word(word);
  return line;
}

}  // namespace

std::string bash_word(const std::string& word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return word;
  if (std::all_of(word.begin(), word.end(), printable)) {
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and reopens them: it's becomes 'it'\''s'.
    for (const char each : word) quoted += each == '\'' ? std::string("'\\''") : std::string(1, each);
    return quoted + "'";
  }
  std::string quoted = "$'";
  for (const char each : word) {
    if (printable(each) && each != '\'' && each != '\\') {
      quoted += each;
    } else {
      // Bash reads at most two hex digits after \x, so a newline followed by "b" is safely \x0ab.
      // The unsigned cast keeps bytes from 0x80 up at two digits.
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(each));
      quoted += escape;
    }
  }
  return quoted + "'";
}

std::string shell_line(const Launch& launch) {
  const bool alike = launch.entry == Entry::Main && launch.job == Job::Foreground && !launch.fault && !launch.trace &&
                     !launch.hide_vdso && launch.watched_functions.empty() && !launch.file_size_limit &&
                     launch.ignored_signals.empty() && launch.blocked_signals.empty() && !launch.name_end_in_page;
  if (!alike) return "";
  // The command: the environment the case set, then the launcher with the name in it, or bash
  // setting argv[0] itself.
  std::vector<std::string> words;
  if (!launch.environment.empty()) {
    words.emplace_back("env");
    words.insert(words.end(), launch.environment.begin(), launch.environment.end());
  }
  if (launch.launcher.empty()) {
    words.insert(words.end(), {"bash", "-c", "exec -a \"$0\" \"$@\"", launch.name});
  } else {
    for (std::string word : launch.launcher) {
      for (std::size_t at = word.find("{name}"); at != std::string::npos;
           at = word.find("{name}", at + launch.name.size()))
        word.replace(at, 6, launch.name);
      words.push_back(word);
    }
  }
  words.push_back(program_path());
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  const std::string command = words_line(words);
  // A terminal in raw mode, as the case makes it: script's, set raw before the exec.
  const auto on_terminal = [](const std::string& inside) {
    return "SHELL=/bin/bash script -qec " + bash_word("stty raw -echo; exec " + inside) +
           " /dev/null | od -An -v -c; echo \"status ${PIPESTATUS[0]}\"";
  };
  switch (launch.sink) {
    case Sink::Terminal: return on_terminal(command);
    case Sink::DevTty: return on_terminal(command + " >/dev/tty");
    case Sink::Pipe: return command + " | od -An -v -c; echo \"status ${PIPESTATUS[0]}\"";
    // The very open file the case makes: read and write, no O_APPEND, its offset past the earlier
    // bytes, which a sandbox that writes at an offset of its own (gVisor's) is judged by.
    case Sink::File:
      return "out=$(mktemp); { printf " + bash_word(std::string(kEarlierFileBytes)) + "; " + command +
             "; } 1<>\"$out\"; status=$?; od -An -v -c \"$out\"; echo \"status $status\"";
    case Sink::Null: return command + " >/dev/null; echo \"status $?\"";
    case Sink::Full: return command + " >/dev/full; echo \"status $?\"";
    case Sink::Closed: return command + " >&-; echo \"status $?\"";
    default: return "";
  }
}
