// A launch from fork to reaping: the child made ready, the launch followed or waited for under
// its deadline, its outputs read, and whatever is left of its tree ended.
#include "launch.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "child.h"
#include "elf_image.h"
#include "follow.h"
#include "forwarded_calls.h"
#include "host_arch.h"
#include "interruption.h"
#include "job_control.h"
#include "jobs.h"
#include "launcher_line.h"
#include "machine.h"
#include "outputs.h"
#include "process_tree.h"

using namespace launch_parts;

namespace {

[[noreturn]] void child(const ChildPlan& plan) {
  if (plan.terminal >= 0 && (setsid() < 0 || ioctl(plan.terminal, TIOCSCTTY, 0) != 0)) {
    const int error = errno;
    if (!write_all(plan.report, &error, sizeof error)) _exit(126);
    _exit(127);
  }
  if (plan.job != Job::Foreground) run_job(plan);
  exec_program(plan);
}

int child_in_shared_memory(void* plan) { child(*static_cast<const ChildPlan*>(plan)); }

// A job's child, and a followed one, wait for the checker before their exec: those need a copy of
// the checker. Any other runs in its memory until the exec, which saves the copy and the faults
// that copy-on-write costs the checker afterwards.
pid_t start_child(const ChildPlan& plan) {
  const bool child_waits = plan.job != Job::Foreground || plan.attached >= 0;
  if (!child_waits)
    return check(interruption::spawn_unless_interrupted(child_in_shared_memory, const_cast<ChildPlan*>(&plan)),
                 "clone");
  const pid_t pid = check(interruption::fork_unless_interrupted(), "fork");
  if (pid == 0) child(plan);
  return pid;
}

sigset_t signal_set(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) sigaddset(&set, signal);
  return set;
}

bool is_traced(const Launch& launch) {
  return launch.trace || launch.hide_vdso || launch.entry != Entry::Main || launch.fault.has_value() ||
         !launch.watched_functions.empty();
}

// Whether the launch's processes are followed with ptrace: a traced one's, and a launcher's to the
// program's exec (job-control launches never: their stops are the job's own).
bool is_followed(const Launch& launch) {
  return launch.job == Job::Foreground && (is_traced(launch) || (!launch.launcher.empty() && launch.follow_launcher));
}

constexpr std::size_t kPageSize = 4096;

// Below the top of the new stack the kernel puts a null word, the executed path, the environment's
// strings and then the arguments', each string with its zero, the last of each vector highest:
// argv[0] lies lowest. The padding entry's length moves argv[0]'s zero to the offset asked for.
std::string padding_for(const Launch& launch, const std::string& executed_path, const std::vector<std::string>& entries,
                        unsigned end_in_page) {
  const std::string name = "PROG_PADDING=";
  std::size_t above = sizeof(void*) + executed_path.size() + 1 + name.size() + 1;
  const auto with_zero = [](std::size_t sum, const std::string& text) { return sum + text.size() + 1; };
  above = std::accumulate(entries.begin(), entries.end(), above, with_zero);
  above = std::accumulate(launch.args.begin(), launch.args.end(), above, with_zero);
  // argv[0]'s zero lies at top - above - padding - 1, and the top is at a page's start.
  const std::size_t wanted = (kPageSize - (end_in_page % kPageSize)) % kPageSize;  // top - zero, mod a page
  const std::size_t padding = (wanted + kPageSize - (above + 1) % kPageSize) % kPageSize;
  return name + std::string(padding, '.');
}

// The checker's environment with the launch's entries set, each replacing one of the same name,
// and the padding that places argv[0] where the launch asks.
std::vector<std::string> environment_for(const Launch& launch, const std::string& executed_path) {
  std::vector<std::string> entries;
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string inherited(*entry);
    if (std::none_of(launch.environment.begin(), launch.environment.end(),
                     [&](const std::string& set) { return name_of(set) == name_of(inherited); }))
      entries.push_back(inherited);
  }
  entries.insert(entries.end(), launch.environment.begin(), launch.environment.end());
  if (launch.name_end_in_page) entries.push_back(padding_for(launch, executed_path, entries, *launch.name_end_in_page));
  return entries;
}

// st_blksize of an open file, or 0 for none.
long block_size(int fd) {
  struct stat status = {};
  return fd >= 0 && fstat(fd, &status) == 0 ? status.st_blksize : 0;
}

