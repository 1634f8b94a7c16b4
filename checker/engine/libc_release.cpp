#include "libc_release.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <vector>

#include "host_arch.h"
#include "launch.h"

namespace {

// How each release the checker knows asks for the program's own path and for the status of
// descriptor 1 at start-up (glibc 2.36 as Debian 12 builds it, 2.41 as Debian 13 does).
struct KnownRelease {
  // Read through the found pointer, which cppcheck 2.10 does not follow.
  // cppcheck-suppress unusedStructMember
  const char* version;
  long own_path;
  long output_status;
};
constexpr KnownRelease kKnownReleases[] = {
    {"2.36", program_call::kReadlink, program_call::kNewfstatat},
    {"2.41", program_call::kReadlinkat, program_call::kFstat},
};

std::string& recorded_release() {
  static std::string recorded;
  return recorded;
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
  const auto made = [&outcome](long number) {
    return std::any_of(outcome.calls.begin(), outcome.calls.end(),
                       [number](const SystemCall& call) { return call.number == static_cast<std::uint64_t>(number); });
  };
  const auto* const found =
      std::find_if(std::begin(kKnownReleases), std::end(kKnownReleases),
                   [&made](const KnownRelease& known) { return made(known.own_path) && made(known.output_status); });
  if (found != std::end(kKnownReleases))
    return {found->version, std::string("told from its start-up system calls (") + system_call_name(found->own_path) +
                                ", " + system_call_name(found->output_status) + ")"};
  return {"", "unknown: its start-up system calls match no release the checker knows (" +
                  call_names(outcome.calls, " ") + ")"};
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
    if (!recorded_release().empty()) return LibcRelease{recorded_release(), "recorded by the build"};
    return told_from_start_up();
  }();
  return release;
}
