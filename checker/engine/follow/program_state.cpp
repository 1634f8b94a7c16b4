#include "program_state.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>

#include "host_arch.h"
#include "proc_text.h"
#include "process_tree.h"

namespace launch_parts {

namespace {

// The range's bytes after its bounds, so that a range that moved or grew is a state of its own.
bool append_range(pid_t pid, const AddressRange& range, std::string& state) {
  for (const std::uint64_t bound : {range.start, range.end})
    state.append(reinterpret_cast<const char*>(&bound), sizeof bound);
  const std::size_t size = range.end - range.start;
  const std::size_t offset = state.size();
  state.resize(offset + size);
  iovec local{state.data() + offset, size};
  iovec remote{reinterpret_cast<void*>(range.start), size};  // NOLINT(performance-no-int-to-ptr)
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace

std::optional<std::string> program_state(pid_t pid) {
  const auto status = process_status(pid);
  if (!status || status->threads != 1) return std::nullopt;
  auto state = host_arch::every_program_register(pid);
  const auto ranges = private_writable_ranges(file_bytes("/proc/" + std::to_string(pid) + "/maps"));
  if (!state || !ranges || ranges->empty()) return std::nullopt;
  const bool whole = std::all_of(ranges->begin(), ranges->end(),
                                 [&](const AddressRange& range) { return append_range(pid, range, *state); });
  if (!whole) return std::nullopt;
  return state;
}

}  // namespace launch_parts
