/*
 * Works out which glibc release the judged program carries and which loaded facts describe it.
 * Three sources are tried in turn: a release recorded by the build, an exact match of routine
 * sizes in the program's symbol table, and a traced run whose system calls are compared with the
 * facts. The facts live in one shared vector, and results point into it. So facts must be loaded,
 * and a release recorded, before the first call of program_release(), which keeps its answer.
 */
#include "libc_release.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "elf_image.h"
#include "host_arch.h"
#include "launch.h"

namespace {

std::vector<LibcFacts>& loaded_facts() {
  static std::vector<LibcFacts> loaded;
  return loaded;
}

std::string& recorded_release() {
  static std::string recorded;
  return recorded;
}

// An absent symbol gives nothing rather than 0, so the caller leaves that routine out of its map.
std::optional<std::uint64_t> size_of(const ElfImage& image, std::string_view name) {
  const SymbolLookup found = find_symbol(image, name);
  if (!found.symbol) return std::nullopt;
  return found.symbol->st_size;
}

}  // namespace

const LibcFacts* build_carried_by(const std::string& path) {
  try {
    const ElfImage image = load_elf(path);
    if (!image.structure_problem().empty()) return nullptr;  // the cases say what is wrong
    std::map<std::string, std::uint64_t> sizes;
    for (const char* routine : kStartUpRoutines)
      if (const auto size = size_of(image, routine)) sizes[routine] = *size;
    // The maps must agree in both names and sizes: a routine missing from the program, or one
    // byte's difference in one size, rules a build out.
    const auto found = std::find_if(loaded_facts().begin(), loaded_facts().end(),
                                    [&sizes](const LibcFacts& facts) { return facts.routines == sizes; });
    return found != loaded_facts().end() ? &*found : nullptr;
  } catch (const std::exception&) {
    return nullptr;  // not an ELF file: the cases say so
  }
}

namespace {

LibcRelease told_from_start_up() {
  if (!host_arch::kExecutesProgram) return {"", "unknown: " + std::string(host_arch::kNeverExecuted)};
  Launch launch;
  launch.launcher.clear();  // the program's own calls, whatever launcher is being judged
  launch.sink = Sink::Pipe;
  launch.trace = true;
  const Outcome outcome = run(launch);
  if (!outcome.not_followed.empty()) return {"", "unknown: its start-up was not traced (" + outcome.not_followed + ")"};
  if (!outcome.not_the_program.empty()) return {"", "unknown: " + outcome.not_the_program};
  if (!outcome.not_executed.empty()) return {"", "unknown: " + outcome.not_executed};
  const auto made = [&outcome](long number) {
    return std::any_of(outcome.calls.begin(), outcome.calls.end(),
                       [number](const SystemCall& call) { return call.number == static_cast<std::uint64_t>(number); });
  };
  // One build of each release that starts up so: the releases, not their builds, are told apart.
  std::vector<const LibcFacts*> alike;
  // A build counts when both of its calls occur anywhere in the trace, in any order. With two
  // builds of 2.41 and one of 2.43 all matching, the list gets two entries: the first 2.41 build
  // and the 2.43 one.
  for (const auto& facts : loaded_facts())
    if (made(facts.own_path_call) && made(facts.output_status_call) &&
        std::none_of(alike.begin(), alike.end(),
                     [&facts](const LibcFacts* other) { return other->release == facts.release; }))
      alike.push_back(&facts);
  if (alike.empty())
    return {"", "unknown: its start-up system calls match no release the checker knows (" +
                    call_names(outcome.calls, " ") + ")"};
  const std::string calls =
      system_call_name(alike.front()->own_path_call) + ", " + system_call_name(alike.front()->output_status_call);
  // The facts are those of the first loaded build of that release, which need not be the build the
  // program was linked with.
  if (alike.size() == 1)
    return {alike.front()->release, "told from its start-up system calls (" + calls + ")", alike.front()};
  std::string releases = alike.front()->release;
  // The last release is joined by "and", the others by commas: three entries read "A, B and C",
  // two read "A and B".
  for (std::size_t i = 1; i < alike.size(); ++i)
    releases += (i + 1 < alike.size() ? ", " : " and ") + alike[i]->release;
  return {"", "unknown: its C library is no build the checker has met, and its start-up system calls (" + calls +
                  ") are those of glibc " + releases + " alike"};
}

}  // namespace

// Replaces the whole vector, so pointers taken from it earlier must not be used afterwards. If
// reading throws, the former facts stay.
void load_libc_facts(const std::vector<std::string>& folders, const std::set<std::string>& fault_rows) {
  loaded_facts() = read_facts_folders(folders, fault_rows);
}

const std::vector<LibcFacts>& libc_facts() { return loaded_facts(); }

void record_program_release(const std::string& version) { recorded_release() = version; }

const LibcRelease& program_release() {
  static const LibcRelease release = [] {
    LibcRelease told;
    if (!recorded_release().empty()) {
      told = {recorded_release(), "recorded by the build"};
      // The recorded release names no build, so the first one loaded for it is taken. With none
      // loaded, the version is still reported and the facts stay null.
      const auto found = std::find_if(loaded_facts().begin(), loaded_facts().end(),
                                      [](const LibcFacts& facts) { return facts.release == recorded_release(); });
      if (found != loaded_facts().end()) told.facts = &*found;
    } else if (const LibcFacts* build = build_carried_by(program_path())) {
      told = {build->release, "told from the program's own copy of the library, " + build->build, build};
    } else {
      told = told_from_start_up();
    }
    return told;
  }();
  return release;
}

std::string release_without_facts(const LibcRelease& release) {
  // When the start-up run settles nothing, its explanation begins with "unknown: ", which
  // completes this sentence.
  if (release.version.empty()) return "the C library release is " + release.known_by;
  return "the checker holds no facts for glibc " + release.version + " (" + release.known_by + ")";
}