// The kernel's refusal of the launch's first exec, in a sentence; for a file it cannot execute,
// what in the file's headers it refuses.
std::string exec_refusal(const Launch& launch, const std::string& path, int error) {
  std::string sentence = launch.launcher.empty() ? "the kernel refused to execute the program " + path
                                                 : "the kernel refused to execute the launcher " + path;
  sentence += std::string(": ") + std::strerror(error);
  // A file it cannot execute is refused as ENOEXEC, or as EIO when its headers point past its end.
  if (error == ENOEXEC || error == EIO)
    if (const std::string problem = exec_format_problem(path); !problem.empty()) sentence += " (" + problem + ")";
  return sentence;
}

// The child that reported a failed exec ends at once; a tracer's exit stop is let through.
int reap_refused(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, __WALL);
    if (got == -1 && errno == EINTR) continue;
    if (got != pid || !WIFSTOPPED(status)) return status;
    ptrace(PTRACE_CONT, pid, nullptr, 0L);
  }
}

// On a kernel whose terminal never tells its reader the end: the launch's terminal is read whole
// once none of the launch's processes holds it, and what they wrote has come (the reader finds
// nothing more for a moment). False where one still holds it at `give_up_at`.
bool terminal_read_whole(Reader& reader, const std::string& terminal, Clock::time_point give_up_at) {
  while (!descendants_holding(terminal).empty()) {
    if (Clock::now() >= give_up_at) {
      (void)reader.finish(Clock::now());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  constexpr auto kQuiet = std::chrono::milliseconds(50);
  (void)reader.finish(Clock::now() + kQuiet);
  return true;
}

// Whether the readers are done: each has seen its end, or, on a terminal that never tells its
// reader the end (`held_terminal` names it), no process of the launch holds it any more.
bool both_ended(const std::optional<Reader>& out, const Reader& err, const std::string& held_terminal) {
  if (!err.ended()) return false;
  if (!out || out->ended()) return true;
  return !held_terminal.empty() && descendants_holding(held_terminal).empty();
}

// When the readers' grace ends: kGrace of the launch's own time from now, as its deadline counts
// it, so that a holder still ending on a machine that holds it back is not taken for one that
// lingers; at once where the readers have seen their ends already.
Clock::time_point grace_ends(const std::function<bool()>& readers_ended) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  const auto now = Clock::now();
  auto ends = now + kGrace;
  if (readers_ended()) return ends;
  const auto bound = now + kGrace * kMostStretch;
  std::optional<HeldBack> held;
  auto looked = now;
  while (!readers_ended() && Clock::now() < ends) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto seen = Clock::now();
    if (seen - looked < kLook) continue;
    if (!held) held.emplace(gettid());
    ends = std::min(bound, ends + std::chrono::duration_cast<Clock::duration>(held->look(seen - looked)));
    looked = seen;
  }
  return ends;
}

