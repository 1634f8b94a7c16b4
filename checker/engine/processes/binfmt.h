// The kernel's binfmt_misc handlers: where a host cannot execute the program itself (an arm64
// machine), an entry registered for x86-64 executables makes the kernel start its interpreter
// (qemu-user, box64) for the program's path, so that the program runs with no launcher at all.
#pragma once

#include <optional>
#include <string>

struct BinfmtHandler {
  std::string entry;        // its name under /proc/sys/fs/binfmt_misc
  std::string interpreter;  // the path the kernel executes
  std::string flags;        // "POCF": preserve argv[0], open the binary, credentials, fix the interpreter
};

// The enabled entry whose magic matches the file at `path`, as the kernel would pick it; nothing
// when binfmt_misc is not mounted, is disabled, or has no entry for it.
std::optional<BinfmtHandler> binfmt_handler_for(const std::string& path);

// "/usr/bin/qemu-x86_64 (entry qemu-x86_64, flags POCF)"
std::string describe(const BinfmtHandler& handler);
