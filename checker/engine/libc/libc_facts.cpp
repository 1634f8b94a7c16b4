/*
 * Reads facts files into LibcFacts, refusing a file whole at its first mistake. A Reader takes one
 * text line by line, hands each field to its own method, and checks at the end that the required
 * fields came. The methods fill one shared LibcFacts, whose empty or negative values mean "not
 * given yet", and every complaint goes through one throwing method that adds the file and line.
 * The folder reader starts from the built-in texts and lets later files replace facts with the
 * same build name.
 */
#include "libc_facts.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include "program_calls.h"

const char* const kStartUpRoutines[4] = {"__libc_start_main", "__libc_setup_tls", "__tunables_init", "_dl_aux_init"};

namespace {

constexpr long kHighestCall = 1024;  // past every x86-64 system call number

// Searches the number-to-name table backwards by trying each number, which is cheap enough for the
// two start-up lines a file holds.
std::optional<long> call_numbered(std::string_view name) {
  for (long number = 0; number < kHighestCall; ++number)
    if (system_call_name(number) == name) return number;
  return std::nullopt;
}

// Checks the spelling only, not that such a call exists; string routines' names go through it as
// well.
bool is_call_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char each) {
    return (each >= 'a' && each <= 'z') || (each >= '0' && each <= '9') || each == '_';
  });
}

// A carriage return is dropped at the end only, so files with CRLF line ends read the same.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The first word of `text`, taken off it.
std::string_view take_word(std::string_view& text) {
  text = trimmed(text);
  // With no blank left, find_first_of gives npos, and the minimum makes the whole text the word.
  // An empty text gives an empty word, which callers use to detect a missing value.
  const std::size_t end = std::min(text.find_first_of(" \t"), text.size());
  const std::string_view word = text.substr(0, end);
  text = trimmed(text.substr(end));
  return word;
}

// Good for one text only, since the facts and the line number build up in its members. It keeps a
// reference to the fault rows, so the caller's set must outlive it.
class Reader {
 public:
  Reader(std::string path, const std::set<std::string>& fault_rows) : path_(std::move(path)), fault_rows_(fault_rows) {
    // Must use the member: the parameter has already been moved from.
    facts_.file = path_;
  }

