/*
 * Finds a registered binfmt_misc handler whose magic fits a given file, repeating in user space
 * the comparison the kernel makes. The lookup first checks that the registry as a whole is
 * enabled, then reads the start of the file once and parses the entries one after another until an
 * enabled one matches. Nothing is cached, so each call sees the registry as it stands. A missing
 * registry, an unreadable file and a file that fits no entry all give nullopt.
 */
#include "binfmt.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

constexpr const char* kRegistry = "/proc/sys/fs/binfmt_misc";

std::string first_line(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  // Two digits make one byte, so "7f45" gives 0x7f and 0x45; a digit left without a partner is
  // dropped.
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

// One entry as the kernel shows it: "enabled", "interpreter PATH", "flags: POCF", "offset N",
// "magic HEX", "mask HEX" (or "extension .EXT", which matches by name and never an ELF file).
struct Entry {
  bool enabled = false;
  BinfmtHandler handler;
  std::size_t offset = 0;
  std::vector<unsigned char> magic;
  std::vector<unsigned char> mask;
};

Entry read_entry(const std::filesystem::path& path) {
  Entry entry;
  entry.handler.entry = path.filename();
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    words >> key >> value;
    if (key == "enabled") entry.enabled = true;
    if (key == "interpreter") entry.handler.interpreter = value;
    if (key == "flags:") entry.handler.flags = value;
    if (key == "offset") entry.offset = std::stoul(value);
    if (key == "magic") entry.magic = from_hex(value);
    if (key == "mask") entry.mask = from_hex(value);
  }
  return entry;
}

// As the kernel compares: each byte of the file, masked, against the magic, which it keeps masked.
bool matches(const Entry& entry, const std::string& head) {
  if (entry.magic.empty() || head.size() < entry.offset + entry.magic.size()) return false;
  for (std::size_t at = 0; at < entry.magic.size(); ++at) {
    // A byte the mask does not cover must match in full. With mask 0xfe and magic 0x02, a file
    // byte of 0x03 differs only in the masked-out bit and still matches.
    const unsigned char mask = at < entry.mask.size() ? entry.mask[at] : 0xff;
    if (((static_cast<unsigned char>(head[entry.offset + at]) ^ entry.magic[at]) & mask) != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<BinfmtHandler> binfmt_handler_for(const std::string& path) {
  if (first_line(std::filesystem::path(kRegistry) / "status") != "enabled") return std::nullopt;
  std::string head(256, '\0');
  std::ifstream program(path, std::ios::binary);
  program.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A shorter file must not keep its zero padding, or those zeros could match a magic.
  head.resize(static_cast<std::size_t>(program.gcount()));
  std::error_code unreadable;
  for (const auto& file : std::filesystem::directory_iterator(kRegistry, unreadable)) {
    const std::string name = file.path().filename();
    if (name == "status" || name == "register") continue;
    const Entry entry = read_entry(file.path());
    if (entry.enabled && matches(entry, head)) return entry.handler;
  }
  return std::nullopt;
}

std::string describe(const BinfmtHandler& handler) {
  return handler.interpreter + " (entry " + handler.entry + ", flags " +
         (handler.flags.empty() ? "none" : handler.flags) + ")";
}
