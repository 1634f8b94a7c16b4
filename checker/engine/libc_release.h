// The GNU C library release that the judged program carries. The program is static, so its
// start-up system calls, the outcome of some faults and the allowlist a sandbox needs are those
// of the release it was built with, whatever the host runs.
#pragma once

#include <string>
#include <vector>

struct LibcRelease {
  std::string version;   // "2.36"; empty when it cannot be told
  std::string known_by;  // how it is known, or why it is not
  // Whether the checker holds the release's facts (its allowlist, its faults' outcomes); false
  // for a release it has only met, and for one it cannot tell.
  bool facts_known = false;
};

// For the program built beside the checker: the release its build used.
void record_program_release(const std::string& version);
// Of program_path(): the release recorded by the build beside; else the one whose exact build the
// program carries; else the one release whose start-up system calls a plain traced run shows,
// when no other release starts up alike. Worked out once.
const LibcRelease& program_release();
// Why a fact of the release cannot be held against the program: "the checker holds no facts for
// glibc 2.43 (...)", or "the C library release is unknown: ...".
std::string release_without_facts(const LibcRelease& release);
// The system calls a sandbox must allow a program of that release ("brk", "write", ...), as
// share/seccomp-allowlist.glibc-VERSION lists them; empty for a release without a list.
std::vector<std::string> allowlist_of(const std::string& version);
