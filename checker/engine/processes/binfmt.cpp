/*
 * Finds the enabled binfmt_misc entry that matches an executable's first bytes, by parsing the
 * registry's text files, and words it for a message.
 */
#include "binfmt.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "proc_text.h"

namespace {

constexpr const char* kRegistry = "/proc/sys/fs/binfmt_misc";

// A file that cannot be opened gives an empty line, so an unmounted registry fails the "enabled"
// test just as a disabled one does.
std::string first_line(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

std::optional<BinfmtHandler> binfmt_handler_for(const std::string& path) {
  if (first_line(std::filesystem::path(kRegistry) / "status") != "enabled") return std::nullopt;
  std::string head(256, '\0');
  std::ifstream program(path, std::ios::binary);
  program.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A program shorter than 256 bytes is cut to what was read, so that zero padding takes no part
  // in the match.
  head.resize(static_cast<std::size_t>(program.gcount()));
  std::error_code unreadable;
  // Given the error code, a registry that cannot be opened yields an empty walk instead of an
  // exception.
  for (const auto& file : std::filesystem::directory_iterator(kRegistry, unreadable)) {
    const std::string name = file.path().filename();
    if (name == "status" || name == "register") continue;
    std::ifstream text(file.path());
    const std::string entry_text{std::istreambuf_iterator<char>(text), {}};
    const launch_parts::BinfmtEntry entry = launch_parts::parse_binfmt_entry(entry_text);
    if (entry.enabled && launch_parts::binfmt_matches(entry, head))
      return BinfmtHandler{name, entry.handler.interpreter, entry.handler.flags};
  }
  return std::nullopt;
}

std::string describe(const BinfmtHandler& handler) {
  return handler.interpreter + " (entry " + handler.entry + ", flags " +
         (handler.flags.empty() ? "none" : handler.flags) + ")";
}
