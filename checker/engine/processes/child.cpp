/*
 * Turns the child process into the program: puts its descriptors, signals, limits and processors
 * in place, waits for a go-ahead if the plan asks for one, then executes it. Once a step fails,
 * `ready` skips the rest, and an errno goes back through `plan.report`.
 */
#include "child.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace launch_parts {

bool write_all(int fd, const void* data, std::size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

[[noreturn]] void exec_program(const ChildPlan& plan) {
  bool ready = true;
  for (int fd = 0; fd < 3; ++fd) {
    // A negative source means the program starts with that number closed.
    const int source = plan.standard_fds[static_cast<std::size_t>(fd)];
    ready = ready && (source >= 0 ? dup2(source, fd) == fd : close(fd) == 0);
  }
  if (ready && plan.reopen_terminal) {
    const int tty = open("/dev/tty", O_RDWR);
    ready = tty >= 0 && dup2(tty, 1) == 1 && close(tty) == 0;
  }
  // Ignored signals stay ignored across exec, so both are reset first; `plan.ignored` may then
  // ignore them again.
  ready = ready && signal(SIGPIPE, SIG_DFL) != SIG_ERR && signal(SIGXFSZ, SIG_DFL) != SIG_ERR;
  for (const int ignored : plan.ignored) ready = ready && signal(ignored, SIG_IGN) != SIG_ERR;
  ready = ready && sigprocmask(SIG_SETMASK, &plan.blocked, nullptr) == 0;
  if (plan.file_size_limit) {
    const rlimit limit{*plan.file_size_limit, *plan.file_size_limit};
    ready = ready && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  rlimit descriptors{};
  if (ready && getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != plan.descriptor_limit.rlim_cur)
    ready = setrlimit(RLIMIT_NOFILE, &plan.descriptor_limit) == 0;
  if (ready && plan.processors != nullptr) ready = sched_setaffinity(0, sizeof *plan.processors, plan.processors) == 0;
  char byte = 0;
  if (ready && plan.attached >= 0) ready = read(plan.attached, &byte, 1) == 1;
  if (ready) execve(plan.path, plan.argv, plan.envp);
  // Reached only without a successful exec: 127 when the errno was reported, 126 when even that
  // failed.
  const int error = errno;
  if (!write_all(plan.report, &error, sizeof error)) _exit(126);
  _exit(127);
}

}  // namespace launch_parts
