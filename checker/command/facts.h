// The facts of the C library builds the checker knows: those built into it, then those that come
// with it (installed beside it, or in the tree it was built in), then a folder the user names.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Reads them all, a build read later replacing the one read before. Returns why they cannot be
// used, or nothing; `folders` are those read.
std::optional<std::string> load_facts(std::vector<std::string>& folders);

// Which C library builds the checker holds facts for, and where they came from.
std::string facts_origin(const std::vector<std::string>& folders);
