// The GNU C library release that the judged program carries. The program is static, so its
// start-up system calls, the outcome of some faults and the allowlist a sandbox needs are those
// of the build it was linked with, whatever the host runs. What the checker knows of each build
// is data: the facts files (libc_facts.h).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "libc_facts.h"

struct LibcRelease {
  std::string version;   // "2.36"; empty when it cannot be told
  std::string known_by;  // how it is known, or why it is not
  // The facts of the build the program carries (or of its release, when only that is known);
  // null for a release without a facts file, and for one that cannot be told.
  const LibcFacts* facts = nullptr;
};

// Reads the facts files of every folder, the later ones' builds replacing the earlier ones'.
// Throws FactsProblem, saying which file and line, for one that cannot be used.
void load_libc_facts(const std::vector<std::string>& folders, const std::set<std::string>& fault_rows);
const std::vector<LibcFacts>& libc_facts();
// The C library build whose start-up routines the executable at `path` carries, read from its
// symbol table alone, when the checker holds that build's facts; else null.
const LibcFacts* build_carried_by(const std::string& path);
// For the program built beside the checker: the release its build used.
void record_program_release(const std::string& version);
// Of program_path(): the release recorded by the build beside; else the one whose exact build the
// program carries; else the one release whose start-up system calls a plain traced run shows,
// when no other release starts up alike. Worked out once.
const LibcRelease& program_release();
// Why a fact of the release cannot be held against the program: "the checker holds no facts for
// glibc 2.43 (...)", or "the C library release is unknown: ...".
std::string release_without_facts(const LibcRelease& release);
