// The whole of what the program's next steps can depend on at a stop, beside the answers its calls
// will get: every register the kernel keeps for it and every byte it can write. Two stops of one
// program with the same state, the same call ahead and the same answer to it go on alike, so a
// call made again from the state it was made in before is made again for ever.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace launch_parts {

// The state as bytes, to be compared whole; nothing where it cannot be told whole: a second
// thread (whose registers are not read), memory shared with another process (which may change it
// meanwhile), or memory or registers that cannot be read.
std::optional<std::string> program_state(pid_t pid);

}  // namespace launch_parts
