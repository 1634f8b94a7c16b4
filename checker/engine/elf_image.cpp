#include "elf_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {
template <typename T>
std::vector<T> table(const ElfImage& image, Elf64_Off offset, std::size_t count) {
  std::vector<T> items(count);
  if (count == 0) return items;
  const std::string_view bytes = image.at(offset, count * sizeof(T));
  std::memcpy(items.data(), bytes.data(), bytes.size());
  return items;
}
}  // namespace

std::string_view ElfImage::at(Elf64_Off offset, std::size_t size) const {
  if (offset > bytes.size() || size > bytes.size() - offset) throw std::out_of_range("ELF read past end of file");
  return std::string_view(bytes).substr(offset, size);
}

const Elf64_Ehdr& ElfImage::header() const {
  at(0, sizeof(Elf64_Ehdr));
  return *reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
}

std::vector<Elf64_Phdr> ElfImage::segments() const {
  return table<Elf64_Phdr>(*this, header().e_phoff, header().e_phnum);
}

std::vector<Elf64_Shdr> ElfImage::sections() const {
  return table<Elf64_Shdr>(*this, header().e_shoff, header().e_shnum);
}

std::vector<Elf64_Sym> ElfImage::symbols_named(std::string_view name) const {
  std::vector<Elf64_Sym> found;
  const auto all = sections();
  for (const auto& section : all) {
    if (section.sh_type != SHT_SYMTAB || section.sh_link >= all.size()) continue;
    const auto& names = all[section.sh_link];
    for (const auto& symbol : table<Elf64_Sym>(*this, section.sh_offset, section.sh_size / sizeof(Elf64_Sym))) {
      if (symbol.st_name >= names.sh_size) continue;
      const auto rest = at(names.sh_offset + symbol.st_name, names.sh_size - symbol.st_name);
      if (rest.substr(0, rest.find('\0')) == name) found.push_back(symbol);
    }
  }
  return found;
}

namespace {

// What the file is, when it is not an executable of this kind, for a sentence about it.
std::string what_else(const std::string& bytes) {
  if (bytes.empty()) return "is empty";
  if (bytes.compare(0, 2, "#!") == 0) {
    std::string interpreter = bytes.substr(2, bytes.find('\n') - 2);
    interpreter.erase(0, interpreter.find_first_not_of(" \t"));
    interpreter.resize(std::min(interpreter.size(), interpreter.find_first_of(" \t")));
    return "is a script for " + (interpreter.empty() ? std::string("no interpreter") : interpreter) +
           ", not an executable";
  }
  if (bytes.compare(0, SELFMAG, ELFMAG, SELFMAG) != 0) return "is not an ELF executable";
  return "is a 32-bit ELF file, not a 64-bit one";
}

}  // namespace

ElfImage load_elf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("the program " + path + " cannot be opened");
  ElfImage image{std::string(std::istreambuf_iterator<char>(file), {})};
  if (image.bytes.size() < sizeof(Elf64_Ehdr) || image.at(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG) ||
      image.bytes[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error("the program " + path + " " + what_else(image.bytes));
  return image;
}

SymbolLookup find_symbol(const ElfImage& image, std::string_view name) {
  const std::vector<Elf64_Sym> named = image.symbols_named(name);
  std::vector<Elf64_Sym> global;
  std::copy_if(named.begin(), named.end(), std::back_inserter(global),
               [](const Elf64_Sym& symbol) { return ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL; });
  if (global.size() == 1) return {global.front(), ""};
  if (global.empty())
    return {std::nullopt, "the executable has no global symbol " + std::string(name) +
                              ": its symbols were stripped, or it is not this program"};
  return {std::nullopt, "the executable has " + std::to_string(global.size()) + " global symbols named " +
                            std::string(name) + ", where one is expected"};
}

SymbolLookup find_symbol(const std::string& path, std::string_view name) {
  try {
    return find_symbol(load_elf(path), name);
  } catch (const std::exception& error) {
    return {std::nullopt, error.what()};
  }
}

Elf64_Sym unique_symbol(const ElfImage& image, std::string_view name) {
  SymbolLookup found = find_symbol(image, name);
  if (!found.symbol) throw std::runtime_error(found.problem);
  return *found.symbol;
}
