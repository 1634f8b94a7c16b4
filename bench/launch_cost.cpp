// Where one unfollowed launch on a terminal spends its time: the whole launch as the checker makes
// it (run()), beside the floor every launch pays (the program spawned and reaped, its output on a
// terminal made once) and the parts the launch adds to it, each timed alone in the same way.
// Usage: launch_cost PROGRAM [ROUNDS]. Prints a Markdown table, medians of ROUNDS (default 200).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "interruption.h"
#include "launch.h"
#include "outputs.h"
#include "process_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

double median_us(long rounds, const std::function<void()>& step) {
  std::vector<double> times;
  for (long round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    step();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

// The program spawned with descriptor 1 on `fd`, and reaped: what no launch can go below.
void spawn_and_reap(const char* program, int fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  char name[] = "./prog";
  char* argv[] = {name, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::exit(1);
  static_cast<void>(posix_spawn_file_actions_destroy(&actions));
  int status = 0;
  waitpid(pid, &status, 0);
}

void drain(int fd) {
  char bytes[4096];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    static_cast<void>(std::fprintf(stderr, "usage: launch_cost PROGRAM [ROUNDS]\n"));
    return 2;
  }
  const char* program = argv[1];
  char* end = nullptr;
  const long rounds = argc > 2 ? std::strtol(argv[2], &end, 10) : 200;
  if (rounds < 1 || rounds > 100000 || (end != nullptr && *end != '\0')) {
    static_cast<void>(std::fprintf(stderr, "launch_cost: ROUNDS must be a whole number from 1 to 100000\n"));
    return 2;
  }
  setenv("PROG", program, 1);

  Launch launch;
  launch.name = "./prog";
  launch.follow_launcher = false;
  const double whole = median_us(rounds, [&] { (void)run(launch); });

  launch_parts::Output terminal = launch_parts::make_output(Sink::Terminal, launch);
  (void)fcntl(terminal.readable.get(), F_SETFL, O_NONBLOCK);
  const double floor = median_us(rounds, [&] {
    spawn_and_reap(program, terminal.child.get());
    drain(terminal.readable.get());
  });
  const double make_terminal = median_us(rounds, [&] { (void)launch_parts::make_output(Sink::Terminal, launch); });
  const double thread = median_us(rounds, [] { std::thread([] {}).join(); });
  const double proc_scan = median_us(rounds, [] { (void)launch_parts::descendants(); });
  const double fork_self = median_us(rounds, [] {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
  });
  // As an unfollowed launch starts its child: in this process's memory until it ends or execs.
  const double clone_self = median_us(rounds, [] {
    const pid_t pid = interruption::spawn_unless_interrupted([](void*) -> int { _exit(0); }, nullptr);
    int status = 0;
    waitpid(pid, &status, 0);
  });

  std::printf("| part | median (µs) |\n| --- | ---: |\n");
  std::printf("| the whole launch, `run()` | %.0f |\n", whole);
  std::printf("| floor: `posix_spawn` to `wait4`, output on a terminal made once | %.0f |\n", floor);
  std::printf("| a raw terminal made (`posix_openpt` to `tcsetattr`) | %.0f |\n", make_terminal);
  std::printf("| a thread started and joined | %.0f |\n", thread);
  std::printf("| `/proc` read for this process's descendants | %.0f |\n", proc_scan);
  std::printf("| this process forked, the child ended and reaped | %.0f |\n", fork_self);
  std::printf("| this process cloned as `vfork` does, the child ended and reaped | %.0f |\n", clone_self);
  std::printf("| whole / floor | %.2f |\n", whole / floor);
  return 0;
}
