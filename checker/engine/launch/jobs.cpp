#include "jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "interruption.h"

namespace jobs {
namespace {

// ---- The records a helper hands back: lengths and numbers as 8 bytes, texts after their length.

struct Wire {
  std::string bytes;
  // The number goes out in the machine's own byte order, which suffices because both ends are
  // forks of one process.
  void put(std::int64_t number) { bytes.append(reinterpret_cast<const char*>(&number), sizeof number); }
  // The length goes first, so a text may hold zero bytes: "ab" takes 10 bytes, 8 for the length 2
  // and then the 2 characters.
  void put(const std::string& text) {
    put(static_cast<std::int64_t>(text.size()));
    bytes += text;
  }
  template <typename Each, typename Put>
  void put_all(const std::vector<Each>& items, Put put_one) {
    put(static_cast<std::int64_t>(items.size()));
    for (const Each& item : items) put_one(*this, item);
  }
};

// Reads back what Wire wrote, in the same order. It only views the bytes, so the buffer must
// outlive it; the texts it returns are copies.
class Unwire {
 public:
  explicit Unwire(std::string_view bytes) : bytes_(bytes) {}
  std::int64_t number() {
    std::int64_t value = 0;
    // at_ never passes the end, so the subtraction cannot wrap below zero.
    if (sizeof value > bytes_.size() - at_) throw broken();
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string text() {
    const std::size_t size = count();
    std::string value(bytes_.substr(at_, size));
    at_ += size;
    return value;
  }
  std::size_t count() {
    const std::int64_t size = number();
    // Checked against the bytes that are left before a string is made, so a damaged length throws
    // instead of asking for a huge allocation.
    if (size < 0 || static_cast<std::uint64_t>(size) > bytes_.size() - at_) throw broken();
    return static_cast<std::size_t>(size);
  }

 private:
  static std::runtime_error broken() { return std::runtime_error("a helper handed back a broken record"); }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Everything a launch is made of, so that a recorded outcome is taken only for the same launch.
std::string key_of(const Launch& launch) {
  // The key is only compared, never unpacked. The lengths inside it keep argument lists apart that
  // would join to the same text, such as {"ab", "c"} and {"a", "bc"}.
  Wire wire;
  wire.put(launch.name);
  wire.put_all(launch.args, [](Wire& into, const std::string& arg) { into.put(arg); });
  for (const std::int64_t number :
       {std::int64_t{static_cast<int>(launch.sink)}, std::int64_t{static_cast<int>(launch.entry)},
        std::int64_t{static_cast<int>(launch.job)}, static_cast<std::int64_t>(launch.trace),
        static_cast<std::int64_t>(launch.hide_vdso), static_cast<std::int64_t>(launch.follow_launcher),
        std::int64_t{launch.deadline.count()},
        launch.file_size_limit ? static_cast<std::int64_t>(*launch.file_size_limit) : -1,
        launch.name_end_in_page ? std::int64_t{*launch.name_end_in_page} : -1})
    wire.put(number);
  wire.put_all(launch.ignored_signals, [](Wire& into, int signal) { into.put(signal); });
  wire.put_all(launch.blocked_signals, [](Wire& into, int signal) { into.put(signal); });
  wire.put_all(launch.environment, [](Wire& into, const std::string& entry) { into.put(entry); });
  wire.put_all(launch.watched_functions, [](Wire& into, const std::string& function) { into.put(function); });
  wire.put_all(launch.launcher, [](Wire& into, const std::string& word) { into.put(word); });
  // Written even without a fault, so that a launch with one cannot share a key with a launch that
  // has none.
  wire.put(static_cast<std::int64_t>(launch.fault.has_value()));
  if (const auto& fault = launch.fault) {
    wire.put_all(fault->calls, [](Wire& into, long call) { into.put(call); });
    // A first argument of 2^64-1 also becomes -1 when cast, so has_value() follows it to tell that
    // argument from an absent one.
    for (const std::int64_t number :
         {std::int64_t{static_cast<int>(fault->action)}, std::int64_t{fault->value}, std::int64_t{fault->occurrence},
          fault->first_argument ? static_cast<std::int64_t>(*fault->first_argument) : -1,
          static_cast<std::int64_t>(fault->first_argument.has_value())})
      wire.put(number);
    wire.put_all(fault->second_arguments,
                 [](Wire& into, std::uint64_t argument) { into.put(static_cast<std::int64_t>(argument)); });
  }
  return wire.bytes;
}

void put_outcome(Wire& wire, const Outcome& outcome) {
  for (const std::string* text :
       {&outcome.out, &outcome.err, &outcome.lingering, &outcome.launcher_fault, &outcome.not_followed,
        &outcome.not_the_program, &outcome.not_executed, &outcome.spin, &outcome.spin_proof, &outcome.job_control,
        &outcome.at_deadline, &outcome.filter_answer, &outcome.limits_lowered})
    wire.put(*text);
  for (const std::int64_t number :
       {std::int64_t{outcome.wait_status}, static_cast<std::int64_t>(outcome.past_deadline),
        std::int64_t{outcome.faults_injected}, std::int64_t{outcome.stop_signal},
        static_cast<std::int64_t>(outcome.emulated), std::int64_t{outcome.output_block_size},
        static_cast<std::int64_t>(outcome.first_of_pid_namespace), static_cast<std::int64_t>(outcome.seccomp_filtered),
        std::int64_t{outcome.program_wait_status}, static_cast<std::int64_t>(outcome.took.count())})
    wire.put(number);
  wire.put_all(outcome.calls, [](Wire& into, const SystemCall& call) {
    into.put(static_cast<std::int64_t>(call.number));
    for (const std::uint64_t argument : call.args) into.put(static_cast<std::int64_t>(argument));
    into.put(call.result);
  });
  wire.put_all(outcome.forwarded, [](Wire& into, const ForwardedCall& call) {
    into.put(static_cast<int>(call.kind));
    into.put(call.bytes);
    into.put(static_cast<std::int64_t>(call.count));
    into.put(call.result);
  });
  wire.put_all(outcome.functions_reached, [](Wire& into, const std::string& function) { into.put(function); });
}

Outcome take_outcome(Unwire& wire) {
  Outcome outcome;
  for (std::string* text :
       {&outcome.out, &outcome.err, &outcome.lingering, &outcome.launcher_fault, &outcome.not_followed,
        &outcome.not_the_program, &outcome.not_executed, &outcome.spin, &outcome.spin_proof, &outcome.job_control,
        &outcome.at_deadline, &outcome.filter_answer, &outcome.limits_lowered})
    *text = wire.text();
  outcome.wait_status = static_cast<int>(wire.number());
  outcome.past_deadline = wire.number() != 0;
  outcome.faults_injected = static_cast<int>(wire.number());
  outcome.stop_signal = static_cast<int>(wire.number());
  outcome.emulated = wire.number() != 0;
  outcome.output_block_size = wire.number();
  outcome.first_of_pid_namespace = wire.number() != 0;
  outcome.seccomp_filtered = wire.number() != 0;
  outcome.program_wait_status = static_cast<int>(wire.number());
  outcome.took = std::chrono::microseconds(wire.number());
  for (std::int64_t left = wire.number(); left > 0; --left) {
    SystemCall call{};
    call.number = static_cast<std::uint64_t>(wire.number());
    std::generate(std::begin(call.args), std::end(call.args),
                  [&wire] { return static_cast<std::uint64_t>(wire.number()); });
    call.result = wire.number();
    outcome.calls.push_back(call);
  }
  for (std::int64_t left = wire.number(); left > 0; --left) {
    ForwardedCall call;
    call.kind = static_cast<ForwardedCall::Kind>(wire.number());
    call.bytes = wire.text();
    call.count = static_cast<std::uint64_t>(wire.number());
    call.result = wire.number();
    outcome.forwarded.push_back(call);
  }
  for (std::int64_t left = wire.number(); left > 0; --left) outcome.functions_reached.push_back(wire.text());
  return outcome;
}

// The first number of a record; the second is the case's number.
enum class Kind : std::int64_t { Outcome, CaseEnded };

// ---- Where this process stands.

enum class Role : std::uint8_t { Alone, Command, Helper };
// Stays Alone unless a helper was forked, and returns to Alone in end_helpers(). While it is
// Alone, recorded() answers nothing at once and launches run in this process.
Role role = Role::Alone;

// Every case the command has, by its full name, numbered in the order the run takes them.
std::map<std::string, std::int64_t> case_numbers;
// Shared with the helpers: which helper (its number + 1) took each case; 0 while none has.
std::atomic<int>* takers = nullptr;

std::string full_name(const ::testing::TestInfo& info) {
  return std::string(info.test_suite_name()) + "." + info.name();
}

// The current case's number and the number of this launch within it.
std::int64_t current_case = -1;
std::int64_t launch_in_case = 0;
bool judged_by_helper = false;  // the last launch run() returned was a helper's

// Gives -1 outside a running case, where the test library has no current test, and for a case that
// was not numbered.
std::int64_t number_of_current_case() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return -1;
  const auto found = case_numbers.find(full_name(*info));
  return found == case_numbers.end() ? -1 : found->second;
}

// ---- A helper.

int helper_number = 0;
int to_command = -1;
cpu_set_t started_processors;
bool processors_narrowed = false;

// Keeps this helper to one of the processors allowed, the helpers taking them in turn.
void keep_to_one_processor() {
  if (sched_getaffinity(0, sizeof started_processors, &started_processors) != 0) return;
  const int allowed = CPU_COUNT(&started_processors);
  if (allowed < 2) return;
  int left = helper_number % allowed;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (!CPU_ISSET(processor, &started_processors) || left-- != 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    processors_narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
    return;
  }
}

bool judging_current_case = false;  // whether this helper judges the case under way

// The cases named to start first (start_first), by their full names.
std::set<std::string>& first_cases() {
  static std::set<std::string> named;
  return named;
}

// Puts the record's length before it, since a pipe keeps no boundaries between writes. A
// case-ended record is 16 bytes and goes out as 24.
void send(const Wire& message) {
  Wire framed;
  framed.put(static_cast<std::int64_t>(message.bytes.size()));
  framed.bytes += message.bytes;
  const char* next = framed.bytes.data();
  for (std::size_t left = framed.bytes.size(); left > 0;) {
    // A pipe may accept only part of a long record, so the loop goes on from where the last write
    // stopped.
    const ssize_t written = write(to_command, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) _exit(1);  // the command is gone: nothing is waiting for the rest
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

// The exchange succeeds only while the entry is 0, so one helper wins a case even when several
// reach it together. Helper 2 writes 3; at its later launches the exchange fails but the entry is
// still 3, so the answer stays true.
bool taken_by_this_helper(std::int64_t number) {
  int taker = 0;
  takers[number].compare_exchange_strong(taker, helper_number + 1);
  return takers[number].load() == helper_number + 1;
}

// Leaves the body of a case at its first launch, so the helper moves on to the next case without
// running anything of this one.
struct TakenElsewhere : std::runtime_error {
  TakenElsewhere() : std::runtime_error("this case is judged by another helper") {}
};

class CaseEnd : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& /*info*/) override { judging_current_case = false; }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const auto found = case_numbers.find(full_name(info));
    if (found == case_numbers.end() || !judging_current_case) return;
    Wire ended;
    ended.put(static_cast<std::int64_t>(Kind::CaseEnded));
    ended.put(found->second);
    send(ended);
  }
};

// The filter of one of a helper's walks: the one asked for, less every case of the other walk. A
// filter is its positive patterns, then after a '-' its negative ones; the first walk leaves out
// every case not named to start first, the second every one named.
std::string walk_filter(const std::string& asked, bool first) {
  const std::size_t dash = asked.find('-');
  const std::string positive = asked.substr(0, dash);
  std::string negative = dash == std::string::npos ? "" : asked.substr(dash + 1);
  for (const auto& numbered : case_numbers) {
    if ((first_cases().count(numbered.first) != 0) == first) continue;
    negative += (negative.empty() ? "" : ":") + numbered.first;
  }
  return (positive.empty() ? "*" : positive) + (negative.empty() ? "" : "-" + negative);
}

// Runs in a helper, helper_number and to_command set.
[[noreturn]] void help() {
  role = Role::Helper;
  // Its report is the command's to give: the helper's own goes nowhere.
  const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device < 0 || dup2(null_device, STDOUT_FILENO) < 0 || dup2(null_device, STDERR_FILENO) < 0) _exit(1);
  // Nor does it print any: its walks past the cases of other helpers would cost a line each.
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new CaseEnd);
  // Two walks, each of the cases the command takes: those named to start first, then the rest. The
  // helper's own verdict counts for nothing: the command tells the failures, from the records.
  const std::string asked = ::testing::GTEST_FLAG(filter);
  for (const bool first : {true, false}) {
    ::testing::GTEST_FLAG(filter) = walk_filter(asked, first);
    [[maybe_unused]] const int helpers_own_verdict = RUN_ALL_TESTS();
  }
  _exit(0);
}

