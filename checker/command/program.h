// The program judged and the launcher it is started under, settled before any case registers:
// the tables read both as they do.
#pragma once

#include <optional>
#include <string>
#include <vector>

// This command's executable, from /proc/self/exe, or where /proc is missing the path it was
// executed by; and the folder it lies in, from which an unpacked package finds what came with it.
std::string own_path();
std::string own_directory();
bool exists(const std::string& path);

// Why the file at `path` cannot be judged as a program, or nothing when it can be.
std::optional<std::string> not_runnable(const std::string& path);
// Why the launcher's first word is no command execve can run, or nothing when it is.
std::optional<std::string> unusable_launcher(const std::vector<std::string>& words);

// The program named (an empty name is refused), else PROG, else the one beside this command, put
// into PROG. Says in one line why it cannot be, and returns false then.
bool settle_program(const std::optional<std::string>& prog);

// This command's line for the program, launcher, deadline and facts in force, as a person types
// it: a failure's case is run again alone with it.
std::string reproduction_command(const std::string& command, const std::vector<std::string>& launcher_words);

// The executable's GNU build id in hex, or why there is none.
std::string build_id(const std::string& path);
