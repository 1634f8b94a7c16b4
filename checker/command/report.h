// The JUnit report asked for, checked before the first case runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

// GoogleTest opens its report only after every case has run, and aborts when it cannot: a report
// that cannot be written, or not in the checker's words, is refused before the first case. Says
// why, or nothing when it can be written. Creates nothing that was not there.
std::optional<std::string> unwritable_report(const std::vector<char*>& words);
