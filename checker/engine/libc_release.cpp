#include "libc_release.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "elf_image.h"
#include "host_arch.h"
#include "launch.h"

namespace {

// The exact builds of the C library the checker has met, each told by the sizes of four of its
// start-up routines, which every static program links from the library's archive whatever its
// own code and compiler: any other build of the library, even a new Debian revision of a known
// release, differs in one of them.
struct KnownBuild {
  // Read through the found pointer, which cppcheck 2.10 does not follow.
  // cppcheck-suppress unusedStructMember
  const char* version;
  // cppcheck-suppress unusedStructMember
  const char* package;  // the Debian package it came from
  std::uint64_t start_main;
  std::uint64_t setup_tls;
  std::uint64_t tunables_init;
  std::uint64_t aux_init;
};
constexpr KnownBuild kKnownBuilds[] = {
    {"2.36", "Debian 12's libc6 2.36-9+deb12u15", 0x1117, 0x2a9, 0x5d7, 0x191},
    {"2.41", "Debian 13's libc6 2.41-12+deb13u5", 0xa02, 0x1d9, 0x48f, 0x1dc},
    {"2.43", "Debian unstable's libc6 2.43-7", 0xa33, 0x1c9, 0x486, 0x1bc},
};

// The releases whose facts the checker holds: it judges their programs in full.
constexpr const char* kReleasesWithFacts[] = {"2.36", "2.41"};

// How each release the checker has met asks for the program's own path and for the status of
// descriptor 1 at start-up. Two releases may ask alike: 2.41 and 2.43 do.
struct StartUp {
  // cppcheck-suppress unusedStructMember
  const char* version;
  long own_path;
  long output_status;
};
constexpr StartUp kStartUps[] = {
    {"2.36", program_call::kReadlink, program_call::kNewfstatat},
    {"2.41", program_call::kReadlinkat, program_call::kFstat},
    {"2.43", program_call::kReadlinkat, program_call::kFstat},
};

std::string& recorded_release() {
  static std::string recorded;
  return recorded;
}

std::optional<std::uint64_t> size_of(const ElfImage& image, std::string_view name) {
  const SymbolLookup found = find_symbol(image, name);
  if (!found.symbol) return std::nullopt;
  return found.symbol->st_size;
}

// The known build whose start-up routines the program carries, if any.
const KnownBuild* told_from_its_library() {
  try {
    const ElfImage image = load_elf(program_path());
    const auto start_main = size_of(image, "__libc_start_main");
    const auto setup_tls = size_of(image, "__libc_setup_tls");
    const auto tunables_init = size_of(image, "__tunables_init");
    const auto aux_init = size_of(image, "_dl_aux_init");
    const auto* const found =
        std::find_if(std::begin(kKnownBuilds), std::end(kKnownBuilds), [&](const KnownBuild& build) {
          return start_main == build.start_main && setup_tls == build.setup_tls &&
                 tunables_init == build.tunables_init && aux_init == build.aux_init;
        });
    return found != std::end(kKnownBuilds) ? found : nullptr;
  } catch (const std::exception&) {
    return nullptr;  // not an ELF file: the cases say so
  }
}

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
  std::vector<const StartUp*> alike;
  for (const auto& start_up : kStartUps)
    if (made(start_up.own_path) && made(start_up.output_status)) alike.push_back(&start_up);
  if (alike.size() == 1)
    return {alike.front()->version, std::string("told from its start-up system calls (") +
                                        system_call_name(alike.front()->own_path) + ", " +
                                        system_call_name(alike.front()->output_status) + ")"};
  if (alike.empty())
    return {"", "unknown: its start-up system calls match no release the checker knows (" +
                    call_names(outcome.calls, " ") + ")"};
  std::string releases = alike.front()->version;
  for (std::size_t i = 1; i < alike.size(); ++i)
    releases += (i + 1 < alike.size() ? ", " : " and ") + std::string(alike[i]->version);
  return {"", "unknown: its C library is no build the checker has met, and its start-up system calls (" +
                  system_call_name(alike.front()->own_path) + ", " + system_call_name(alike.front()->output_status) +
                  ") are those of glibc " + releases + " alike"};
}

struct Allowlist {
  const char* version;
  const char* calls;  // separated by spaces
};
constexpr Allowlist kAllowlists[] = {
#include "allowlists.inc"
};

}  // namespace

std::vector<std::string> allowlist_of(const std::string& version) {
  std::vector<std::string> calls;
  for (const auto& list : kAllowlists) {
    if (version != list.version) continue;
    std::istringstream words(list.calls);
    for (std::string call; words >> call;) calls.push_back(call);
  }
  return calls;
}

void record_program_release(const std::string& version) { recorded_release() = version; }

const LibcRelease& program_release() {
  static const LibcRelease release = [] {
    LibcRelease told;
    if (!recorded_release().empty()) {
      told = {recorded_release(), "recorded by the build"};
    } else if (const KnownBuild* build = told_from_its_library()) {
      told = {build->version, std::string("told from the program's own copy of the library, ") + build->package};
    } else {
      told = told_from_start_up();
    }
    told.facts_known = std::any_of(std::begin(kReleasesWithFacts), std::end(kReleasesWithFacts),
                                   [&told](const char* version) { return told.version == version; });
    return told;
  }();
  return release;
}

std::string release_without_facts(const LibcRelease& release) {
  if (release.version.empty()) return "the C library release is " + release.known_by;
  return "the checker holds no facts for glibc " + release.version + " (" + release.known_by + ")";
}
