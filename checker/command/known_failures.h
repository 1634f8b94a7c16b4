// The runner's known failures, given with --expect FILE (or PROG_EXPECT), read and put in force
// once the cases have registered, since a pattern is checked against their names.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Says in one line why the file cannot be used, or nothing. With `check_stale`, a pattern that
// matches no case's name, bare or after one of `build_labels` ("glibc-2.41/"), is refused, so that
// a stale list is noticed; a run judging one of several builds leaves that to the run that
// started it, which knows every build's label.
std::optional<std::string> take_known_failures(const std::vector<std::string>& build_labels, bool check_stale);