// ---- The command's side.

struct CaseRecords {
  std::vector<std::pair<std::string, Outcome>> launches;  // each launch's key and outcome
  bool ended = false;
};

struct Records {
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::int64_t, CaseRecords> cases;
  int helpers_sending = 0;
};
Records& records() {
  static Records shared;
  return shared;
}
std::vector<pid_t> helper_pids;
std::thread reader;  // one for every helper, so that the threads do not grow with the jobs

// The whole record is unpacked before the lock is taken, so a broken one throws without leaving a
// partial outcome behind.
void take_record(std::string_view bytes) {
  Unwire wire(bytes);
  const auto kind = static_cast<Kind>(wire.number());
  const std::int64_t number = wire.number();
  Records& shared = records();
  if (kind == Kind::CaseEnded) {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.cases[number].ended = true;
    return;
  }
  std::string key = wire.text();
  Outcome outcome = take_outcome(wire);
  const std::lock_guard<std::mutex> lock(shared.mutex);
  shared.cases[number].launches.emplace_back(std::move(key), std::move(outcome));
}

// Takes the whole records that `pending` holds; false when one is broken, after which that
// helper's launches are run here.
bool take_records(std::string& pending) {
  std::size_t taken = 0;
  bool sound = true;
  while (pending.size() - taken >= sizeof(std::int64_t)) {
    std::int64_t size = 0;
    std::memcpy(&size, pending.data() + taken, sizeof size);
    if (pending.size() - taken - sizeof size < static_cast<std::size_t>(size)) break;
    try {
      take_record(std::string_view(pending).substr(taken + sizeof size, static_cast<std::size_t>(size)));
    } catch (const std::runtime_error&) {
      sound = false;
      break;
    }
    taken += sizeof size + static_cast<std::size_t>(size);
  }
  pending.erase(0, taken);
  return sound;
}

