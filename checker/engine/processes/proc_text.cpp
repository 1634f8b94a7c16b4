/*
 * Turns kernel text and stack words about a process into small values, keeping no state between
 * calls. Most parsers pass their text to each_line, take words off a line with next_word, which
 * moves the caller's cursor along, and convert them with number. A failure comes back as an empty
 * optional, false, -1 or an empty vector, so the caller decides what a missing answer means.
 * Binfmt entries take two steps: parse_binfmt_entry decodes one, then binfmt_matches holds it
 * against a file's first bytes.
 */
#include "proc_text.h"

#include <elf.h>

#include <charconv>
#include <limits>

namespace launch_parts {

namespace {

// The next word of `text` from `from` on, spaces and tabs skipped; empty at the end of the line.
std::string_view next_word(std::string_view text, std::size_t& from) {
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  const std::size_t start = from;
  while (from < text.size() && text[from] != ' ' && text[from] != '\t' && text[from] != '\n') ++from;
  return text.substr(start, from - start);
}

// The whole word must be a number that fits Number: "12a" stops from_chars early and an overflow
// sets its error, and both give nothing.
template <typename Number>
std::optional<Number> number(std::string_view word, int base = 10) {
  Number value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// Each line of `text` as its words.
template <typename Each>
void each_line(std::string_view text, Each each) {
  // The last line needs no newline, and a newline at the very end adds no empty line: start then
  // equals the size and the loop stops.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    const auto byte = number<unsigned int>(hex.substr(at, 2), 16);
    if (!byte) return {};  // the kernel writes hex; anything else matches nothing
    bytes.push_back(static_cast<unsigned char>(*byte));
  }
  return bytes;
}

}  // namespace

std::optional<ProcessStatus> parse_process_stat(std::string_view line) {
  const std::size_t after_name = line.rfind(')');  // the name may hold anything, parentheses too
  if (after_name == std::string_view::npos) return std::nullopt;
  // Counting starts after the last parenthesis, so a process named "a) b" cannot shift the fields.
  std::size_t from = after_name + 1;
  std::vector<std::string_view> fields;  // from the third field, the state, on
  // fields[n] is the line's field n + 3, so eighteen words reach just as far as the thread count;
  // what follows is not read.
  for (std::string_view word = next_word(line, from); !word.empty() && fields.size() < 18; word = next_word(line, from))
    fields.push_back(word);
  if (fields.size() < 18 || fields[0].size() != 1) return std::nullopt;
  const auto parent = number<pid_t>(fields[1]);
  const auto group = number<pid_t>(fields[2]);
  const auto session = number<pid_t>(fields[3]);
  const auto terminal = number<int>(fields[4]);
  const auto foreground = number<pid_t>(fields[5]);
  const auto threads = number<long>(fields[17]);  // the 20th field
  if (!parent || !group || !session || !terminal || !foreground || !threads) return std::nullopt;
  return ProcessStatus{fields[0][0], *parent, *group, *session, *terminal, *foreground, *threads};
}

std::optional<SignalMasks> parse_signal_masks(std::string_view status) {
  std::optional<std::uint64_t> ignored;
  std::optional<std::uint64_t> blocked;
  each_line(status, [&](std::string_view line) {
    std::size_t from = 0;
    const std::string_view key = next_word(line, from);
    if (key == "SigIgn:") ignored = number<std::uint64_t>(next_word(line, from), 16);
    if (key == "SigBlk:") blocked = number<std::uint64_t>(next_word(line, from), 16);
  });
  // A mask that is present but malformed counts as missing, so a caller never takes it for an
  // empty mask.
  if (!ignored || !blocked) return std::nullopt;
  return SignalMasks{*ignored, *blocked};
}

bool first_of_nested_pid_namespace(std::string_view status) {
  bool first = false;
  each_line(status, [&](std::string_view line) {
    std::size_t from = 0;
    if (next_word(line, from) != "NSpid:") return;
    // One number for each namespace from the reader's down: the last is the innermost's.
    int levels = 0;
    std::optional<long> innermost;
    for (std::string_view word = next_word(line, from); !word.empty(); word = next_word(line, from)) {
      innermost = number<long>(word, 10);
      if (!innermost) return;
      ++levels;
    }
    // "NSpid: 4321 1" gives two levels ending in 1, so true; a lone "1" is the first process of
    // the reader's own namespace, so false.
    first = levels > 1 && innermost == 1;
  });
  return first;
}

bool seccomp_filtering(std::string_view status) {
  bool filtering = false;
  each_line(status, [&](std::string_view line) {
    std::size_t from = 0;
    // A missing or malformed mode is an empty optional, which does not equal 2.
    if (next_word(line, from) == "Seccomp:") filtering = number<int>(next_word(line, from)) == 2;
  });
  return filtering;
}

std::optional<std::vector<AddressRange>> private_writable_ranges(std::string_view maps) {
  std::vector<AddressRange> ranges;
  // The callback cannot stop each_line, so one bad line is remembered here and voids the whole
  // result at the end.
  bool sound = true;
  each_line(maps, [&](std::string_view line) {
    std::size_t from = 0;
    const std::string_view span = next_word(line, from);
    const std::string_view permissions = next_word(line, from);
    const std::size_t dash = span.find('-');
    const auto start = number<std::uint64_t>(span.substr(0, dash), 16);
    // Without the test for a dash, npos + 1 would wrap to 0 and the whole word would be read as
    // the end too.
    const auto end = dash == std::string_view::npos ? std::nullopt : number<std::uint64_t>(span.substr(dash + 1), 16);
    // The length check comes before permissions[1] and permissions[3] are read.
    if (!start || !end || *end < *start || permissions.size() != 4) {
      sound = false;
    } else if (permissions[1] == 'w') {
      if (permissions[3] != 'p') sound = false;
      ranges.push_back({*start, *end});
    }
  });
  // An empty vector means that no range is writable, which differs from having no answer.
  if (!sound) return std::nullopt;
  return ranges;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the text, then the field it is searched for
long long fdinfo_field(std::string_view fdinfo, std::string_view field, int base) {
  long long found = -1;
  each_line(fdinfo, [&](std::string_view line) {
    std::size_t from = 0;
    // The first line with a readable, non-negative value wins. `field` must carry its colon, since
    // whole words are compared; "flags: 0100002" in base 8 gives 32770.
    if (found >= 0 || next_word(line, from) != field) return;
    found = number<long long>(next_word(line, from), base).value_or(-1);
  });
  return found;
}

BinfmtEntry parse_binfmt_entry(std::string_view text) {
  BinfmtEntry entry;
  each_line(text, [&entry](std::string_view line) {
    std::size_t from = 0;
    const std::string_view key = next_word(line, from);
    const std::string_view value = next_word(line, from);
    if (key == "enabled") entry.enabled = true;
    if (key == "interpreter") entry.handler.interpreter = value;
    if (key == "flags:") entry.handler.flags = value;
    // An unreadable offset falls back to 0, the start of the file.
    if (key == "offset") entry.offset = number<std::size_t>(value).value_or(0);
    if (key == "magic") entry.magic = from_hex(value);
    if (key == "mask") entry.mask = from_hex(value);
  });
  return entry;
}

bool binfmt_matches(const BinfmtEntry& entry, std::string_view head) {
  // The offset is checked before the subtraction, which would otherwise wrap around for a head
  // shorter than the offset.
  if (entry.magic.empty() || entry.offset > head.size() || entry.magic.size() > head.size() - entry.offset)
    return false;
  for (std::size_t at = 0; at < entry.magic.size(); ++at) {
    // Bytes beyond the mask's end are compared in full, so an entry without a mask needs an exact
    // match.
    const unsigned char mask = at < entry.mask.size() ? entry.mask[at] : 0xff;
    // Only bits set in the mask count: with magic 02 and mask fe, a head byte of 03 differs in the
    // lowest bit alone and still matches.
    if (((static_cast<unsigned char>(head[entry.offset + at]) ^ entry.magic[at]) & mask) != 0) return false;
  }
  return true;
}

std::optional<std::size_t> vdso_entry_index(const std::function<std::optional<std::uint64_t>(std::size_t)>& word) {
  // More words than any stack the kernel builds holds (its strings alone are limited to a quarter
  // of the stack's limit), so that a count read as garbage ends the walk.
  constexpr std::size_t kMostWords = std::size_t{1} << 24;
  const auto argc = word(0);
  if (!argc || *argc > kMostWords) return std::nullopt;
  // With argc 2, words 1 and 2 are argv, word 3 its zero, and word 4 the first of the environment.
  std::size_t index = static_cast<std::size_t>(*argc) + 2;  // past argc, argv and its zero
  for (;; ++index) {                                        // the environment, up to its zero
    const auto each = word(index);
    if (!each || index > kMostWords) return std::nullopt;
    if (*each == 0) break;
  }
  // Steps from the environment's zero to the first pair, then two words at a time, so that a
  // pair's value is never mistaken for a type. The index returned is the type's; its value is in
  // the next word.
  for (index += 1; index <= kMostWords; index += 2) {
    const auto type = word(index);
    if (!type || *type == AT_NULL) return std::nullopt;
    if (*type == AT_SYSINFO_EHDR) return index;
  }
  return std::nullopt;
}

}  // namespace launch_parts
