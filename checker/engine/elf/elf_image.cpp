/*
 * Reads a whole ELF file into memory and answers questions about its headers, segments, sections,
 * symbols and notes. load_elf admits only files with the ELF magic, the 64-bit class and room for
 * a full header; the image's methods then decode records from its bytes afresh on each call. Reads
 * at offsets the file gives go through ElfImage::at, which throws ElfProblem when a range leaves
 * the file. The functions that return a problem turn such failures into sentences, with an empty
 * string for none. Returned string views point into the image's bytes, so the image must outlive
 * them.
 */
#include "elf_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

// The file's bytes, least significant first, as a value of the host's.
template <typename Field>
void from_little_endian(Field& field) {
  // The field arrives holding the file's raw bytes, and shifting them together from the last to
  // the first gives the same value on a host of either byte order. Bytes 3e 00 become 0x00, then
  // 0x003e. Running this twice on one field would undo it on a big-endian host, so each record is
  // decoded once.
  unsigned char bytes[sizeof field];
  std::memcpy(bytes, &field, sizeof field);
  std::uint64_t value = 0;
  for (std::size_t index = sizeof field; index-- > 0;) value = (value << 8U) | bytes[index];
  field = static_cast<Field>(value);
}

// For a single field, overload resolution prefers the plain template above as the more
// specialised, so the fold below does not call itself.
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
// st_info and st_other are single bytes and have no order to turn.
void decode(Elf64_Sym& symbol) { from_little_endian(symbol.st_name, symbol.st_shndx, symbol.st_value, symbol.st_size); }
void decode(Elf64_Nhdr& note) { from_little_endian(note.n_namesz, note.n_descsz, note.n_type); }
void decode(Elf64_Word& word) { from_little_endian(word); }

// Copying with memcpy lets a record start at any offset, aligned or not. Throws ElfProblem, with
// `part` as the subject of its sentence, when the record does not fit in the file.
template <typename T>
T record(const ElfImage& image, Elf64_Off offset, std::string_view part) {
  T item{};
  const std::string_view bytes = image.at(offset, sizeof item, part);
  std::memcpy(&item, bytes.data(), bytes.size());
  decode(item);
  return item;
}

// Fields beyond the end of a short view stay zero instead of being read from outside it, so a
// caller that needs a whole record must check the length first.
template <typename T>
T record(std::string_view bytes) {
  T item{};
  std::memcpy(&item, bytes.data(), std::min(bytes.size(), sizeof item));
  decode(item);
  return item;
}

// Each count the headers give is at most 65,535, or a size divided by the entry's: `count`
// entries never overflow.
template <typename T>
std::vector<T> table(const ElfImage& image, Elf64_Off offset, std::size_t count, std::string_view part) {
  // This one check also bounds the allocation below, as a table that passes it is no larger than
  // the file. It runs for a count of 0 too, so an offset past the file's end throws even for an
  // empty table.
  const std::string_view bytes = image.at(offset, count * sizeof(T), part);  // all of it, before any is read
  std::vector<T> items;
  items.reserve(count);
  for (std::size_t index = 0; index < count; ++index) items.push_back(record<T>(bytes.substr(index * sizeof(T))));
  return items;
}

// Works from the right, so earlier insertions do not shift the later positions: 1234567 becomes
// 1234,567 and then 1,234,567.
std::string with_commas(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// "a PT_LOAD segment", as a sentence names it.
std::string segment_phrase(Elf64_Word type) {
  switch (type) {
    case PT_LOAD: return "a PT_LOAD segment";
    case PT_DYNAMIC: return "a PT_DYNAMIC segment";
    case PT_INTERP: return "a PT_INTERP segment";
    case PT_NOTE: return "a PT_NOTE segment";
    case PT_PHDR: return "a PT_PHDR segment";
    case PT_TLS: return "a PT_TLS segment";
    case PT_GNU_STACK: return "a PT_GNU_STACK segment";
    case PT_GNU_RELRO: return "a PT_GNU_RELRO segment";
    case PT_GNU_PROPERTY: return "a PT_GNU_PROPERTY segment";
    default: return "a segment of type " + std::to_string(type);
  }
}

}  // namespace

std::string size_phrase(std::uint64_t bytes) {
  if (bytes < 1024) return with_commas(bytes) + (bytes == 1 ? " byte" : " bytes");
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  // `whole` is rounded down and serves to pick the unit and to tell whether a decimal is needed:
  // 2048 gives whole 2 and exact 2.0, hence "2 KiB", while 1536 gives whole 1 and exact 1.5, hence
  // "1.5 KiB".
  std::uint64_t whole = bytes / 1024;
  while (whole >= 1024 && unit + 1 < std::size(kUnits)) {
    whole /= 1024;
    ++unit;
  }
  const double exact = static_cast<double>(bytes) / std::pow(1024.0, static_cast<double>(unit + 1));
  char text[32];
  (void)std::snprintf(text, sizeof text, exact == static_cast<double>(whole) ? "%.0f %s" : "%.1f %s", exact,
                      kUnits[unit]);
  return text;
}

