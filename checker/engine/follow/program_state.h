// The whole of what the program's next steps can depend on at a stop, beside the answers its calls
// will get: every register the kernel keeps for it and every byte it can write. Two stops of one
// program with the same state, the same call ahead and the same answer to it go on alike, so a
// call made again from the state it was made in before is made again for ever.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proc_text.h"

namespace launch_parts {

// The state as bytes, to be compared whole; nothing where it cannot be told whole: a second
// thread (whose registers are not read), memory shared with another process (which may change it
// meanwhile), or memory or registers that cannot be read. The bytes of `kernel_written` read as
// zero: the kernel writes them on its own account, whenever the scheduler gives the program a
// processor, and nothing the program does depends on what they were at its last call.
std::optional<std::string> program_state(pid_t pid, const std::vector<AddressRange>& kernel_written);

// The fields of an rseq area, registered at `area` with `length` bytes, that the kernel rewrites
// each time the thread returns to user space on another processor (or first after the
// registration): cpu_id_start and cpu_id, and since Linux 6.3 node_id and mm_cid. The rest of the
// area (rseq_cs, flags, and whatever a longer area holds) is the program's own.
std::vector<AddressRange> rseq_kernel_fields(std::uint64_t area, std::uint64_t length);

}  // namespace launch_parts
