// `shape_launch MODE NAME PROGRAM [ARGS...]` starts PROGRAM with argv[0] NAME through one of the
// process shapes that real launchers have, and ends as the program did: with its exit status,
// or by its signal. The shim hands these modes here. Each of the first keeps the program's
// contract; the checker must follow every one to the program's exec.
//   thread-exec        a second thread executes the program while the first waits for it
//   vfork              vfork, then exec in the child; the launcher waits
//   posix-spawn        posix_spawn; the launcher waits
//   memfd              a copy of the program in a memfd, executed with fexecve
//   execveat           the program opened with O_PATH and executed with execveat(AT_EMPTY_PATH)
//   subreaper          the launcher becomes a subreaper; a child forks the program's process and
//                      exits, and the launcher waits for the orphan it inherits
//   parent-exits-first the same, but the program is executed only once its parent has exited
//   lingers            the launcher waits, then stays 1.5 s more before it ends as the program did
//   waits-and-passes-stops
//                      the launcher catches the terminal's stop signals, as sudo does, and when the
//                      program stops, stops itself by the same signal; continued, it continues the
//                      program: a shell waiting for the launcher sees the job stop
// The others break the contract, for checking the checker:
//   non-blocking       standard output made non-blocking before the exec, as some language
//                      runtimes do to the stdio they share with their children; the caller's end
//                      keeps it
//   blocks-sigpipe     SIGPIPE blocked before the exec, so a gone reader no longer ends the program
//   own-session        the program started in a session of its own, away from the terminal
//   background-group   the program started in a process group of its own, in the background
//   waits-without-passing-stops
//                      the launcher catches the terminal's stop signals and waits for the program
//                      without passing its stop on: a shell never sees the job stop
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace {

constexpr int kUsage = 2;
constexpr int kCannotRunStatus = 127;
constexpr std::chrono::milliseconds kLingering{1500};

[[noreturn]] void fail(const std::string& message) {
  (void)std::fprintf(stderr, "shape_launch: %s\n", message.c_str());
  std::exit(kUsage);
}

// Ends this process as the program ended: a death by signal is handed on as the same death.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    (void)std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)kill(getpid(), signal_number);
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : kCannotRunStatus);
}

[[noreturn]] void end_as_child(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) == -1)
    if (errno != EINTR) fail(std::string("waitpid: ") + std::strerror(errno));
  end_as(status);
}

// After a fork or vfork, or beside a waiting thread: only async-signal-safe calls.
[[noreturn]] void cannot_run() {
  static constexpr char kMessage[] = "shape_launch: cannot run the program\n";
  if (write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
  }
  _exit(kCannotRunStatus);
}

int memfd_copy(const char* path) {
  const int source = open(path, O_RDONLY | O_CLOEXEC);
  if (source < 0) fail(std::string("cannot open ") + path);
  struct stat status = {};
  if (fstat(source, &status) != 0) fail("fstat");
  const int copy = static_cast<int>(syscall(SYS_memfd_create, "prog", MFD_CLOEXEC));
  if (copy < 0) fail("memfd_create");
  for (off_t done = 0; done < status.st_size;) {
    const ssize_t sent = sendfile(copy, source, &done, static_cast<std::size_t>(status.st_size - done));
    if (sent <= 0) fail("sendfile");
  }
  close(source);
  return copy;
}

// The program's path and argument vector (NAME, then ARGS), as every mode starts it.
struct Program {
  char* path;
  char** argv;
};

[[noreturn]] void exec_program(const Program& program) {
  execv(program.path, program.argv);
  cannot_run();
}

[[noreturn]] void thread_exec(const Program& program) {
  std::thread executor([&program] { exec_program(program); });
  executor.join();  // never returns: the exec ends this thread and the waiting one
  std::exit(kCannotRunStatus);
}

[[noreturn]] void by_vfork(const Program& program) {
  // The shape under test: the parent is held until the child has executed.
  // cppcheck-suppress vforkCalled
  const pid_t child = vfork();  // NOLINT(bugprone-unsafe-functions,cert-msc24-c,cert-msc33-c): the shape under test
  if (child == 0) exec_program(program);
  if (child < 0) fail("vfork");
  end_as_child(child);
}

[[noreturn]] void by_posix_spawn(const Program& program) {
  pid_t child = 0;
  const int error = posix_spawn(&child, program.path, nullptr, nullptr, program.argv, environ);
  if (error != 0) fail(std::string("posix_spawn: ") + std::strerror(error));
  end_as_child(child);
}

[[noreturn]] void from_memfd(const Program& program) {
  fexecve(memfd_copy(program.path), program.argv, environ);
  fail("fexecve");
}

