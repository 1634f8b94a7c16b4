// Cases judged on every processor, with the report of one. Helper processes, forked from the
// command before its cases run, run the cases ahead of it, each case in whichever helper reaches
// its first launch first, the longest cases before the rest, and hand back every launch's outcome. The command then
// runs the cases itself, in their order, each launch taking the outcome its helper recorded instead of starting again:
// every assertion, message, cause and the verdict are made here as with one processor.
//
// A helper is the subreaper of its own launches, so ending one launch's tree never reaches
// another's; each launch keeps its own terminal, session and process group. A launch whose record
// is missing (a helper that died) or differs from the one recorded is run here, after the helpers
// have ended, since this process then ends whatever is left of its children.
#pragma once

#include <sched.h>

#include <cstddef>
#include <optional>
#include <string>

#include "case.h"

namespace jobs {

// $PROG_JOBS, or the processors this process may run on (its CPU affinity, so that taskset and a
// CI's limits hold). Throws std::invalid_argument, saying what is wrong, for anything but a whole
// number from 1 to 1024.
unsigned from_environment();

// Forks `count` helpers that run the cases the run will take; from then on run() takes outcomes
// from them. Nothing for a count of 1, or a run that repeats or shuffles its cases. A helper the
// machine does not let it make means fewer of them, and no helper at all one process for all.
void start_helpers(unsigned count);

// After the cases: waits for the helpers' end. Also before a launch that is to run with no other
// beside it; from then on this process runs every launch itself.
void end_helpers();
// Whether this process is a helper, whose cases the command judges again where they failed.
bool in_helper();

// For run(), in this process: the outcome a helper recorded for this launch of the current case,
// or nothing when it is to be run here. In a helper: nothing once the case is the helper's own;
// a case another helper took is left at its first launch (an exception, which only the helper's
// own unprinted report sees).
std::optional<Outcome> recorded(const Launch& launch);
// In a helper, after a launch of its case was run: hands the outcome to the command.
void record(const Launch& launch, const Outcome& outcome);

// In a helper, which keeps to one processor of those the command was started on (its launches
// and their processes then wake one another there, where a wake-up on another processor costs a
// virtual machine far more): those processors, for each launch's child to take back before its
// exec. Null elsewhere.
const cpu_set_t* narrowed_processors();

// Names a case, by its full name ("Suite.Name"), to be started before the others where helpers
// judge the cases: one of kManyLaunches or more, started first as a build system starts its
// longest jobs first, so that no processor is left judging one long case at the end while the
// others wait. Called before main, as the cases are defined; the result is for a static's sake.
constexpr std::size_t kManyLaunches = 16;
bool start_first(const std::string& full_name);

// Who made the last launch run() returned: "helper N" where a helper recorded it, "this process"
// where it was run here (with one processor, every launch; with helpers, one whose record was
// missing or differed, or that had to run with no other beside it).
std::string judged_by();

}  // namespace jobs