void helper_done(pollfd& from_helper) {
  close(from_helper.fd);
  from_helper.fd = -1;
  Records& shared = records();
  const std::lock_guard<std::mutex> lock(shared.mutex);
  --shared.helpers_sending;
  shared.arrived.notify_all();
}

// Reads what one helper has sent; false once it has ended, or sent a broken record.
bool read_from(const pollfd& from_helper, std::string& pending, std::vector<char>& chunk) {
  const ssize_t got = read(from_helper.fd, chunk.data(), chunk.size());
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  pending.append(chunk.data(), static_cast<std::size_t>(got));
  return take_records(pending);
}

void read_helpers(std::vector<pollfd> from_helpers) {
  std::vector<std::string> pending(from_helpers.size());
  std::vector<char> chunk(65536);
  for (std::size_t open = from_helpers.size(); open > 0;) {
    if (poll(from_helpers.data(), from_helpers.size(), -1) < 0) {
      if (errno == EINTR) continue;
      for (pollfd& each : from_helpers)  // cannot wait on them: what is missing is run here
        if (each.fd >= 0) helper_done(each);
      return;
    }
    for (std::size_t index = 0; index < from_helpers.size(); ++index) {
      pollfd& each = from_helpers[index];
      if (each.fd < 0 || each.revents == 0 || read_from(each, pending[index], chunk)) continue;
      helper_done(each);
      --open;
    }
  }
}