[[noreturn]] void by_execveat(const Program& program) {
  const int fd = open(program.path, O_PATH | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot open ") + program.path);
  syscall(SYS_execveat, fd, "", program.argv, environ, AT_EMPTY_PATH);
  fail("execveat");
}

// The launcher as subreaper: `middle` starts the program's process and exits, and the orphan
// it leaves is this process's to wait for.
[[noreturn]] void end_as_orphan_of(pid_t middle) {
  if (middle < 0) fail("fork");
  int status = 0;
  (void)waitpid(middle, &status, 0);
  pid_t orphan = 0;
  while ((orphan = wait(&status)) == -1 && errno == EINTR) {
  }
  if (orphan < 0) fail("the program's process was not handed to this subreaper");
  end_as(status);
}

[[noreturn]] void under_subreaper(const Program& program) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("PR_SET_CHILD_SUBREAPER");
  const pid_t middle = fork();
  if (middle == 0) {
    if (fork() == 0) exec_program(program);
    _exit(0);
  }
  end_as_orphan_of(middle);
}

[[noreturn]] void lingering(const Program& program) {
  const pid_t child = fork();
  if (child == 0) exec_program(program);
  if (child < 0) fail("fork");
  int status = 0;
  while (waitpid(child, &status, 0) == -1)
    if (errno != EINTR) fail("waitpid");
  std::this_thread::sleep_for(kLingering);
  end_as(status);
}

[[noreturn]] void parent_exits_first(const Program& program) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("PR_SET_CHILD_SUBREAPER");
  const pid_t launcher = getpid();
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t parent = getpid();
    if (fork() == 0) {
      // Inherited by the subreaper once the middle process is gone.
      while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (getppid() != launcher) cannot_run();
      exec_program(program);
    }
    _exit(0);
  }
  end_as_orphan_of(middle);
}

constexpr int kTerminalStops[] = {SIGTTOU, SIGTTIN, SIGTSTP};

void on_terminal_stop(int /*signal*/) {}

// Caught, not ignored: a caught signal's action is the default again in the executed program,
// and a waitpid it interrupts reports EINTR.
void catch_terminal_stops() {
  struct sigaction catching = {};
  catching.sa_handler = on_terminal_stop;
  sigemptyset(&catching.sa_mask);
  for (const int stop : kTerminalStops) (void)sigaction(stop, &catching, nullptr);
}

[[noreturn]] void waits_and_passes_stops(const Program& program) {
  catch_terminal_stops();
  const pid_t child = fork();
  if (child == 0) exec_program(program);
  if (child < 0) fail("fork");
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) == -1) {
      if (errno == EINTR) continue;
      fail(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!WIFSTOPPED(status)) end_as(status);
    const int stop = WSTOPSIG(status);
    (void)std::signal(stop, SIG_DFL);
    (void)kill(getpid(), stop);  // stands here until the job is continued
    catch_terminal_stops();
    (void)kill(child, SIGCONT);
  }
}

// Forks, readies the child with `prepare` (false: it cannot), executes the program there, and
// waits for it.
[[noreturn]] void in_child(const Program& program, bool (*prepare)()) {
  const pid_t child = fork();
  if (child == 0) {
    if (!prepare()) cannot_run();
    exec_program(program);
  }
  if (child < 0) fail("fork");
  end_as_child(child);
}

bool as_it_is() { return true; }

[[noreturn]] void waits_without_passing_stops(const Program& program) {
  catch_terminal_stops();
  in_child(program, as_it_is);
}

// In a child, since a process group's leader (the launch's first process, on a terminal) can
// neither leave its session nor its group.
[[noreturn]] void in_own_session(const Program& program) {
  in_child(program, [] { return setsid() >= 0; });
}

[[noreturn]] void in_background_group(const Program& program) {
  in_child(program, [] { return setpgid(0, 0) == 0; });
}

[[noreturn]] void non_blocking(const Program& program) {
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags >= 0) (void)fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  exec_program(program);
}

[[noreturn]] void blocks_sigpipe(const Program& program) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  (void)sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
  exec_program(program);
}

struct Mode {
  const char* name;
  void (*start)(const Program&);
};

constexpr Mode kModes[] = {
    {"thread-exec", thread_exec},
    {"vfork", by_vfork},
    {"posix-spawn", by_posix_spawn},
    {"memfd", from_memfd},
    {"execveat", by_execveat},
    {"subreaper", under_subreaper},
    {"parent-exits-first", parent_exits_first},
    {"lingers", lingering},
    {"waits-and-passes-stops", waits_and_passes_stops},
    {"non-blocking", non_blocking},
    {"blocks-sigpipe", blocks_sigpipe},
    {"own-session", in_own_session},
    {"background-group", in_background_group},
    {"waits-without-passing-stops", waits_without_passing_stops},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: shape_launch MODE NAME PROGRAM [ARGS...]");
  const std::string mode = argv[1];
  const Program program{argv[3], argv + 3};
  argv[3] = argv[2];
  for (const auto& known : kModes)
    if (mode == known.name) known.start(program);
  fail("unknown mode " + mode);
}
