// The ELF reader given any bytes as the program's file. It must never read outside them nor
// allocate what they merely claim (AddressSanitizer and the fuzzer's allocation limit see both),
// throw nothing but its own sentence about the file, and once it calls a file's layout sound,
// none of its readers may throw at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "elf_image.h"

namespace {

void read_everything(const ElfImage& image) {
  (void)image.header();
  for (const auto& segment : image.segments())
    if (segment.p_type == PT_NOTE)
      for (const ElfNote& note : notes_in(image.segment_bytes(segment))) (void)note_word(note.desc, 0);
  for (const auto& section : image.sections()) {
    (void)image.section_name(section);
    (void)image.section_bytes(section);
  }
  for (const char* name : {"main", "success_exit", "success_message"}) (void)find_symbol(image, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ElfImage image{std::string(reinterpret_cast<const char*>(data), size)};
  (void)exec_format_problem(image);
  const bool sound = image.bytes.size() >= sizeof(Elf64_Ehdr) && image.structure_problem().empty();
  try {
    read_everything(image);
  } catch (const ElfProblem& problem) {
    if (sound) {
      (void)std::fprintf(stderr, "a reader threw on a file whose layout was called sound: %s\n", problem.what());
      std::abort();
    }
  }
  return 0;
}