// Where the records' reader cannot be started: the helpers are ended, and this process runs all.
void stop_helpers() {
  for (const pid_t pid : helper_pids) (void)kill(pid, SIGKILL);
  for (const pid_t pid : helper_pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  helper_pids.clear();
  records().helpers_sending = 0;
}

}  // namespace

unsigned from_environment() {
  const char* chosen = getenv("PROG_JOBS");
  // An empty value counts as unset.
  if (chosen == nullptr || *chosen == '\0') {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  constexpr long kMostJobs = 1024;
  char* end = nullptr;
  errno = 0;
  const long jobs = std::strtol(chosen, &end, 10);
  // "8x" fails because end stops at the x, and a number too large for long fails through errno,
  // which is why errno is cleared first.
  if (end == chosen || *end != '\0' || errno != 0 || jobs < 1 || jobs > kMostJobs)
    throw std::invalid_argument("the number of jobs \"" + std::string(chosen) + "\" is not a whole number from 1 to " +
                                std::to_string(kMostJobs) + " (--jobs, PROG_JOBS)");
  return static_cast<unsigned>(jobs);
}

void start_helpers(unsigned count) {
  if (count <= 1 || ::testing::GTEST_FLAG(repeat) != 1 || ::testing::GTEST_FLAG(shuffle)) return;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int suite = 0; suite < unit.total_test_suite_count(); ++suite)
    for (int test = 0; test < unit.GetTestSuite(suite)->total_test_count(); ++test)
      case_numbers.emplace(full_name(*unit.GetTestSuite(suite)->GetTestInfo(test)),
                           static_cast<std::int64_t>(case_numbers.size()));
  void* shared = mmap(nullptr, sizeof(std::atomic<int>) * std::max<std::size_t>(1, case_numbers.size()),
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;  // one process judges them all, as with one processor
  // What a killed helper leaves stays this process's descendant, to be found and ended with it.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
  takers = static_cast<std::atomic<int>*>(shared);
  for (std::size_t number = 0; number < case_numbers.size(); ++number) new (&takers[number]) std::atomic<int>(0);
  std::vector<pollfd> from_helpers;
  // A helper that cannot be made (no pipe, no process: a limit met) means fewer helpers, down
  // to none, when this process judges every case itself.
  for (unsigned number = 0; number < count; ++number) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) break;
    const pid_t pid = interruption::fork_unless_interrupted();
    if (pid == 0) {
      close(ends[0]);
      for (const pollfd& other : from_helpers) close(other.fd);
      helper_number = static_cast<int>(number);
      to_command = ends[1];
      keep_to_one_processor();
      help();
    }
    close(ends[1]);
    if (pid < 0) {
      close(ends[0]);
      break;
    }
    helper_pids.push_back(pid);
    from_helpers.push_back({ends[0], POLLIN, 0});
  }
  records().helpers_sending = static_cast<int>(from_helpers.size());
  try {
    if (!from_helpers.empty()) reader = std::thread(read_helpers, from_helpers);
  } catch (const std::system_error&) {
    stop_helpers();
    for (const pollfd& each : from_helpers) close(each.fd);
  }
  if (!helper_pids.empty()) role = Role::Command;
}

