// The readers of what /proc and a new program's stack say, given anything: the first byte picks
// the reader, the rest is its text (or its stack's words). None may crash, read outside its input
// or throw.
#include "proc_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: (void)launch_parts::parse_process_stat(text); break;
    case 1:
      (void)launch_parts::parse_signal_masks(text);
      (void)launch_parts::first_of_nested_pid_namespace(text);
      (void)launch_parts::private_writable_ranges(text);
      break;
    case 2:
      (void)launch_parts::fdinfo_field(text, "pos:", 10);
      (void)launch_parts::fdinfo_field(text, "flags:", 8);
      break;
    case 3: {
      // The entry up to a zero byte, the file's head after it.
      const std::size_t split = std::min(text.find('\0'), text.size());
      const auto entry = launch_parts::parse_binfmt_entry(text.substr(0, split));
      (void)launch_parts::binfmt_matches(entry, text.substr(std::min(split + 1, text.size())));
      break;
    }
    default:
      (void)launch_parts::vdso_entry_index([text](std::size_t index) -> std::optional<std::uint64_t> {
        if (index >= text.size() / sizeof(std::uint64_t)) return std::nullopt;
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + (index * sizeof word), sizeof word);
        return word;
      });
  }
  return 0;
}
