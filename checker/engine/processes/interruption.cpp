#include "interruption.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "process_tree.h"

namespace interruption {
namespace {

std::mutex& gate() {
  static std::mutex gate;
  return gate;
}
bool interrupted = false;  // guarded by gate()

sigset_t interrupting_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

[[noreturn]] void end_by(int signal) {
  {
    // No launch may start from here on; one being forked now finishes its fork first.
    const std::lock_guard<std::mutex> closed(gate());
    interrupted = true;
  }
  launch_parts::kill_descendants();
  const char* const name = sigabbrev_np(signal);
  const std::string line = std::string("prog-conformance: interrupted by SIG") + (name != nullptr ? name : "?") +
                           ": the launch's processes were ended, and no verdict was reached\n";
  const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  static_cast<void>(written);  // nowhere left to say that standard error is gone
  // Ends the whole process with the signal's own default action, as if it had never been caught.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  kill(getpid(), signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  wait_forever();
}

}  // namespace

void end_runs_when_interrupted() {
  const sigset_t signals = interrupting_signals();
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  try {
    std::thread([signals] {
      int signal = 0;
      while (sigwait(&signals, &signal) != 0) {
      }
      end_by(signal);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: a limit of processes that other processes of the user already fill.
    // The signals keep their default action, which ends the checker where it stands; the cases
    // meet the same shortage in turn, each not judged for it, rather than the checker aborting.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

namespace {

// The gate, held, once it is known to be open; a thread that finds it closed waits for the end.
std::unique_lock<std::mutex> through_gate() {
  std::unique_lock<std::mutex> open(gate());
  if (interrupted) {
    open.unlock();
    wait_forever();
  }
  return open;
}

}  // namespace

pid_t fork_unless_interrupted() {
  // Held across the fork, so that the interruption's kill finds the new child.
  // cppcheck-suppress unreadVariable
  const std::unique_lock<std::mutex> open = through_gate();
  return fork();
}

pid_t spawn_unless_interrupted(int (*entry)(void*), void* argument) {
  // Each thread's own: its child is done with it when clone returns.
  constexpr std::size_t kChildStack = std::size_t{64} * 1024;
  alignas(16) thread_local std::array<char, kChildStack> stack;
  // cppcheck-suppress unreadVariable
  const std::unique_lock<std::mutex> open = through_gate();
  return clone(entry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
}

void stop_here_if_interrupted() { through_gate(); }

}  // namespace interruption
