#include "shell_words.h"

#include <stdexcept>
#include <utility>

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
      case '\\': from = read_escape(line, from, word); break;
      case '\'': from = read_single_quoted(line, from, word); break;
      case '"': from = read_double_quoted(line, from, word); break;
      default: word += each;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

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
    for (const char each : word) line += each == '\'' ? std::string("'\\''") : std::string(1, each);
    line += '\'';
  }
  return line;
}
