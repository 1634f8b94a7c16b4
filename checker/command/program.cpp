#include "program.h"

#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "elf_image.h"
#include "launcher_line.h"
#include "libc_release.h"
#include "process_tree.h"

#ifndef PROG_LIBC_RELEASE
#error "PROG_LIBC_RELEASE must name the C library release the program beside is built with"
#endif

std::string own_path() {
  static const std::string self = [] {
    std::string found = launch_parts::link_target("/proc/self/exe");
    if (!found.empty()) return found;
    // No /proc: the path the kernel executed, as it was given (relative to the folder the command
    // started in, which it never leaves).
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel hands the path's address as a number
    const auto* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    char resolved[PATH_MAX];
    if (executed != nullptr && realpath(executed, resolved) != nullptr) found = resolved;
    return found;
  }();
  return self;
}

std::string own_directory() {
  const std::string self = own_path();
  return self.empty() ? "." : self.substr(0, self.rfind('/'));
}

// stat follows links, so a link whose target is gone counts as absent, as does a path that cannot
// be reached.
bool exists(const std::string& path) {
  struct stat status = {};
  return stat(path.c_str(), &status) == 0;
}

namespace {

// The program and the tools that come with the checker, found from where the checker lies, so an
// unpacked package works wherever it was unpacked.
std::optional<std::string> program_beside() {
  std::string beside = own_directory() + "/prog";
  if (exists(beside)) return beside;
#ifdef PROG_DEFAULT
  // Returned without a look at whether it exists; settle_program's not_runnable tells that.
  return std::string(PROG_DEFAULT);  // the tree this was built in
#else
  return std::nullopt;
#endif
}

}  // namespace

// Always gives printable text and does not throw for a file it cannot read: the ID in hex, "none"
// when no such note is there, or either "unknown: " or "none: " with the reason.
std::string build_id(const std::string& path) {
  try {
    const ElfImage image = load_elf(path);
    if (const std::string problem = image.structure_problem(); !problem.empty()) return "unknown: " + problem;
    for (const auto& section : image.sections()) {
      if (section.sh_type != SHT_NOTE) continue;
      for (const ElfNote& note : notes_in(image.section_bytes(section))) {
        // A note's type number has meaning only together with its owner's name, so both must
        // match.
        if (note.type != NT_GNU_BUILD_ID || note.name != "GNU") continue;
        std::ostringstream hex;
        // Two digits per byte, high half first: 0xa5 gives "a5". The cast keeps a byte above 0x7f
        // from being widened as a negative number.
        for (const char byte : note.desc)
          hex << "0123456789abcdef"[(static_cast<unsigned char>(byte) >> 4) & 0xf]
              << "0123456789abcdef"[static_cast<unsigned char>(byte) & 0xf];
        return hex.str();
      }
    }
    return "none";
  } catch (const std::exception& error) {
    return std::string("none: ") + error.what();
  }
}

// The answer is the end of a sentence whose subject the caller supplies. The regular file test
// comes before access, because a folder may have its execute bit set too.
std::optional<std::string> not_runnable(const std::string& path) {
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0) return "does not exist";
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  if (access(path.c_str(), X_OK) != 0) return "is not executable by this user";
  return std::nullopt;
}

// The launcher's first word must be a command that execve can run, or no case could start: told
// once, before any case.
std::optional<std::string> unusable_launcher(const std::vector<std::string>& words) {
  // No words means the program is started directly, which needs no check.
  if (words.empty()) return std::nullopt;
  std::string path;
  try {
    path = launch_parts::find_executable(words.front());
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  if (const auto problem = not_runnable(path)) return "the launcher " + path + " " + *problem;
  return std::nullopt;
}

bool settle_program(const std::optional<std::string>& prog) {
  if (prog && prog->empty()) {
    std::cerr << "prog-conformance: --prog names no program: the path is empty\n";
    return false;
  }
  // Set before PROG is looked at, so a named program wins over an inherited one. Called for
  // several programs in turn, this leaves PROG at the last.
  if (prog) setenv("PROG", prog->c_str(), 1);
  // An inherited PROG that is empty counts as unset, unlike an empty --prog, which is refused
  // above.
  if (getenv("PROG") == nullptr || *getenv("PROG") == '\0') {
    // Built with this command, so of the C library release this command was built with.
    record_program_release(PROG_LIBC_RELEASE);
    const auto beside = program_beside();
    if (!beside) {
      std::cerr << "prog-conformance: no program beside this command (" << own_directory()
                << "/prog); name one with --prog PATH\n";
      return false;
    }
    setenv("PROG", beside->c_str(), 1);
  }
  if (const auto problem = not_runnable(getenv("PROG"))) {
    std::cerr << "prog-conformance: the program " << getenv("PROG") << " " << *problem << "\n";
    return false;
  }
  return true;
}

std::string reproduction_command(const std::string& command, const std::vector<std::string>& launcher_words) {
  std::vector<std::string> words{command, "--prog", getenv("PROG") != nullptr ? getenv("PROG") : ""};
  // The launcher's words are quoted into one line here and that line is quoted again as a single
  // word below, so a shell hands it back whole as --launcher's value.
  if (!launcher_words.empty()) words.insert(words.end(), {"--launcher", shell_quoted(launcher_words)});
  // Flags have already been written into these variables, so a value given either way is repeated;
  // an unset or empty one is left out.
  for (const auto& [flag, variable] : {std::pair<const char*, const char*>{"--deadline", "PROG_DEADLINE"},
                                       std::pair<const char*, const char*>{"--facts", "PROG_FACTS"}})
    if (const char* value = getenv(variable); value != nullptr && *value != '\0')
      words.insert(words.end(), {flag, value});
  return shell_quoted(words);
}
