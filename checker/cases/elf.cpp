// The shape of the executable: static, position-dependent, non-executable stack, named symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "elf_image.h"
#include "launch.h"

namespace {

// Judges the executable by what its ELF file says; the tests here launch nothing themselves.
// Before each test, SetUp loads the file into the fixture's image, and the test then finds its
// evidence through global_symbol, segment_of_type or a walk over sections or segments. The two
// problem helpers return text, where an empty string means that all is well, and the tests turn
// other text into failures. Most checks use ADD_FAILURE so that one run can report several
// defects; FAIL is kept for cases where the rest of the test would have nothing to examine.
std::string hex(Elf64_Addr address) {
  std::ostringstream text;
  text << "0x" << std::hex << address;
  return text.str();
}

// Why success_message is not the message's 17 bytes as writable data, or nothing when it is.
std::string message_problem(const ElfImage& image, const Elf64_Sym& message) {
  // The checks run from cheap to dependent: each later one relies on those before it, so the first
  // problem found is the one returned.
  if (ELF64_ST_TYPE(message.st_info) != STT_OBJECT) return "success_message is not a data object";
  if (message.st_size != kMessage.size())
    return "success_message is " + std::to_string(message.st_size) + " bytes long, not " +
           std::to_string(kMessage.size());
  const auto sections = image.sections();
  // This bound also turns away reserved indexes such as SHN_ABS, which lie above ordinary section
  // numbers and must not be used to index the table.
  if (message.st_shndx >= sections.size()) return "success_message lies in no section of the file";
  const Elf64_Shdr& home = sections[message.st_shndx];
  // SHT_PROGBITS rules out .bss, whose contents are not stored in the file, and also the null
  // section that an undefined symbol refers to.
  if (home.sh_type != SHT_PROGBITS || (home.sh_flags & SHF_WRITE) == 0 || (home.sh_flags & SHF_EXECINSTR) != 0)
    return "success_message lies in a section that is not writable data";
  // Addresses are unsigned, so without this test the subtraction below would wrap round to a huge
  // offset.
  if (message.st_value < home.sh_addr) return "success_message lies before the start of its section";
  const std::string_view section = image.section_bytes(home);
  const Elf64_Addr offset = message.st_value - home.sh_addr;
  // Comparing against the space left avoids a sum that could overflow. In a 32-byte section, the
  // 17 bytes fit at offset 15, where 17 are left, but not at offset 20, where only 12 are.
  if (offset > section.size() || message.st_size > section.size() - offset)
    return "success_message runs past the end of its section";
  const std::string_view bytes = section.substr(offset, message.st_size);
  if (bytes != kMessage) return "success_message holds \"" + escaped(bytes) + "\", not the message";
  return "";
}

class Executable : public ::testing::Test {
 protected:
  ElfImage image;

  // A file that is not an executable, or whose headers point outside it, fails every case here
  // with the one sentence that says so; past this, every part the cases read lies in the file.
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no case works on a
    // half-read image.
    if (const std::string problem = read_sound_elf(program_path(), image); !problem.empty()) FAIL() << problem;
  }

  // The one global symbol of that name; a failure saying why when there is not exactly one.
  std::optional<Elf64_Sym> global_symbol(std::string_view name) const {
    SymbolLookup found = find_symbol(image, name);
    // FAIL cannot be used in a function that returns a value, so the failure is recorded here and
    // the caller must stop by itself when the result is empty.
    if (!found.symbol) ADD_FAILURE() << found.problem;
    return found.symbol;
  }

  // Gives the first segment of that type, copied so that it outlives the local list, or nothing
  // when there is none; absence is not a failure here, as some callers want exactly that.
  std::optional<Elf64_Phdr> segment_of_type(Elf64_Word type) const {
    const auto all = image.segments();
    const auto found =
        std::find_if(all.begin(), all.end(), [type](const Elf64_Phdr& segment) { return segment.p_type == type; });
    return found == all.end() ? std::nullopt : std::optional<Elf64_Phdr>(*found);
  }
};

// Each field of the ELF header as an x86-64 Linux executable has it, so that every tool that reads
// the file reads it as the kernel does.
std::string header_problems(const Elf64_Ehdr& header) {
  std::string problems;
  // Adds one line for each field that differs, so a header with two wrong fields yields both
  // sentences in a single failure.
  const auto field = [&problems](const char* name, unsigned long long value, unsigned long long standard,
                                 const char* meaning) {
    if (value != standard)
      problems += std::string("the ELF header's ") + name + " is " + std::to_string(value) + ", not " +
                  std::to_string(standard) + " (" + meaning + ")\n";
  };
  field("EI_DATA", static_cast<unsigned char>(header.e_ident[EI_DATA]), ELFDATA2LSB, "little-endian, as x86-64 is");
  field("EI_VERSION", static_cast<unsigned char>(header.e_ident[EI_VERSION]), EV_CURRENT, "the one ELF version");
  field("e_version", header.e_version, EV_CURRENT, "the one ELF version");
  field("e_ehsize", header.e_ehsize, sizeof(Elf64_Ehdr), "the size of an ELF64 header");
  // Drops the newline after the last sentence; an empty string has nothing to drop.
  if (!problems.empty()) problems.pop_back();
  return problems;
}

