// What the kernel tells of a process as text (/proc) or as words (a new program's stack), read
// into values. The launch's processes and the kernel wrote what these read, and a launcher under
// judgement may be anything: no reader here trusts its input, and none throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binfmt.h"

namespace launch_parts {

// From /proc/PID/stat.
struct ProcessStatus {
  char state;  // 'T' when stopped by job control, 't' when held by its tracer
  pid_t parent;
  pid_t group;  // process group
  pid_t session;
  int terminal;      // the controlling terminal's device number, 0 for none
  pid_t foreground;  // the controlling terminal's foreground process group, -1 for none
  long threads;
};
std::optional<ProcessStatus> parse_process_stat(std::string_view line);

// The SigIgn: and SigBlk: lines of /proc/PID/status; nothing unless both are there.
struct SignalMasks {
  std::uint64_t ignored = 0;
  std::uint64_t blocked = 0;
};
std::optional<SignalMasks> parse_signal_masks(std::string_view status);

// Whether the NSpid: line of /proc/PID/status shows the process as the first of a PID namespace
// nested below the reader's (its number there 1); false where the line is missing or malformed.
bool first_of_nested_pid_namespace(std::string_view status);
// Whether the Seccomp: line of /proc/PID/status shows a filter in force (mode 2).
bool seccomp_filtering(std::string_view status);

// The address ranges /proc/PID/maps shows writable, each [start, end): what a process can change
// of its own memory. Nothing when one of them is shared (another process may change it too) or a
// line is not as the kernel writes it.
struct AddressRange {
  std::uint64_t start;
  std::uint64_t end;
};
std::optional<std::vector<AddressRange>> private_writable_ranges(std::string_view maps);

// One field of /proc/PID/fdinfo/N ("pos:", "flags:"), in `base` (8 for the flags), or -1.
long long fdinfo_field(std::string_view fdinfo, std::string_view field, int base);

// An entry of /proc/sys/fs/binfmt_misc as the kernel shows it: "enabled", "interpreter PATH",
// "flags: POCF", "offset N", "magic HEX", "mask HEX" (or "extension .EXT", which matches by name
// and never an ELF file).
struct BinfmtEntry {
  bool enabled = false;
  BinfmtHandler handler;
  std::size_t offset = 0;
  std::vector<unsigned char> magic;  // empty when the entry matches no file's bytes
  std::vector<unsigned char> mask;
};
BinfmtEntry parse_binfmt_entry(std::string_view text);
// As the kernel compares: each byte of the file's head, masked, against the magic.
bool binfmt_matches(const BinfmtEntry& entry, std::string_view head);

// A new program's stack as words from its stack pointer (argc, argv, a zero, the environment, a
// zero, then the auxiliary vector's pairs up to AT_NULL): the index of the word that holds the
// vDSO's entry type (AT_SYSINFO_EHDR), or nothing. `word` gives nothing past what can be read.
std::optional<std::size_t> vdso_entry_index(const std::function<std::optional<std::uint64_t>(std::size_t)>& word);

}  // namespace launch_parts