std::string_view ElfImage::at(Elf64_Off offset, std::uint64_t size, std::string_view part) const {
  // Written as a subtraction because offset + size could wrap around and seem to fit. The first
  // test keeps the subtraction itself from wrapping. In a 100-byte file, offset 90 with size 10
  // passes and size 11 throws; offset 100 with size 0 gives an empty view.
  if (offset > bytes.size() || size > bytes.size() - offset)
    throw ElfProblem(std::string(part) + " claims " + size_phrase(size) + " at offset " + with_commas(offset) +
                     ", past the end of the " + with_commas(bytes.size()) + "-byte file");
  return std::string_view(bytes).substr(offset, size);
}

Elf64_Ehdr ElfImage::header() const { return record<Elf64_Ehdr>(*this, 0, "the ELF header"); }

std::vector<Elf64_Phdr> ElfImage::segments() const {
  const Elf64_Ehdr ehdr = header();
  // The table is stepped through by sizeof(Elf64_Phdr), not by e_phentsize, so the entries are
  // meaningful only where the two agree; structure_problem and exec_format_problem compare them
  // before they call this.
  return table<Elf64_Phdr>(*this, ehdr.e_phoff, ehdr.e_phnum, "the program-header table");
}

std::vector<Elf64_Shdr> ElfImage::sections() const {
  const Elf64_Ehdr ehdr = header();
  return table<Elf64_Shdr>(*this, ehdr.e_shoff, ehdr.e_shnum, "the section-header table");
}

std::string_view ElfImage::segment_bytes(const Elf64_Phdr& segment) const {
  return at(segment.p_offset, segment.p_filesz, segment_phrase(segment.p_type));
}

std::string_view ElfImage::section_bytes(const Elf64_Shdr& section) const {
  // Such a section (.bss, for one) occupies no bytes in the file, and its sh_size is a size in
  // memory that may well reach past the file's end.
  if (section.sh_type == SHT_NOBITS) return {};
  std::string part;
  if (section.sh_type == SHT_SYMTAB) {
    part = "the symbol table";
  } else {
    const std::string name = section_name(section);
    part = "the section " + (name.empty() ? std::string("without a name") : name);
  }
  return at(section.sh_offset, section.sh_size, part);
}

std::string ElfImage::section_name(const Elf64_Shdr& section) const {
  const Elf64_Ehdr ehdr = header();
  // An empty name stands for a file without a name table, and below for a name offset outside that
  // table. A name table that itself lies outside the file throws instead.
  if (ehdr.e_shstrndx == SHN_UNDEF || ehdr.e_shstrndx >= ehdr.e_shnum) return "";
  const Elf64_Shdr names =
      record<Elf64_Shdr>(*this, ehdr.e_shoff + (ehdr.e_shstrndx * sizeof(Elf64_Shdr)), "the section-header table");
  const std::string_view all = at(names.sh_offset, names.sh_size, "the section-name table");
  if (section.sh_name >= all.size()) return "";
  const std::string_view rest = all.substr(section.sh_name);
  // When no zero follows, find gives npos and the name runs to the table's end.
  return std::string(rest.substr(0, rest.find('\0')));
}

// Visits the symbols of SHT_SYMTAB sections, not the dynamic ones, so a stripped file yields none.
// The name handed to `visit` is a view into the image, to be copied if it must outlive it.
void ElfImage::each_symbol(const std::function<void(std::string_view, const Elf64_Sym&)>& visit) const {
  const auto all = sections();
  for (const auto& section : all) {
    // sh_link is the index of the section that holds this table's names; it comes from the file
    // and is checked before it indexes `all`.
    if (section.sh_type != SHT_SYMTAB || section.sh_link >= all.size()) continue;
    const std::string_view names = section_bytes(all[section.sh_link]);
    const std::string_view symbols = section_bytes(section);
    // The division drops a partial entry at the end: 100 bytes hold four entries of 24 bytes, and
    // the last 4 bytes are ignored.
    for (const auto& symbol :
         table<Elf64_Sym>(*this, section.sh_offset, symbols.size() / sizeof(Elf64_Sym), "the symbol table")) {
      if (symbol.st_name >= names.size()) continue;
      const std::string_view rest = names.substr(symbol.st_name);
      visit(rest.substr(0, rest.find('\0')), symbol);
    }
  }
}

std::vector<Elf64_Sym> ElfImage::symbols_named(std::string_view name) const {
  std::vector<Elf64_Sym> found;
  each_symbol([&](std::string_view symbol_name, const Elf64_Sym& symbol) {
    if (symbol_name == name) found.push_back(symbol);
  });
  return found;
}