  LibcFacts read(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      ++line_number_;
      std::string_view rest = line;
      // The comment is cut before anything is parsed, so no value can hold a "#", not even a
      // fault's ending.
      rest = trimmed(rest.substr(0, rest.find('#')));
      if (!rest.empty()) field(rest);
    }
    // Zero keeps a line number out of the messages below, as a missing field belongs to no line.
    line_number_ = 0;
    if (facts_.release.empty()) wrong("it has no release line");
    if (facts_.build.empty()) wrong("it has no build line");
    for (const char* routine : kStartUpRoutines)
      if (facts_.routines.count(routine) == 0) wrong(std::string("it has no routine line for ") + routine);
    if (facts_.own_path_call < 0) wrong("it has no start-up own-path line");
    if (facts_.output_status_call < 0) wrong("it has no start-up output-status line");
    if (facts_.allowlist.empty()) wrong("it has no allow line");
    if (facts_.string_routines.empty() != facts_.variant_levels.empty())
      wrong("string-routine and variants lines come together: it has one kind without the other");
    return facts_;
  }

 private:
  [[noreturn]] void wrong(const std::string& what) const {
    throw FactsProblem("the facts file " + path_ +
                       (line_number_ > 0 ? ", line " + std::to_string(line_number_) : std::string()) + ": " + what);
  }

  // Emptiness marks a value not yet given, so callers must refuse an empty one first; otherwise a
  // repeated line would go unnoticed.
  void once(std::string& value, std::string_view given, const char* name) {
    if (!value.empty()) wrong(std::string("a second ") + name + " line");
    value = given;
  }

  long start_up_call(std::string_view name) {
    const auto number = call_numbered(name);
    if (!number) wrong("\"" + std::string(name) + "\" is no system call the checker can tell in a start-up");
    return *number;
  }

  // take_word shortens rest, so each branch receives only the field's value.
  void field(std::string_view rest) {
    const std::string_view name = take_word(rest);
    if (name == "release") {
      read_release(rest);
    } else if (name == "build") {
      if (rest.empty()) wrong("the build line names no build");
      once(facts_.build, rest, "build");
    } else if (name == "routine") {
      read_routine(rest);
    } else if (name == "start-up") {
      read_start_up(rest);
    } else if (name == "allow") {
      read_allow(rest);
    } else if (name == "fault") {
      read_fault(rest);
    } else if (name == "string-routine") {
      read_string_routine(rest);
    } else if (name == "variants") {
      read_variants(rest);
    } else {
      wrong("\"" + std::string(name) + "\" is no field of a facts file");
    }
  }

  void read_release(std::string_view rest) {
    const std::string_view release = take_word(rest);
    const std::size_t dot = release.find('.');
    const auto digits = [](std::string_view part) {
      return !part.empty() &&
             std::all_of(part.begin(), part.end(), [](char each) { return each >= '0' && each <= '9'; });
    };
    // Exactly two runs of digits around the first dot: 2.36 passes, while 2.36.1 fails because
    // "36.1" is not all digits.
    if (dot == std::string_view::npos || !digits(release.substr(0, dot)) || !digits(release.substr(dot + 1)) ||
        !rest.empty())
      wrong("the release must be one such as 2.36");
    once(facts_.release, release, "release");
  }

  void read_routine(std::string_view rest) {
    const std::string routine(take_word(rest));
    if (std::find(std::begin(kStartUpRoutines), std::end(kStartUpRoutines), routine) == std::end(kStartUpRoutines))
      wrong("\"" + routine + "\" is not one of the start-up routines that tell a build");
    const std::string_view size = take_word(rest);
    // from_chars does not accept a 0x prefix, so it is skipped by hand: 0x1117 is read from "1117"
    // in base 16 and gives 4375. A bare "0x" counts as decimal, stops at the x and is refused by
    // the end check.
    const bool hex = size.size() > 2 && size.substr(0, 2) == "0x";
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(size.data() + (hex ? 2 : 0), size.data() + size.size(), value, hex ? 16 : 10);
    if (size.empty() || error != std::errc() || end != size.data() + size.size() || !rest.empty())
      wrong("the size of " + routine + " must be one number, such as 0x1117");
    if (!facts_.routines.emplace(routine, value).second) wrong("a second routine line for " + routine);
  }

  void read_start_up(std::string_view rest) {
    const std::string what(take_word(rest));
    const std::string_view call = take_word(rest);
    if (!rest.empty() || call.empty()) wrong("a start-up line names what is asked for and one system call");
    if (what != "own-path" && what != "output-status") wrong("a start-up line is for own-path or output-status");
    // One reference serves both kinds of line, so the check for a repeat and the store share the
    // same slot; -1 means still unset.
    long& slot = what == "own-path" ? facts_.own_path_call : facts_.output_status_call;
    if (slot >= 0) wrong("a second start-up " + what + " line");
    slot = start_up_call(call);
  }

  void read_allow(std::string_view rest) {
    const std::string_view call = take_word(rest);
    if (!is_call_name(call) || !rest.empty()) wrong("an allow line names one system call, such as write");
    if (std::find(facts_.allowlist.begin(), facts_.allowlist.end(), call) != facts_.allowlist.end())
      wrong(std::string(call) + " is allowed twice");
    // Appended in file order, which the list must keep; hence a linear search for repeats rather
    // than a set.
    facts_.allowlist.emplace_back(call);
  }

  void read_fault(std::string_view rest) {
    const std::string row(take_word(rest));
    if (fault_rows_.count(row) == 0) wrong("\"" + row + "\" is no fault row");
    // What remains after the word "ending" is the text, with its inner blanks kept.
    if (take_word(rest) != "ending" || rest.empty()) wrong("a fault line is \"fault ROW ending TEXT\"");
    if (!facts_.fault_endings.emplace(row, rest).second) wrong("a second fault line for " + row);
  }

  void read_string_routine(std::string_view rest) {
    const std::string_view routine = take_word(rest);
    if (!is_call_name(routine) || !rest.empty()) wrong("a string-routine line names one routine, such as strlen");
    if (std::find(facts_.string_routines.begin(), facts_.string_routines.end(), routine) !=
        facts_.string_routines.end())
      wrong("a second string-routine line for " + std::string(routine));
    facts_.string_routines.emplace_back(routine);
  }

  // "-" for none, else words joined by commas, none of them empty.
  std::vector<std::string> listed(std::string_view words, const char* what) const {
    std::vector<std::string> list;
    if (words == "-") return list;
    for (std::size_t start = 0;;) {
      const std::size_t comma = std::min(words.find(',', start), words.size());
      // An empty word shows as a comma, or the end, right at the start position. This catches
      // "a,,b", ",a" and "a,", as well as an empty list.
      if (comma == start) wrong(std::string("the ") + what + " hold an empty word");
      list.emplace_back(words.substr(start, comma - start));
      if (comma == words.size()) return list;
      start = comma + 1;
    }
  }

  void read_variants(std::string_view rest) {
    LibcFacts::VariantLevel level;
    level.name = take_word(rest);
    const std::string_view mask = take_word(rest);
    const std::string_view needs = take_word(rest);
    const std::string_view marks = take_word(rest);
    // Words are taken in order, so if marks is there, mask and needs are too; testing the last one
    // covers all three.
    if (level.name.empty() || marks.empty() || !rest.empty())
      wrong("a variants line is \"variants LEVEL MASK NEEDS MARKS\", \"-\" for no mask or no needs");
    if (mask != "-") {
      // The list is split only to check each word; the mask is stored below as the single string
      // it was written as.
      for (const auto& word : listed(mask, "mask's words"))
        if (word.size() < 2 || word.front() != '-')
          wrong("the mask's word \"" + word + "\" does not take a feature away, as -AVX2 does");
      level.mask = mask;
    }
    level.needs = listed(needs, "needs");
    level.marks = listed(marks, "marks");
    // "-" passes as a word but lists nothing, and a level without marks could match no symbol.
    if (level.marks.empty()) wrong("a variants line needs at least one mark");
    for (const auto& earlier : facts_.variant_levels)
      if (earlier.name == level.name) wrong("a second variants line for " + level.name);
    facts_.variant_levels.push_back(std::move(level));
  }

  std::string path_;
  const std::set<std::string>& fault_rows_;
  LibcFacts facts_;
  int line_number_ = 0;
};

}  // namespace