TEST_F(Executable, StaticPositionDependentX86_64) {
  if (const std::string problems = header_problems(image.header()); !problems.empty()) ADD_FAILURE() << problems;
  const Elf64_Half type = image.header().e_type;
  // A statically linked position-independent executable is ET_DYN too, so this type gets a message
  // of its own rather than being called no executable.
  if (type == ET_DYN)
    ADD_FAILURE() << "the executable is position-independent (ELF type ET_DYN), not position-dependent (ET_EXEC)";
  else if (type != ET_EXEC)
    ADD_FAILURE() << "the file is of ELF type " << type << ", not an executable of type ET_EXEC";
  if (image.header().e_machine != EM_X86_64)
    ADD_FAILURE() << "the executable is for ELF machine " << image.header().e_machine << ", not x86-64 (" << EM_X86_64
                  << ")";
  if (const auto interpreter = segment_of_type(PT_INTERP)) {
    // The segment holds the loader's path ended by a zero byte, which is cut off for the message;
    // if there were none, the whole segment would be shown.
    const std::string_view named = image.segment_bytes(*interpreter);
    ADD_FAILURE() << "the executable is dynamically linked: it asks for the dynamic loader "
                  << named.substr(0, named.find('\0'));
  }
  // Checked apart from the interpreter, because a file can carry a dynamic segment without naming
  // a loader.
  if (segment_of_type(PT_DYNAMIC))
    ADD_FAILURE() << "the executable carries dynamic linking information (a PT_DYNAMIC segment)";
}

TEST_F(Executable, StackNotExecutable) {
  const auto stack = segment_of_type(PT_GNU_STACK);
  if (!stack) FAIL() << "without PT_GNU_STACK the kernel may make the stack executable";
  // The segment's mere presence is not enough: its flags are what ask for the stack's permissions.
  if ((stack->p_flags & PF_X) != 0) ADD_FAILURE() << "the stack is executable: PT_GNU_STACK carries PF_X";
}

TEST_F(Executable, CarriesLinuxAbiNote) {
  bool found = false;
  // Notes may be spread over several PT_NOTE segments, so each of them is searched.
  for (const auto& segment : image.segments()) {
    if (segment.p_type != PT_NOTE) continue;
    for (const ElfNote& note : notes_in(image.segment_bytes(segment))) {
      // Note types are numbered separately by each owner, so the name must match as well. The
      // descriptor needs 16 bytes: one word for the system and three for the kernel version.
      if (note.type != NT_GNU_ABI_TAG || note.name != "GNU" || note.desc.size() < 16) continue;
      if (const Elf64_Word system = note_word(note.desc, 0).value_or(0); system != ELF_NOTE_OS_LINUX)
        ADD_FAILURE() << "the GNU ABI tag note names operating system " << system << ", not Linux ("
                      << ELF_NOTE_OS_LINUX << ")";
      // Set even when the system is wrong, so that such a note is not also reported as missing.
      found = true;
    }
  }
  if (!found) ADD_FAILURE() << "the executable carries no GNU ABI tag note (NT_GNU_ABI_TAG in a PT_NOTE segment)";
}

TEST_F(Executable, FunctionsAreRoutinesOfTheirOwn) {
  const auto main_found = global_symbol("main");
  const auto exit_found = global_symbol("success_exit");
  // Both lookups come before this return, so if both symbols are missing, both are reported.
  if (!main_found || !exit_found) return;
  const Elf64_Sym& main_symbol = *main_found;
  const Elf64_Sym& exit_symbol = *exit_found;
  for (const auto& [name, symbol] : {std::pair{"main", main_symbol}, std::pair{"success_exit", exit_symbol}}) {
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC)
      ADD_FAILURE() << name << " is not a function: its symbol is of type " << ELF64_ST_TYPE(symbol.st_info)
                    << ", not STT_FUNC (" << STT_FUNC << ")";
    // An empty range could pass the overlap test below without proving anything, so a size of zero
    // is a failure in itself.
    if (symbol.st_size == 0) ADD_FAILURE() << name << " has no size: its symbol says 0 bytes";
  }
  // Ranges exclude their end, so routines may touch. With main at 0x1000 and 0x20 bytes long,
  // success_exit at 0x1020 is separate, while at 0x1010 neither comparison holds and the test
  // fails.
  const bool disjoint = exit_symbol.st_value >= main_symbol.st_value + main_symbol.st_size ||
                        main_symbol.st_value >= exit_symbol.st_value + exit_symbol.st_size;
  if (!disjoint) ADD_FAILURE() << "success_exit lies inside main, not in a routine of its own";
}

TEST_F(Executable, MessageIsWritableDataHoldingItsBytes) {
  const auto found = global_symbol("success_message");
  if (!found) return;
  const std::string problem = message_problem(image, *found);
  if (!problem.empty()) ADD_FAILURE() << problem;
}

// The C library's indirect-function slots are written once at start-up; linked with -z now they
// lie inside GNU_RELRO, which start-up makes read-only, instead of in a writable .got.plt.
TEST_F(Executable, GlobalOffsetTableReadOnlyAfterStart) {
  const auto relro = segment_of_type(PT_GNU_RELRO);
  // Everything below is measured against this segment, so the test cannot go on without it.
  if (!relro) FAIL() << "no GNU_RELRO segment";
  for (const auto& section : image.sections()) {
    const std::string name = image.section_name(section);
    // Either section may be absent from the file; only those present are checked.
    if (name != ".got" && name != ".got.plt") continue;
    // The whole section must fit, not just its start. With GNU_RELRO from 0x4000 to 0x5000, a
    // section at 0x4f00 passes with 0x100 bytes and fails with 0x108. The size in memory counts
    // here, since the protection applies to the loaded range.
    const bool inside =
        section.sh_addr >= relro->p_vaddr && section.sh_addr + section.sh_size <= relro->p_vaddr + relro->p_memsz;
    if (!inside)
      ADD_FAILURE() << name << " stays writable after start-up: it lies at " << hex(section.sh_addr) << " to "
                    << hex(section.sh_addr + section.sh_size) << ", outside GNU_RELRO (" << hex(relro->p_vaddr)
                    << " to " << hex(relro->p_vaddr + relro->p_memsz) << ")";
  }
}

}  // namespace