std::vector<std::string> ElfImage::function_names_starting(std::string_view prefix) const {
  std::vector<std::string> found;
  each_symbol([&](std::string_view symbol_name, const Elf64_Sym& symbol) {
    // A name shorter than the prefix gives a shorter substr, which compares unequal.
    if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol_name.substr(0, prefix.size()) == prefix)
      found.emplace_back(symbol_name);
  });
  // std::unique removes only neighbouring duplicates, hence the sort first. A name can occur twice
  // when two source files each have a static function called that.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// The order of the checks matters. The length comes first because header() would throw outside the
// try block below, and the entry sizes come before the tables that are read with those sizes
// assumed.
std::string ElfImage::structure_problem() const {
  if (bytes.size() < sizeof(Elf64_Ehdr))
    return "the file ends after " + with_commas(bytes.size()) + " bytes, inside its 64-byte ELF header";
  const Elf64_Ehdr ehdr = header();
  if (ehdr.e_phnum > 0 && ehdr.e_phentsize != sizeof(Elf64_Phdr))
    return "its program-header entries are " + size_phrase(ehdr.e_phentsize) + " (e_phentsize), not " +
           std::to_string(sizeof(Elf64_Phdr));
  if (ehdr.e_shoff != 0 && ehdr.e_shentsize != sizeof(Elf64_Shdr))
    return "its section-header entries are " + size_phrase(ehdr.e_shentsize) + " (e_shentsize), not " +
           std::to_string(sizeof(Elf64_Shdr));
  if (ehdr.e_shoff != 0 && ehdr.e_shnum == 0)
    return "its section count is kept outside its ELF header (e_shnum 0), which no linker writes for a file this "
           "small";
  // Past this test e_shstrndx is a valid index whenever there are sections, which the lookup in
  // `all` below relies on.
  if (ehdr.e_shnum > 0 && ehdr.e_shstrndx >= ehdr.e_shnum)
    return "its section names are in section " + std::to_string(ehdr.e_shstrndx) + " (e_shstrndx), but it has " +
           std::to_string(ehdr.e_shnum) + " sections";
  try {
    // The bytes are not used: the call is made for the ElfProblem it throws when the segment
    // leaves the file.
    for (const auto& segment : segments()) segment_bytes(segment);
    const auto all = sections();
    if (!all.empty()) at(all[ehdr.e_shstrndx].sh_offset, all[ehdr.e_shstrndx].sh_size, "the section-name table");
    for (const auto& section : all) {
      section_bytes(section);
      if (section.sh_type != SHT_SYMTAB) continue;
      if (section.sh_entsize != sizeof(Elf64_Sym))
        return "its symbol table's entries are " + size_phrase(section.sh_entsize) + " (sh_entsize), not " +
               std::to_string(sizeof(Elf64_Sym));
      if (section.sh_link >= all.size())
        return "its symbol table's names are in section " + std::to_string(section.sh_link) +
               " (sh_link), but it has " + std::to_string(all.size()) + " sections";
    }
  } catch (const ElfProblem& problem) {
    return problem.what();
  }
  return "";
}

// Each note is a 12-byte header, a name and a descriptor, the latter two padded to 4 bytes. With a
// 4-byte name and a 20-byte descriptor at offset 0, the name is at 12, the descriptor at 16 and
// the next note at 36. A note that does not fit ends the walk, and those before it are still
// returned.
std::vector<ElfNote> notes_in(std::string_view region) {
  std::vector<ElfNote> notes;
  constexpr std::size_t kHeader = sizeof(Elf64_Nhdr);
  // The sum is made in 64 bits: a 32-bit size of 0xffffffff rounds up to 0x100000000 and fails the
  // range test, where in 32 bits it would wrap to 0 and pass.
  const auto padded = [](std::uint64_t size) { return (size + 3) & ~std::uint64_t{3}; };
  // `at` never exceeds the region's size, so this unsigned subtraction cannot wrap.
  for (std::size_t at = 0; region.size() - at >= kHeader;) {
    const auto note = record<Elf64_Nhdr>(region.substr(at, kHeader));
    const std::size_t name_at = at + kHeader;
    if (padded(note.n_namesz) > region.size() - name_at) break;
    const std::size_t desc_at = name_at + padded(note.n_namesz);
    if (note.n_descsz > region.size() - desc_at) break;
    std::string_view name = region.substr(name_at, note.n_namesz);
    // n_namesz counts the terminating zero, which is dropped so that the name compares equal to a
    // plain "GNU".
    if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    notes.push_back({note.n_type, name, region.substr(desc_at, note.n_descsz)});
    // The last descriptor may lack its padding, and the step is then cut to what is left, which
    // ends the loop.
    at = desc_at + std::min<std::uint64_t>(padded(note.n_descsz), region.size() - desc_at);
  }
  return notes;
}

