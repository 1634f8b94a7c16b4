// Just enough of an ELF64 reader to look at the program's headers and symbol table. The program's
// file is little-endian wherever the checker runs: every field is read in that order, never the
// host's, so a big-endian host (s390x) reads it as an x86-64 one does.
#pragma once

#include <elf.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ElfImage {
  std::string bytes;

  Elf64_Ehdr header() const;
  std::vector<Elf64_Phdr> segments() const;
  std::vector<Elf64_Shdr> sections() const;
  std::vector<Elf64_Sym> symbols_named(std::string_view name) const;  // from .symtab
  std::string_view at(Elf64_Off offset, std::size_t size) const;      // bounds-checked
  Elf64_Nhdr note_at(Elf64_Off offset) const;                         // a note's header
  Elf64_Word word_at(Elf64_Off offset) const;                         // a note's 4-byte word
};

// Throws, saying in a sentence what else the file is, when it is not a 64-bit ELF file.
ElfImage load_elf(const std::string& path);

// What in the file's headers makes the kernel refuse it as an executable (ENOEXEC), as a phrase
// ("its program headers end past the file's end"), or empty when the headers show nothing. Reads
// no more than the headers the file has.
std::string exec_format_problem(const std::string& path);

// The one global symbol of that name, or why there is not exactly one.
struct SymbolLookup {
  std::optional<Elf64_Sym> symbol;
  std::string problem;
};
SymbolLookup find_symbol(const ElfImage& image, std::string_view name);
SymbolLookup find_symbol(const std::string& path, std::string_view name);  // the file unreadable, too
// The same, throwing the problem.
Elf64_Sym unique_symbol(const ElfImage& image, std::string_view name);