Outcome run_launch(const Launch& launch) {
  ensure_standard_fds_open();
  // Whatever the launch leaves behind is reparented here, so it can be found and ended.
  check(prctl(PR_SET_CHILD_SUBREAPER, 1), "PR_SET_CHILD_SUBREAPER");
  const bool traced = is_traced(launch);
  const bool followed = is_followed(launch);
  if (traced && launch.job != Job::Foreground)
    throw std::logic_error("a job-control launch cannot be traced: its stops are the job's own");

  Command command = command_for(launch);
  std::vector<char*> argv;
  // Under a launcher the null name is made at the program's exec; the launcher needs its words.
  if (launch.entry != Entry::NullName || !launch.launcher.empty())
    std::transform(command.words.begin(), command.words.end(), std::back_inserter(argv),
                   // execv takes char*, which only a string that is not const gives.
                   // cppcheck-suppress constParameterReference
                   [](std::string& word) { return word.data(); });
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_for(launch, command.path);
  std::vector<char*> envp;
  std::transform(environment.begin(), environment.end(), std::back_inserter(envp),
                 // cppcheck-suppress constParameterReference
                 [](std::string& entry) { return entry.data(); });
  envp.push_back(nullptr);

  Output output = make_output(launch.sink, launch);
  Fd child_in = open_device("/dev/null");
  auto [err_read, err_write] = make_pipe();
  auto [report_read, report_write] = make_pipe();
  auto [job_read, job_write] = make_pipe();
  auto [attach_read, attach_write] = make_pipe();

  ChildPlan plan{{child_in.get(), output.child.get(), err_write.get()},
                 is_terminal(launch.sink) ? output.child.get() : -1,
                 launch.sink == Sink::DevTty,
                 launch.job,
                 report_write.get(),
                 job_write.get(),
                 followed ? attach_read.get() : -1,
                 signal_set(launch.blocked_signals),
                 launch.ignored_signals,
                 launch.file_size_limit,
                 machine::started_descriptor_limit(),
                 jobs::narrowed_processors(),
                 command.path.c_str(),
                 argv.data(),
                 envp.data()};

  const int case_flags = output.child.get() >= 0 ? fcntl(output.child.get(), F_GETFL) : -1;
  const std::optional<termios> case_modes = terminal_modes(launch.sink, output.child.get());
  Outcome outcome;
  outcome.output_block_size = block_size(output.child.get());
  Watchdog watchdog(launch.deadline);
  const pid_t pid = start_child(plan);
  try {
    report_write.reset();
    job_write.reset();
    attach_read.reset();
    err_write.reset();
    if (followed) {
      check(ptrace(PTRACE_SEIZE, pid, nullptr,
                   PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT),
            "PTRACE_SEIZE");
      check(write(attach_write.get(), "g", 1), "write");
    }
    attach_write.reset();
    int exec_error = 0;
    if (read(report_read.get(), &exec_error, sizeof exec_error) > 0) {
      outcome.wait_status = reap_refused(pid);
      watchdog.stop();
      end_whole_tree();
      interruption::stop_here_if_interrupted();
      // Out of processes, memory or descriptors, the child could not get as far as the exec, or
      // the kernel refused it for the machine's sake (RLIMIT_NPROC): no fault of the file's.
      if (machine::is_shortage(exec_error))
        throw std::system_error(exec_error, std::generic_category(), "the launch's start");
      outcome.not_executed = exec_refusal(launch, command.path, exec_error);
      return outcome;
    }

    Reader err_reader(err_read.get(), outcome.err);
    std::optional<Reader> out_reader;
    if (output.readable.get() >= 0) out_reader.emplace(output.readable.get(), outcome.out);
    if (followed) {
      outcome.wait_status =
          follow(pid, {launch, output.child.get(), outcome, &watchdog.expired(), case_flags, case_modes});
    } else {
      check(waitpid(pid, &outcome.wait_status, 0), "waitpid");
    }
    outcome.past_deadline = watchdog.stop();
    if (outcome.past_deadline) note_deadline(outcome, watchdog);
    if (outcome.launcher_fault.empty())
      outcome.launcher_fault = changed_case_output(launch.sink, output.child.get(), case_flags, case_modes);

    // Only the launch may hold its output now; the readers must see the end within the grace.
    const std::string out_target = fd_link(output.child.get() >= 0 ? output.child.get() : output.readable.get());
    if (launch.sink != Sink::File) output.child.reset();
    const bool untold_end = is_terminal(launch.sink) && !machine::terminal_hangup_lacking().empty();
    const std::string held_terminal = untold_end ? out_target : std::string();
    const auto give_up_at = grace_ends([&] { return both_ended(out_reader, err_reader, held_terminal); });
    const bool out_ended = !out_reader || (untold_end ? terminal_read_whole(*out_reader, out_target, give_up_at)
                                                      : out_reader->finish(give_up_at));
    outcome.lingering =
        lingering_holders(!out_ended, out_target, !err_reader.finish(give_up_at), fd_link(err_read.get()));
  } catch (...) {
    end_whole_tree();
    interruption::stop_here_if_interrupted();
    throw;
  }
  end_whole_tree();
  interruption::stop_here_if_interrupted();

  if (launch.job != Job::Foreground) read_job_report(job_read.get(), outcome);
  if (launch.sink == Sink::File) read_file(output.child.get(), outcome.out);
  return outcome;
}

// Where the host never executes the program, a traced launch shows only what an emulator hands
// on to the kernel for it: its writes, its terminal query, its status of descriptor 1, and a
// fault met there.
bool judged_where_emulated(const Launch& launch) {
  return launch.entry == Entry::Main && !launch.hide_vdso && launch.watched_functions.empty() &&
         (!launch.fault || forwarded_by_emulators(*launch.fault));
}

// What the launch needs of the machine beyond a process and its pipes.
std::vector<machine::Need> needs_of(const Launch& launch) {
  std::vector<machine::Need> needs{machine::Need::NullDevice};  // the launch's standard input
  if (is_traced(launch) || is_followed(launch)) {
    needs.push_back(machine::Need::Trace);
    needs.push_back(machine::Need::OwnProc);  // the processes followed are read there
  }
  if (is_terminal(launch.sink)) needs.push_back(machine::Need::Terminal);
  if (launch.sink == Sink::DevTty) needs.push_back(machine::Need::DevTty);
  if (launch.sink == Sink::Full) needs.push_back(machine::Need::FullDevice);
  return needs;
}