// None when the four bytes do not all lie inside: a 16-byte descriptor has a word at offset 12 but
// none at 13.
std::optional<Elf64_Word> note_word(std::string_view desc, std::size_t offset) {
  if (offset > desc.size() || desc.size() - offset < sizeof(Elf64_Word)) return std::nullopt;
  return record<Elf64_Word>(desc.substr(offset, sizeof(Elf64_Word)));
}

namespace {

// What the file is, when it is not an executable of this kind, for a sentence about it.
std::string what_else(const std::string& bytes) {
  if (bytes.empty()) return "is empty";
  if (bytes.compare(0, 2, "#!") == 0) {
    // "#! /bin/sh -e" is cut down to "/bin/sh": the blanks before it go first, then everything
    // from the next blank on. Without a line feed, npos - 2 is still a huge length, which substr
    // clips to the end.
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
  // Callers come here once is_elf64 has refused the file, so after the tests for the magic and the
  // length the class byte is the remaining cause.
  return "is a 32-bit ELF file, not a 64-bit one";
}

bool is_elf64(const std::string& bytes) {
  // The length is tested first, so that the class byte may be indexed and header() can later read
  // a complete header without throwing.
  return bytes.size() >= sizeof(Elf64_Ehdr) && bytes.compare(0, SELFMAG, ELFMAG, SELFMAG) == 0 &&
         bytes[EI_CLASS] == ELFCLASS64;
}

std::optional<ElfImage> read_image(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread might execute
  // meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // In blocks of 64 KiB: a character at a time, and then a stream's blocks of 8 KiB, the checker's
  // processes spent more on reading the program's image than on some of its launches.
  std::string bytes;
  std::array<char, 65536> block{};
  // The read is in the loop's condition, so `continue` after an interrupting signal tries again
  // and nothing already gathered is lost. A directory opens but fails in read, and so comes back
  // as none, like a file that did not open.
  for (ssize_t got = 0; (got = read(fd, block.data(), block.size())) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return std::nullopt;
    }
    bytes.append(block.data(), static_cast<std::size_t>(got));
  }
  close(fd);
  return ElfImage{std::move(bytes)};
}

}  // namespace

ElfImage load_elf(const std::string& path) {
  std::optional<ElfImage> image = read_image(path);
  if (!image) throw std::runtime_error("the program " + path + " cannot be opened");
  // This settles the kind of file alone; offsets and sizes in its headers are still unchecked, and
  // a caller that needs them sound asks structure_problem.
  if (!is_elf64(image->bytes)) throw std::runtime_error("the program " + path + " " + what_else(image->bytes));
  return *std::move(image);
}

std::string exec_format_problem(const std::string& path) {
  return exec_format_problem(read_image(path).value_or(ElfImage{}));
}

// Looks at the header and the program-header table alone. Damaged sections, or a segment whose
// contents leave the file, are found by structure_problem instead.
std::string exec_format_problem(const ElfImage& image) {
  if (!is_elf64(image.bytes)) return "it " + what_else(image.bytes);
  const Elf64_Ehdr header = image.header();
  if (header.e_machine != EM_X86_64)
    return "it is for ELF machine " + std::to_string(header.e_machine) + ", not x86-64";
  if (header.e_phentsize != sizeof(Elf64_Phdr))
    return "its program-header entries are " + std::to_string(header.e_phentsize) + " bytes, not " +
           std::to_string(sizeof(Elf64_Phdr));
  try {
    image.segments();
  } catch (const ElfProblem&) {
    return "its program headers end past the file's end";
  }
  return "";
}

std::string layout_problem(const std::string& path) {
  try {
    return load_elf(path).structure_problem();
  } catch (const std::exception& error) {
    return error.what();
  }
}

SymbolLookup find_symbol(const ElfImage& image, std::string_view name) {
  const std::vector<Elf64_Sym> named = image.symbols_named(name);
  // Local symbols of the same name do not count: with one global and one static `main`, the global
  // one is found. Weak symbols are left out as well, because their binding is STB_WEAK.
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

// For callers that cannot go on without the symbol: the problem that find_symbol returns becomes
// an exception.
Elf64_Sym unique_symbol(const ElfImage& image, std::string_view name) {
  SymbolLookup found = find_symbol(image, name);
  if (!found.symbol) throw std::runtime_error(found.problem);
  return *found.symbol;
}

std::string read_sound_elf(const std::string& path, ElfImage& image) {
  try {
    // `image` is left untouched when loading fails, but holds the loaded file when only its
    // structure is at fault, so a caller must go by the returned string.
    image = load_elf(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  if (const std::string problem = image.structure_problem(); !problem.empty())
    return "the executable cannot be read as an ELF file: " + problem;
  return "";
}
