// An interrupted run (SIGINT, SIGTERM or SIGHUP) ends the launch's whole tree, then this process
// by the same signal, so that a shell sees 130, 143 or 129 and no verdict or report is written.
// The checker is the subreaper of everything it starts, so even a process of the launch that
// ignores hangups or has left the session is its descendant, and is found.
#pragma once

#include <sys/types.h>

namespace interruption {

// Blocks the three signals and starts the thread that waits for them. Called first in main,
// before any other thread starts, so that every thread inherits the mask; a launched child sets
// its own mask before its exec. Where no thread can be made, the signals are left as they were.
void end_runs_when_interrupted();

// fork(), unless an interruption has come: then this thread waits for the process's end, so that
// no launch starts after the tree was ended.
pid_t fork_unless_interrupted();

// The same for a child that runs entry(argument) in this process's memory, on a stack of its own,
// while this thread waits for its exec or its end (as vfork's child does): nothing of the
// checker's memory is copied, nor faulted in again afterwards. The child may only make system
// calls, and must exec or _exit.
pid_t spawn_unless_interrupted(int (*entry)(void*), void* argument);

// Once an interruption has come, the launch just ended was ended by it: its outcome is no
// outcome, so this thread waits for the process's end instead of reporting it.
void stop_here_if_interrupted();

}  // namespace interruption
