/*
 * Reads an ELF file into memory, checks that it is a 64-bit one and looks up its headers, notes
 * and symbols by offset. ElfImage::at is the gate for those reads: it throws std::out_of_range for
 * a range outside the file, and record and table build host-order structs from what it returns.
 * Symbol lookup goes from the section table to .symtab and its linked names, then narrows the
 * matches to one global symbol. The path form of find_symbol returns a failure as text, whereas
 * load_elf and unique_symbol throw it.
 */
#include "elf_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

// The file's bytes, least significant first, as a value of the host's.
template <typename Field>
void from_little_endian(Field& field) {
  // Bytes are gathered by position, not by the host's layout: 00 10 in a two-byte field becomes
  // 0x10, then 0x1000. `value` limits a field to eight bytes, and a field must be turned only
  // once.
  unsigned char bytes[sizeof field];
  std::memcpy(bytes, &field, sizeof field);
  std::uint64_t value = 0;
  for (std::size_t index = sizeof field; index-- > 0;) value = (value << 8U) | bytes[index];
  field = static_cast<Field>(value);
}

// A call with one field prefers the non-variadic overload, which is what stops the fold from
// calling itself.
template <typename... Fields>
void from_little_endian(Fields&... fields) {
  (from_little_endian<Fields>(fields), ...);
}

// Each record's fields in the file's order, as the ELF format lays them out (the byte
// arrays, e_ident, need no turning).
void decode(Elf64_Ehdr& header) {
  from_little_endian(header.e_type, header.e_machine, header.e_version, header.e_entry, header.e_phoff, header.e_shoff,
                     header.e_flags, header.e_ehsize, header.e_phentsize, header.e_phnum, header.e_shentsize,
                     header.e_shnum, header.e_shstrndx);
}
void decode(Elf64_Phdr& segment) {
  from_little_endian(segment.p_type, segment.p_flags, segment.p_offset, segment.p_vaddr, segment.p_paddr,
                     segment.p_filesz, segment.p_memsz, segment.p_align);
}
void decode(Elf64_Shdr& section) {
  from_little_endian(section.sh_name, section.sh_type, section.sh_flags, section.sh_addr, section.sh_offset,
                     section.sh_size, section.sh_link, section.sh_info, section.sh_addralign, section.sh_entsize);
}
// The two fields left out, st_info and st_other, are one byte each.
void decode(Elf64_Sym& symbol) { from_little_endian(symbol.st_name, symbol.st_shndx, symbol.st_value, symbol.st_size); }
void decode(Elf64_Nhdr& note) { from_little_endian(note.n_namesz, note.n_descsz, note.n_type); }
void decode(Elf64_Word& word) { from_little_endian(word); }

template <typename T>
T record(const ElfImage& image, Elf64_Off offset) {
  T item{};
  const std::string_view bytes = image.at(offset, sizeof item);
  // Copied rather than read in place, since the offset may not suit T's alignment.
  std::memcpy(&item, bytes.data(), bytes.size());
  decode(item);
  return item;
}

template <typename T>
std::vector<T> table(const ElfImage& image, Elf64_Off offset, std::size_t count) {
  image.at(offset, count * sizeof(T));  // the whole table within the file, before any of it is read
  std::vector<T> items;
  items.reserve(count);
  // Entries lie sizeof(T) apart whatever the header states. Each record is checked again by at(),
  // which cannot fail once the whole table has passed.
  for (std::size_t index = 0; index < count; ++index) items.push_back(record<T>(image, offset + (index * sizeof(T))));
  return items;
}

}  // namespace

std::string_view ElfImage::at(Elf64_Off offset, std::size_t size) const {
  // Subtracting from the file's size avoids offset + size, which could wrap and look small. In a
  // 100-byte file offset 90 allows up to 10 bytes, and offset 100 allows only 0.
  if (offset > bytes.size() || size > bytes.size() - offset) throw std::out_of_range("ELF read past end of file");
  return std::string_view(bytes).substr(offset, size);
}

