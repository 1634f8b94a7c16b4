#include "job_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace launch_parts {
namespace {

// The stops a shell ignores for itself, and which its jobs must meet with the default action.
constexpr std::array<int, 3> kJobStopSignals = {SIGTTOU, SIGTTIN, SIGTSTP};

[[noreturn]] void end_job_report(const ChildPlan& plan, const JobReport& report) {
  _exit(write_all(plan.job_report, &report, sizeof report) ? 0 : 126);
}

// The shell's side could not make what it starts the job with: errno says why.
[[noreturn]] void cannot_start_job(const ChildPlan& plan) {
  JobReport report;
  report.failed_step = JobReport::Start;
  report.error = errno;
  end_job_report(plan, report);
}

// The background job's side of job control: its own process group, which waits to be told
// that its parent is ready (a parent that leaves the session first makes it orphaned).
[[noreturn]] void start_job(const ChildPlan& plan, int ready_read) {
  char ready = 0;
  bool started = setpgid(0, 0) == 0 && read(ready_read, &ready, 1) == 1;
  for (const int stop : kJobStopSignals) started = started && signal(stop, SIG_DFL) != SIG_ERR;
  if (!started) _exit(126);
  exec_program(plan);
}

// The shell's wait for the job: each time it stops, the job gets the terminal and is continued.
[[noreturn]] void shell_waits_for(const ChildPlan& plan, pid_t job) {
  JobReport report;
  const auto give_up = [&](JobReport::Step step) {
    report.failed_step = step;
    report.error = errno;
    (void)kill(-job, SIGKILL);
    (void)waitpid(job, &report.wait_status, 0);
    end_job_report(plan, report);
  };
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) != job) give_up(JobReport::Wait);
    if (!WIFSTOPPED(status)) {
      report.wait_status = status;
      end_job_report(plan, report);
    }
    const int signal_number = WSTOPSIG(status);
    if (report.stops++ == 0) report.first_signal = signal_number;
    if (signal_number != report.first_signal) report.other_signal = signal_number;
    if (tcsetpgrp(plan.terminal, job) != 0) give_up(JobReport::GiveTerminal);
    if (kill(-job, SIGCONT) != 0) give_up(JobReport::Continue);
  }
}

}  // namespace

// Runs in the session leader: puts the program in a background process group of the
// terminal's session; each time the job stops, brings it to the foreground and continues it,
// as a shell's fg would. Like a shell it ignores the terminal's stop signals itself: once the
// job has the terminal, giving it again after a later stop is a background process's call.
// For an orphaned job an intermediate process leaves the session first.
[[noreturn]] void run_job(const ChildPlan& plan) {
  for (const int stop : kJobStopSignals) (void)signal(stop, SIG_IGN);
  int ready[2];
  if (pipe(ready) != 0) cannot_start_job(plan);
  const pid_t waiter = plan.job == Job::Orphaned ? fork() : 0;
  if (waiter > 0) {  // the leader stays, so the terminal keeps its session
    close(plan.report);
    int status = 0;
    _exit(waitpid(waiter, &status, 0) == waiter && WIFEXITED(status) ? WEXITSTATUS(status) : 126);
  }
  if (waiter < 0) cannot_start_job(plan);
  const pid_t job = fork();
  if (job < 0) cannot_start_job(plan);
  if (job == 0) start_job(plan, ready[0]);
  close(plan.report);
  setpgid(job, job);
  if (plan.job == Job::Orphaned && setsid() < 0) _exit(126);
  if (!write_all(ready[1], "g", 1)) _exit(126);
  shell_waits_for(plan, job);
}

void read_job_report(int fd, Outcome& outcome) {
  JobReport report;
  if (read(fd, &report, sizeof report) != sizeof report) {
    if (!outcome.past_deadline)  // else killed with the rest of the tree before it could report
      outcome.job_control = "the shell's side of job control ended (" + outcome.ending() + ") without a report";
    return;
  }
  if (report.failed_step == JobReport::Start)
    throw std::system_error(report.error, std::generic_category(),
                            "the shell's side of job control could not start the job");
  outcome.stop_signal = report.first_signal;
  outcome.wait_status = report.wait_status;
  outcome.job_control = job_story(report);
  if (report.failed_step != JobReport::Done && outcome.launcher_fault.empty())
    outcome.launcher_fault = "job control failed: " + outcome.job_control;
}

}  // namespace launch_parts
