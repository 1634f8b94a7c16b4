// Cost of one whole run, spawn to reap, of prog beside the floor that any static C library
// program pays and beside the same source linked dynamically. They all take turns inside every
// iteration, so drift of the machine hits them alike and each repetition yields paired ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iomanip>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#if !defined(PROG_PATH) || !defined(FLOOR_PATH) || !defined(DYNAMIC_PATH) || !defined(BARE_PATH) || !defined(CPUID_PATH)
#error "PROG_PATH, FLOOR_PATH, DYNAMIC_PATH, BARE_PATH and CPUID_PATH must name the executables to compare"
#endif

namespace {

// Times five executables in turn inside each benchmark iteration and sums, per executable, the
// wall time from spawn to reap and the minor page faults. main registers take_turns once for each
// sink, and the registered name, null or pipe, later becomes the row key of the summary. After its
// loop, take_turns turns the sums into named counters; the library aggregates them over
// repetitions, and SummaryReporter keeps the medians until it prints them at the end. The counter
// names built in take_turns must match the strings that Finalize looks up.
struct Contender {
  const char* label;
  const char* path;
};
// bare, with no C library, shows how much of a run is the kernel's alone; cpuid adds to it the
// CPUID instructions of the floor's start-up, which trap to the hypervisor in a virtual machine.
enum ContenderIndex : std::uint8_t { kProg, kFloor, kDynamic, kBare, kCpuid };
// Rows must stand in the order of ContenderIndex, because the ratios pick their sums by those
// indexes; the assertion below compares only the number of rows.
constexpr std::array<Contender, 5> kContenders{{{"prog", PROG_PATH},
                                                {"floor", FLOOR_PATH},
                                                {"dynamic", DYNAMIC_PATH},
                                                {"bare", BARE_PATH},
                                                {"cpuid", CPUID_PATH}}};
static_assert(kContenders.size() == kCpuid + 1, "one index per contender");
constexpr std::array<const char*, 2> kSinks{"null", "pipe"};
// A multiple of the five contenders keeps the rotation even: in 40 iterations each of them goes
// first 8 times.
constexpr int kRunsPerRepetition = 40;
constexpr double kMicrosecondsPerSecond = 1e6;

void take_turns(benchmark::State& state, bool to_pipe) {
  int ends[2] = {-1, -1};
  int out = -1;
  if (to_pipe) {
    // The parent keeps the write end open, so an emptied pipe never reports end of file;
    // O_NONBLOCK is what lets the draining loop below stop instead of hanging. O_CLOEXEC keeps
    // both ends out of the children, apart from the copy made on descriptor 1.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) out = ends[1];
  } else {
    out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  if (out < 0) {
    state.SkipWithError("cannot open standard output for the children");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::string name = "./prog";
  std::array<char*, 2> argv{name.data(), nullptr};
  std::array<double, kContenders.size()> seconds{};
  std::array<double, kContenders.size()> minor_faults{};
  std::size_t first = 0;
  std::array<char, PIPE_BUF> drained{};

  for (auto _ : state) {
    // SkipWithError does not leave a range-based benchmark loop, so after a failure this condition
    // lets the remaining iterations pass without spawning anything.
    for (std::size_t turn = 0; turn < kContenders.size() && !state.error_occurred(); ++turn) {
      const std::size_t which = (first + turn) % kContenders.size();
      pid_t pid = 0;
      int status = 0;
      rusage usage{};
      const auto start = std::chrono::steady_clock::now();
      // The order matters: wait4 needs the pid of a successful spawn, and the status is decoded
      // only once that child has been reaped.
      if (posix_spawn(&pid, kContenders[which].path, &actions, nullptr, argv.data(), environ) != 0 ||
          wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 1) {
        state.SkipWithError("a child did not run to exit status 1");
        break;
      }
      // The clock is read before the pipe is drained, so these sums leave draining out, while the
      // library's own iteration time includes it.
      seconds[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      minor_faults[which] += static_cast<double>(usage.ru_minflt);
      // Emptying the pipe after each child keeps output from piling up until a later write no
      // longer fits.
      while (to_pipe && read(ends[0], drained.data(), drained.size()) > 0) {
      }
    }
    // With first at 3, the next iteration runs contenders 3, 4, 0, 1, 2, so none keeps a fixed
    // place after the same neighbour's start.
    first = (first + 1) % kContenders.size();
  }
  for (std::size_t which = 0; which < kContenders.size(); ++which) {
    const std::string label = kContenders[which].label;
    // kAvgIterations divides the sum by the iterations: 0.01 seconds over 40 iterations is 10000 /
    // 40 = 250 microseconds per run.
    state.counters[label + "_us"] =
        benchmark::Counter(seconds[which] * kMicrosecondsPerSecond, benchmark::Counter::kAvgIterations);
    state.counters[label + "_faults"] = benchmark::Counter(minor_faults[which], benchmark::Counter::kAvgIterations);
  }
  // After an early failure a divisor can still be zero. The ratios are taken between whole sums,
  // so the iteration count cancels out.
  if (seconds[kFloor] > 0 && seconds[kDynamic] > 0) {
    state.counters["prog/floor"] = seconds[kProg] / seconds[kFloor];
    state.counters["prog/dynamic"] = seconds[kProg] / seconds[kDynamic];
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  if (to_pipe) close(ends[0]);
}

// Prints the usual table, then the medians over repetitions as one small table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Medians exist only when there are several repetitions; with a single one the map stays empty
  // and the summary is just its heading.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.counters;
    ConsoleReporter::ReportRuns(runs);
  }

  static constexpr int kSinkWidth = 6;
  static constexpr int kColumnWidth = 13;

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nmedians over repetitions, microseconds per run\n"
        << std::left << std::setw(kSinkWidth) << "stdout" << std::right;
    for (const char* heading : {"prog", "floor", "dynamic", "bare", "cpuid", "prog/floor", "prog/dynamic"})
      out << std::setw(kColumnWidth) << heading;
    out << '\n' << std::fixed;
    for (auto& [sink, counters] : medians_) {
      out << std::left << std::setw(kSinkWidth) << sink << std::right << std::setprecision(1);
      // A counter missing from the map is inserted by the lookup and prints as 0.
      for (const char* time : {"prog_us", "floor_us", "dynamic_us", "bare_us", "cpuid_us"})
        out << std::setw(kColumnWidth) << counters[time].value;
      out << std::setprecision(3);
      for (const char* ratio : {"prog/floor", "prog/dynamic"}) out << std::setw(kColumnWidth) << counters[ratio].value;
      out << '\n';
    }
    out.flush();
  }

 private:
  std::map<std::string, benchmark::UserCounters> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that the same flags given on the command line win.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=40"),
                          const_cast<char*>("--benchmark_report_aggregates_only=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  for (const char* sink : kSinks) {
    // Real time is reported because the work happens in child processes, which the parent's own
    // CPU time would not show.
    benchmark::RegisterBenchmark(sink, take_turns, std::string(sink) == "pipe")
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(kRunsPerRepetition);
  }
  // Initialize removes the flags it recognises and lowers count, so whatever remains is reported
  // as unknown and ends the program with 1.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