Elf64_Ehdr ElfImage::header() const { return record<Elf64_Ehdr>(*this, 0); }
Elf64_Nhdr ElfImage::note_at(Elf64_Off offset) const { return record<Elf64_Nhdr>(*this, offset); }
Elf64_Word ElfImage::word_at(Elf64_Off offset) const { return record<Elf64_Word>(*this, offset); }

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
    // sh_link is the index of the section with the symbol names; the range test must come before
    // `all` is indexed with it.
    if (section.sh_type != SHT_SYMTAB || section.sh_link >= all.size()) continue;
    const auto& names = all[section.sh_link];
    // The division ignores a partial last entry, and the product formed again in table() therefore
    // never exceeds sh_size.
    for (const auto& symbol : table<Elf64_Sym>(*this, section.sh_offset, section.sh_size / sizeof(Elf64_Sym))) {
      if (symbol.st_name >= names.sh_size) continue;
      // The view ends with the names table, so a name lacking its zero byte stops there and does
      // not run into the next section. A table reaching past the file's end throws from here.
      const auto rest = at(names.sh_offset + symbol.st_name, names.sh_size - symbol.st_name);
      if (rest.substr(0, rest.find('\0')) == name) found.push_back(symbol);
    }
  }
  return found;
}

namespace {

// What the file is, when it is not an executable of this kind, for a sentence about it.
std::string what_else(const std::string& bytes) {
  // Expects bytes that is_elf64 turned down, and tries the causes in order. The last answer is
  // left for a full-length header with the right magic but another class.
  if (bytes.empty()) return "is empty";
  if (bytes.compare(0, 2, "#!") == 0) {
    // With no line feed, npos - 2 still exceeds any file's length and the whole rest is taken. "#!
    // /bin/sh -e" loses its leading blank, then everything from the next blank on, leaving
    // "/bin/sh".
    std::string interpreter = bytes.substr(2, bytes.find('\n') - 2);
    interpreter.erase(0, interpreter.find_first_not_of(" \t"));
    interpreter.resize(std::min(interpreter.size(), interpreter.find_first_of(" \t")));
    return "is a script for " + (interpreter.empty() ? std::string("no interpreter") : interpreter) +
           ", not an executable";
  }
  if (bytes.compare(0, SELFMAG, ELFMAG, SELFMAG) != 0) return "is not an ELF executable";
  if (bytes.size() < sizeof(Elf64_Ehdr))
    return "ends after " + std::to_string(bytes.size()) + " bytes, inside its " + std::to_string(sizeof(Elf64_Ehdr)) +
           "-byte ELF header";
  return "is a 32-bit ELF file, not a 64-bit one";
}

bool is_elf64(const std::string& bytes) {
  // The class byte is read last, once the length is known to cover it.
  return bytes.size() >= sizeof(Elf64_Ehdr) && bytes.compare(0, SELFMAG, ELFMAG, SELFMAG) == 0 &&
         bytes[EI_CLASS] == ELFCLASS64;
}

std::optional<ElfImage> read_image(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // Only a failed open gives nullopt; an empty file gives an image without bytes.
  if (!file) return std::nullopt;
  return ElfImage{std::string(std::istreambuf_iterator<char>(file), {})};
}

}  // namespace

ElfImage load_elf(const std::string& path) {
  std::optional<ElfImage> image = read_image(path);
  if (!image) throw std::runtime_error("the program " + path + " cannot be opened");
  if (!is_elf64(image->bytes)) throw std::runtime_error("the program " + path + " " + what_else(image->bytes));
  return *std::move(image);
}

std::string exec_format_problem(const std::string& path) {
  // A path that cannot be opened becomes an image without bytes and is reported as empty.
  const ElfImage image = read_image(path).value_or(ElfImage{});
  if (!is_elf64(image.bytes)) return "it " + what_else(image.bytes);
  const Elf64_Ehdr header = image.header();
  if (header.e_machine != EM_X86_64)
    return "it is for ELF machine " + std::to_string(header.e_machine) + ", not x86-64";
  if (header.e_phentsize != sizeof(Elf64_Phdr))
    return "its program-header entries are " + std::to_string(header.e_phentsize) + " bytes, not " +
           std::to_string(sizeof(Elf64_Phdr));
  try {
    // Called for its range check alone. Entry size is compared beforehand because the table is
    // measured in sizeof(Elf64_Phdr) steps.
    image.segments();
  } catch (const std::out_of_range&) {
    return "its program headers end past the file's end";
  }
  return "";
}

SymbolLookup find_symbol(const ElfImage& image, std::string_view name) {
  const std::vector<Elf64_Sym> named = image.symbols_named(name);
  std::vector<Elf64_Sym> global;
  // Only STB_GLOBAL counts, so local or weak symbols sharing the name do not make the answer
  // ambiguous.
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
    // Failures to load and out-of-range table reads both end in the catch below, so the caller
    // gets either a symbol or a problem.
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
