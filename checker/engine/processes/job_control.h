// Job control: a launch in a background process group of its terminal's session, brought to
// the foreground each time it stops as a shell's fg would, and what the shell's side saw.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "case.h"
#include "child.h"
#include "process_tree.h"

namespace launch_parts {

// What the shell's side of a job-control launch reports of the job.
struct JobReport {
  int stops = 0;         // how often the job's leader stopped and was continued in the foreground
  int first_signal = 0;  // that stopped it first
  int other_signal = 0;  // that stopped it later, when not the first one; else 0
  int wait_status = 0;   // of the job's leader, as the shell sees its end
  // Start: the shell's side could not start the job at all (no pipe, no process): the
  // checker's own want, which the launch throws as such.
  enum Step : std::uint8_t { Done = 0, GiveTerminal = 1, Continue = 2, Wait = 3, Start = 4 };
  int failed_step = Done;  // what the shell could not do, after which it killed the job
  int error = 0;           // errno of that step
};
// The report as a sentence: "the job stopped by SIGTTOU, was brought to the foreground and
// continued, and ended with exit 1".
std::string job_story(const JobReport& report);
// Where the program ran against the case's terminal: in its session, in its foreground group.
// `session` is the session the case made for the terminal; empty when the program is there.
std::string job_place_fault(const ProcessStatus& program, pid_t session);

// In the forked child, the terminal's session leader: runs the job and reports it on
// plan.job_report.
[[noreturn]] void run_job(const ChildPlan& plan);
// The job-control helper's exit is not the program's: the program's status comes through it.
// Throws std::system_error when the shell's side could not start the job.
void read_job_report(int fd, Outcome& outcome);

}  // namespace launch_parts
