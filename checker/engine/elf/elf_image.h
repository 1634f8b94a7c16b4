// Just enough of an ELF64 reader to look at the program's headers and symbol table. The program's
// file is little-endian wherever the checker runs: every field is read in that order, never the
// host's, so a big-endian host (s390x) reads it as an x86-64 one does.
#pragma once

#include <elf.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What the file's headers claim that the file does not hold, as a sentence.
struct ElfProblem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ElfNote {
  Elf64_Word type;
  std::string_view name;  // without its terminating zero
  std::string_view desc;
};

struct ElfImage {
  std::string bytes;

  Elf64_Ehdr header() const;
  std::vector<Elf64_Phdr> segments() const;
  std::vector<Elf64_Shdr> sections() const;
  std::vector<Elf64_Sym> symbols_named(std::string_view name) const;  // from .symtab
  // The names of the functions in .symtab that begin with `prefix`, sorted, each once.
  std::vector<std::string> function_names_starting(std::string_view prefix) const;
  // Each symbol of .symtab with its name.
  void each_symbol(const std::function<void(std::string_view, const Elf64_Sym&)>& visit) const;
  // `size` bytes at `offset`; `part` names them for the ElfProblem thrown when the file ends first.
  std::string_view at(Elf64_Off offset, std::uint64_t size, std::string_view part) const;
  std::string_view segment_bytes(const Elf64_Phdr& segment) const;  // what the file holds of it
  std::string_view section_bytes(const Elf64_Shdr& section) const;  // empty for SHT_NOBITS
  std::string section_name(const Elf64_Shdr& section) const;        // empty when it has none
  // What in the headers points outside the file or cannot be read as an x86-64 ELF64 file lays
  // it out (entry sizes, table indices), as a sentence; empty when every reader above is safe.
  std::string structure_problem() const;
};

// The notes of a PT_NOTE segment or SHT_NOTE section; a note that overruns the region ends them.
std::vector<ElfNote> notes_in(std::string_view region);
// A note's 4-byte word at `offset` of its descriptor, little-endian; nothing past its end.
std::optional<Elf64_Word> note_word(std::string_view desc, std::size_t offset);
// "16 GiB", "762,496 bytes": a size as a sentence says it.
std::string size_phrase(std::uint64_t bytes);

// Throws, saying in a sentence what else the file is, when it is not a 64-bit ELF file.
ElfImage load_elf(const std::string& path);
// The file at `path` read into `image`, every part its readers use checked to lie within it; or
// why not, as the sentence a case fails with ("the executable cannot be read as an ELF file: ...").
std::string read_sound_elf(const std::string& path, ElfImage& image);

// What in the file's headers makes the kernel refuse it as an executable (ENOEXEC), as a phrase
// ("its program headers end past the file's end"), or empty when the headers show nothing. Reads
// no more than the headers the file has.
std::string exec_format_problem(const std::string& path);
std::string exec_format_problem(const ElfImage& image);  // the same, of bytes already read

// Why the file at `path` cannot be read as an ELF64 file laid out within itself, as a phrase, or
// empty.
std::string layout_problem(const std::string& path);

// The one global symbol of that name, or why there is not exactly one.
struct SymbolLookup {
  std::optional<Elf64_Sym> symbol;
  std::string problem;
};
SymbolLookup find_symbol(const ElfImage& image, std::string_view name);
SymbolLookup find_symbol(const std::string& path, std::string_view name);  // the file unreadable, too
// The same, throwing the problem.
Elf64_Sym unique_symbol(const ElfImage& image, std::string_view name);