// A launch whose process the kernel's OOM killer ended met the machine's want of memory, not the
// runner's fault: it is thrown as a shortage. The cgroup's count of kills is read only after a
// launch that ended by SIGKILL, against the count last seen: a kill of another job's launch taken
// for this one's only runs this one again alone, where it ends as it will.
Outcome run_counting_oom_kills(const Launch& launch) {
  static long kills_seen = machine::oom_kills();  // read before this process's first launch
  Outcome outcome = run_launch(launch);
  const int status = outcome.wait_status;
  const bool killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                      (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);  // as a shell reports it
  if (!killed || outcome.past_deadline || kills_seen < 0) return outcome;
  const long kills_now = machine::oom_kills();
  const bool by_oom_killer = kills_now > kills_seen;
  kills_seen = kills_now;
  if (by_oom_killer)
    throw std::system_error(ENOMEM, std::generic_category(), "the kernel's OOM killer ended a process of the launch");
  return outcome;
}

// A launch short of processes, memory or descriptors is run once more with no other job beside
// it; short again, the case is not judged, for the machine's want and not the runner's fault.
Outcome run_retried(const Launch& launch) {
  try {
    return run_counting_oom_kills(launch);
  } catch (const std::system_error& error) {
    if (!machine::is_shortage(error.code()) || jobs::in_helper()) throw;  // a helper's case is run again alone
  }
  jobs::end_helpers();
  try {
    return run_counting_oom_kills(launch);
  } catch (const std::system_error& error) {
    if (!machine::is_shortage(error.code())) throw;
    machine::not_hosted(machine::shortage_gist(error.code().value()),
                        std::string(error.what()) + ", with no other launch beside it");
  }
}

// The case's cost as its report tells it, summed over its launches so far: how many, how long they
// took where they ran, and who ran them. Kept in the case's own result, which a repeat clears.
void add_to_case_cost(const Outcome& outcome) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return;
  long launches = 0;
  long long took = 0;
  const ::testing::TestResult& so_far = *info->result();
  for (int index = 0; index < so_far.test_property_count(); ++index) {
    const ::testing::TestProperty& property = so_far.GetTestProperty(index);
    if (std::string_view(property.key()) == kLaunchesProperty) launches = std::strtol(property.value(), nullptr, 10);
    if (std::string_view(property.key()) == kLaunchMicrosecondsProperty)
      took = std::strtoll(property.value(), nullptr, 10);
  }
  ::testing::Test::RecordProperty(kLaunchesProperty, std::to_string(launches + 1));
  ::testing::Test::RecordProperty(kLaunchMicrosecondsProperty, std::to_string(took + outcome.took.count()));
  ::testing::Test::RecordProperty(kJudgedByProperty, jobs::judged_by());
}

// A launch this machine cannot host ends its case, not judged.
void refuse_what_the_machine_lacks(const Launch& launch) {
  for (const machine::Need need : needs_of(launch))
    if (const machine::Want* want = machine::lacking(need)) machine::not_hosted(want->gist, want->seen);
}

}  // namespace

long output_block_size(const Launch& launch) {
  refuse_what_the_machine_lacks(launch);
  return block_size(make_output(launch.sink, launch).child.get());
}

Outcome run(const Launch& launch) {
  refuse_what_the_machine_lacks(launch);
  if (std::optional<Outcome> recorded = jobs::recorded(launch)) {
    add_to_case_cost(*recorded);
    return *std::move(recorded);
  }
  // Any other traced run is for the program's own calls, which such a host cannot see: not
  // started at all, since under emulation it could only end in the same reason.
  if (is_traced(launch) && !host_arch::kExecutesProgram && !judged_where_emulated(launch)) {
    Outcome outcome;
    outcome.not_followed = host_arch::kNeverExecuted;
    return outcome;
  }
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome = run_retried(launch);
  outcome.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  jobs::record(launch, outcome);
  add_to_case_cost(outcome);
  return outcome;
}

bool forwarded_by_emulators(const Fault& fault) { return launch_parts::forwards(fault); }

bool start_first_if_long(const std::string& full_name, std::size_t launches) {
  return launches >= jobs::kManyLaunches && jobs::start_first(full_name);
}
