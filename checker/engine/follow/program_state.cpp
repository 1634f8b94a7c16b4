#include "program_state.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>

#include "host_arch.h"
#include "process_tree.h"

namespace launch_parts {

namespace {

// The range's bytes after its bounds, so that a range that moved or grew is a state of its own.
bool append_range(pid_t pid, const AddressRange& range, const std::vector<AddressRange>& kernel_written,
                  std::string& state) {
  for (const std::uint64_t bound : {range.start, range.end})
    state.append(reinterpret_cast<const char*>(&bound), sizeof bound);
  const std::size_t size = range.end - range.start;
  const std::size_t offset = state.size();
  state.resize(offset + size);
  iovec local{state.data() + offset, size};
  iovec remote{reinterpret_cast<void*>(range.start), size};  // NOLINT(performance-no-int-to-ptr)
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) return false;
  for (const AddressRange& left_out : kernel_written) {
    const std::uint64_t first = std::max(left_out.start, range.start);
    const std::uint64_t end = std::min(left_out.end, range.end);
    if (first < end) state.replace(offset + (first - range.start), end - first, end - first, '\0');
  }
  return true;
}

// struct rseq as the kernel's <linux/rseq.h> lays it out; node_id and mm_cid came with Linux 6.3,
// in what was padding before, so older headers do not name them.
constexpr std::uint64_t kCpuIdStartOffset = 0;
constexpr std::uint64_t kCpuIdEnd = 8;  // cpu_id_start and cpu_id, 4 bytes each
constexpr std::uint64_t kNodeIdOffset = 20;
constexpr std::uint64_t kMmCidEnd = 28;  // node_id and mm_cid, 4 bytes each

}  // namespace

std::vector<AddressRange> rseq_kernel_fields(std::uint64_t area, std::uint64_t length) {
  std::vector<AddressRange> fields;
  for (const auto& [first, end] : {std::pair{kCpuIdStartOffset, kCpuIdEnd}, std::pair{kNodeIdOffset, kMmCidEnd}})
    if (first < length) fields.push_back({area + first, area + std::min(end, length)});
  return fields;
}

std::optional<std::string> program_state(pid_t pid, const std::vector<AddressRange>& kernel_written) {
  const auto status = process_status(pid);
  if (!status || status->threads != 1) return std::nullopt;
  auto state = host_arch::every_program_register(pid);
  const auto ranges = private_writable_ranges(file_bytes("/proc/" + std::to_string(pid) + "/maps"));
  if (!state || !ranges || ranges->empty()) return std::nullopt;
  const bool whole = std::all_of(ranges->begin(), ranges->end(), [&](const AddressRange& range) {
    return append_range(pid, range, kernel_written, *state);
  });
  if (!whole) return std::nullopt;
  return state;
}

}  // namespace launch_parts