bool in_helper() { return role == Role::Helper; }

void end_helpers() {
  if (reader.joinable()) reader.join();
  for (const pid_t pid : helper_pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  helper_pids.clear();
  if (role == Role::Command) role = Role::Alone;
}

std::optional<Outcome> recorded(const Launch& launch) {
  judged_by_helper = false;
  if (role == Role::Alone) return std::nullopt;
  const std::int64_t number = number_of_current_case();
  if (number != current_case) {
    current_case = number;
    launch_in_case = 0;
  }
  const auto index = static_cast<std::size_t>(launch_in_case++);
  if (number < 0) {
    if (role == Role::Helper) throw TakenElsewhere();
  } else if (role == Role::Helper) {
    if (index == 0) {
      if (!taken_by_this_helper(number)) throw TakenElsewhere();
      judging_current_case = true;
    }
    if (!judging_current_case) throw TakenElsewhere();
    return std::nullopt;
  } else {
    Records& shared = records();
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.arrived.wait(lock, [&] {
      const CaseRecords& found = shared.cases[number];
      return found.launches.size() > index || found.ended || shared.helpers_sending == 0;
    });
    const CaseRecords& found = shared.cases[number];
    if (found.launches.size() > index && found.launches[index].first == key_of(launch)) {
      judged_by_helper = true;
      return found.launches[index].second;
    }
  }
  // Not recorded, or recorded for another launch: run here, once no helper runs anything.
  end_helpers();
  judged_by_helper = false;
  return std::nullopt;
}

void record(const Launch& launch, const Outcome& outcome) {
  if (role != Role::Helper) return;
  Wire taken;
  taken.put(static_cast<std::int64_t>(Kind::Outcome));
  // current_case was set by recorded(), which run() calls before the launch. The order here, kind,
  // case, key and outcome, is the one take_record() reads.
  taken.put(current_case);
  taken.put(key_of(launch));
  put_outcome(taken, outcome);
  send(taken);
}

bool start_first(const std::string& full_name) { return first_cases().insert(full_name).second; }

std::string judged_by() {
  const std::int64_t number = current_case;
  if (!judged_by_helper || number < 0 || takers == nullptr) return "this process";
  return "helper " + std::to_string(takers[number].load());
}

const cpu_set_t* narrowed_processors() { return processors_narrowed ? &started_processors : nullptr; }

}  // namespace jobs
