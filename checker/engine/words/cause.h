// The cause of a failed launch, in one sentence as a runner's author would file it: worked out
// from what the checker saw in that launch (the launcher's faults at the exec, the bytes, how it
// ended, the calls an emulator handed on) and from the facts of the program's C library build,
// never from the case's name. Where nothing it saw explains the failure, the sentence says so
// ("cause not seen: ..."). Each sentence is the same for every case one fault breaks, so that a
// verdict can count the failures by their cause.
#pragma once

#include <string>
#include <string_view>

#include "case.h"

// What cause_of says when nothing it saw explains the failure; a case that saw more of its own
// tells that instead.
inline constexpr std::string_view kCauseNotSeen = "cause not seen";

std::string cause_of(const Launch& launch, const Outcome& outcome, const Expected& expected);
// cause_of, where the launch was followed; where it was not (a job's, the bytes-only cases', one
// with no launcher not traced), of the same launch run once more followed, where that shows what
// the first could not (the first such failure of a case alone).
std::string cause_seen_followed(const Launch& launch, const Outcome& outcome, const Expected& expected);
