// What the checker knows of one build of the C library, as a facts file holds it: one file a
// build, under share/prog-conformance/ beside the checker (or in a folder given with --facts).
// A line is a field and its value; "#" begins a comment:
//
//   release 2.36                             the release, as getconf GNU_LIBC_VERSION says it
//   build Debian 12's libc6 2.36-9+deb12u15  where the build came from, for sentences
//   routine __libc_start_main 0x1117         the size of each of the four start-up routines that
//   routine __libc_setup_tls 0x2a9           every static program links from the library's
//   routine __tunables_init 0x5d7            archive, whatever its own code: together they tell
//   routine _dl_aux_init 0x191               this build from every other
//   start-up own-path readlink               how its start-up asks for the program's own path
//   start-up output-status newfstatat        and for the status of descriptor 1
//   allow execve                             each system call a sandbox must allow, in order
//   fault EveryWriteAnswersZero ending TEXT  a fault row whose ending differs for this build
//   string-routine strlen                    each routine the greeting's path calls through the
//                                            CPU's choice of variant
//   variants avx2 -AVX512F,-AVX512VL AVX2,BMI2 avx2,avx_
//                                            a level of those variants, best first: its name, the
//                                            glibc.cpu.hwcaps mask that selects it ("-": none), the
//                                            CPU features it needs ("-": none) and the marks its
//                                            variants' symbol names carry (__strlen_avx2)
//
// Every field but `fault`, `string-routine` and `variants` is required, `routine` once for each of
// the four, `allow` at least once; `string-routine` and `variants` come together or not at all.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

struct LibcFacts {
  std::string file;     // where they were read
  std::string release;  // "2.36"
  std::string build;
  std::map<std::string, std::uint64_t> routines;  // by symbol
  long own_path_call = -1;                        // x86-64 numbers
  long output_status_call = -1;
  std::vector<std::string> allowlist;
  std::map<std::string, std::string> fault_endings;  // by fault row
  std::vector<std::string> string_routines;          // "strlen": its variants are __strlen_*
  struct VariantLevel {
    std::string name;                // "avx2"
    std::string mask;                // the value of glibc.cpu.hwcaps; empty for none
    std::vector<std::string> needs;  // CPU features, in glibc's names: "AVX2"
    std::vector<std::string> marks;  // "avx2": __strlen_avx2 is of this level
    bool marks_variant(const std::string& symbol) const;
  };
  std::vector<VariantLevel> variant_levels;  // best first
};

// The four start-up routines whose sizes tell a build.
extern const char* const kStartUpRoutines[4];

// A facts file that cannot be used, as one line: the file, the line and what is wrong there.
struct FactsProblem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A facts file's name and what it holds.
struct FactsText {
  std::string name;
  std::string text;
};

// The facts files of the tree the checker was built from, built into it (made at build time).
const std::vector<FactsText>& built_in_facts();

// Reads one facts file whole, or throws FactsProblem; never a part of one. `fault_rows` are the
// labels a `fault` line may name. `source` names the file in a problem's sentence.
LibcFacts read_facts(const std::string& path, const std::set<std::string>& fault_rows);
LibcFacts read_facts_text(const std::string& source, const std::string& text, const std::set<std::string>& fault_rows);
// The built-in facts, then every *.facts file of each folder, in name order, the folders in the
// order given; a build named again later replaces the earlier one's facts. A folder that cannot
// be read, or a malformed file, throws FactsProblem.
std::vector<LibcFacts> read_facts_folders(const std::vector<std::string>& folders,
                                          const std::set<std::string>& fault_rows);