// A mark may stand anywhere in the symbol: "avx2" matches __strlen_avx2.
bool LibcFacts::VariantLevel::marks_variant(const std::string& symbol) const {
  return std::any_of(marks.begin(), marks.end(),
                     [&symbol](const std::string& mark) { return symbol.find(mark) != std::string::npos; });
}

LibcFacts read_facts_text(const std::string& source, const std::string& text, const std::set<std::string>& fault_rows) {
  return Reader(source, fault_rows).read(text);
}

LibcFacts read_facts(const std::string& path, const std::set<std::string>& fault_rows) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw FactsProblem("the facts file " + path + " cannot be read");
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return read_facts_text(path, text, fault_rows);
}

std::vector<LibcFacts> read_facts_folders(const std::vector<std::string>& folders,
                                          const std::set<std::string>& fault_rows) {
  std::vector<LibcFacts> all;
  // The built-in texts go through the same parser and come first, so that a folder's file can
  // replace them.
  std::transform(built_in_facts().begin(), built_in_facts().end(), std::back_inserter(all),
                 [&fault_rows](const FactsText& built_in) {
                   return read_facts_text("built into the checker as " + built_in.name, built_in.text, fault_rows);
                 });
  for (const auto& folder : folders) {
    std::error_code error;
    std::vector<std::string> files;
    // If the folder cannot be opened, the iterator equals the end and the loop does nothing; the
    // error is then reported after it.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().extension() == ".facts") files.push_back(entry.path());
    if (error) throw FactsProblem("the facts folder " + folder + " cannot be read: " + error.message());
    // Directory order is unspecified. Sorting makes it predictable which of two files for one
    // build wins: the later name.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      LibcFacts facts = read_facts(file, fault_rows);
      // A replaced build does not keep its old place; its new facts go to the end of the list.
      all.erase(std::remove_if(all.begin(), all.end(),
                               [&facts](const LibcFacts& earlier) { return earlier.build == facts.build; }),
                all.end());
      all.push_back(std::move(facts));
    }
  }
  return all;
}
