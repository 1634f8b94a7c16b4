// The launcher line's splitter given any line: it splits it or refuses it with its own sentence,
// and the words it gives, quoted back, split into the same words.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell_words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  try {
    words = shell_words(line);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string quoted = shell_quoted(words);
  if (shell_words(quoted) != words) {
    (void)std::fprintf(stderr, "the words of a line, quoted back as \"%s\", split otherwise\n", quoted.c_str());
    std::abort();
  }
  return 0;
}
