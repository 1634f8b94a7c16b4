// The shape of the executable: static, position-dependent, non-executable stack, named symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "elf_image.h"
#include "launch.h"

namespace {

class Executable : public ::testing::Test {
 protected:
  const ElfImage image = load_elf(program_path());

  std::optional<Elf64_Phdr> segment_of_type(Elf64_Word type) const {
    const auto all = image.segments();
    const auto found =
        std::find_if(all.begin(), all.end(), [type](const Elf64_Phdr& segment) { return segment.p_type == type; });
    return found == all.end() ? std::nullopt : std::optional<Elf64_Phdr>(*found);
  }
};

TEST_F(Executable, StaticPositionDependentX86_64) {
  EXPECT_EQ(image.header().e_type, ET_EXEC);
  EXPECT_EQ(image.header().e_machine, EM_X86_64);
  EXPECT_FALSE(segment_of_type(PT_INTERP)) << "asks for a dynamic loader";
  EXPECT_FALSE(segment_of_type(PT_DYNAMIC)) << "carries dynamic linking information";
}

TEST_F(Executable, StackNotExecutable) {
  const auto stack = segment_of_type(PT_GNU_STACK);
  if (!stack) FAIL() << "without PT_GNU_STACK the kernel may make the stack executable";
  EXPECT_EQ(stack->p_flags & PF_X, 0U);
}

TEST_F(Executable, CarriesLinuxAbiNote) {
  bool found = false;
  for (const auto& segment : image.segments()) {
    if (segment.p_type != PT_NOTE) continue;
    for (Elf64_Off at = segment.p_offset; at + sizeof(Elf64_Nhdr) <= segment.p_offset + segment.p_filesz;) {
      Elf64_Nhdr note{};
      std::memcpy(&note, image.at(at, sizeof note).data(), sizeof note);
      const Elf64_Off name_at = at + sizeof note;
      const Elf64_Off desc_at = name_at + ((note.n_namesz + 3) & ~3U);
      if (note.n_type == NT_GNU_ABI_TAG && image.at(name_at, note.n_namesz) == std::string_view("GNU\0", 4) &&
          note.n_descsz >= 16) {
        Elf64_Word os_tag = 1;
        std::memcpy(&os_tag, image.at(desc_at, sizeof os_tag).data(), sizeof os_tag);
        EXPECT_EQ(os_tag, static_cast<Elf64_Word>(ELF_NOTE_OS_LINUX));
        found = true;
      }
      at = desc_at + ((note.n_descsz + 3) & ~3U);
    }
  }
  EXPECT_TRUE(found) << "no GNU ABI tag note";
}

TEST_F(Executable, FunctionsAreRoutinesOfTheirOwn) {
  const Elf64_Sym main_symbol = unique_symbol(image, "main");
  const Elf64_Sym exit_symbol = unique_symbol(image, "success_exit");
  for (const auto& symbol : {main_symbol, exit_symbol}) {
    EXPECT_EQ(ELF64_ST_TYPE(symbol.st_info), STT_FUNC);
    EXPECT_GT(symbol.st_size, 0U);
  }
  const bool disjoint = exit_symbol.st_value >= main_symbol.st_value + main_symbol.st_size ||
                        main_symbol.st_value >= exit_symbol.st_value + exit_symbol.st_size;
  EXPECT_TRUE(disjoint) << "success_exit lies inside main";
}

TEST_F(Executable, MessageIsWritableDataHoldingItsBytes) {
  const Elf64_Sym message = unique_symbol(image, "success_message");
  EXPECT_EQ(ELF64_ST_TYPE(message.st_info), STT_OBJECT);
  ASSERT_EQ(message.st_size, kMessage.size());
  const auto sections = image.sections();
  ASSERT_LT(message.st_shndx, sections.size());
  const Elf64_Shdr& home = sections[message.st_shndx];
  EXPECT_EQ(home.sh_type, static_cast<Elf64_Word>(SHT_PROGBITS));
  EXPECT_NE(home.sh_flags & SHF_WRITE, 0U);
  EXPECT_EQ(home.sh_flags & SHF_EXECINSTR, 0U);
  ASSERT_GE(message.st_value, home.sh_addr);
  EXPECT_EQ(image.at(home.sh_offset + (message.st_value - home.sh_addr), message.st_size), kMessage);
}

// The C library's indirect-function slots are written once at start-up; linked with -z now they
// lie inside GNU_RELRO, which start-up makes read-only, instead of in a writable .got.plt.
TEST_F(Executable, GlobalOffsetTableReadOnlyAfterStart) {
  const auto relro = segment_of_type(PT_GNU_RELRO);
  if (!relro) FAIL() << "no GNU_RELRO segment";
  const auto sections = image.sections();
  const Elf64_Shdr& names = sections.at(image.header().e_shstrndx);
  for (const auto& section : sections) {
    const std::string_view stored = image.at(names.sh_offset + section.sh_name, 9);
    const std::string_view name = stored.substr(0, stored.find('\0'));
    if (name != ".got" && name != ".got.plt") continue;
    EXPECT_GE(section.sh_addr, relro->p_vaddr) << name;
    EXPECT_LE(section.sh_addr + section.sh_size, relro->p_vaddr + relro->p_memsz)
        << name << " stays writable after start-up";
  }
}

}  // namespace
