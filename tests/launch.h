// Runs the program under test with a chosen argv[0] and a chosen standard output, directly or
// through a launcher (an emulator, a tracer, a sandbox), and reports what it wrote, what it said
// on standard error, how it ended and, when traced, its system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Sink { Terminal, Pipe, File, Null, Full, Closed, GoneReader };

enum class Entry {
  Main,         // a plain start through the C library
  NullName,     // argc 0 and a null argv[0], as kernels before 5.18 passed an empty vector
  SuccessExit,  // the instruction pointer set to success_exit before the first instruction
};

// The words of $PROG_LAUNCHER, split at white space; none when it is unset or blank.
std::vector<std::string> launcher_from_environment();

struct Launch {
  std::string name = "./prog";
  std::vector<std::string> args;
  Sink sink = Sink::Terminal;
  Entry entry = Entry::Main;
  bool ignore_sigpipe = false;
  bool trace = false;  // record system calls; implied by any entry but Main
  // Started as `launcher... program args...`; the word "{name}" becomes `name`. Without that
  // word the launcher picks argv[0] itself.
  std::vector<std::string> launcher = launcher_from_environment();
};

enum class Expectation { IgnoresName, ShowsName };
// Why the suite cannot judge this launch through its launcher, or empty when it can: ptrace
// would observe the launcher rather than the program, and a launcher that picks argv[0] itself
// cannot show a chosen name.
std::string reason_not_judged(const Launch& launch, Expectation expectation);

struct SystemCall {
  std::uint64_t number;
  std::uint64_t args[6];
};

struct Outcome {
  std::string out;  // what reached a terminal, pipe or file; empty for the other sinks
  std::string err;
  int wait_status = 0;
  std::vector<SystemCall> calls;  // entries only, in order
};

std::string program_path();           // $PROG when set, else the executable this tree built
std::string ending(int wait_status);  // "exit N" or "signal N", readable in a failed assertion
Outcome run(const Launch& launch);

constexpr std::string_view kMessage("Called success!\n\0", 17);
inline std::string greeting(const std::string& name) { return "Hello! from " + name + "\n"; }
// What a terminal shows for a run under that name.
inline std::string greeting_and_message(const std::string& name) { return greeting(name).append(kMessage); }
