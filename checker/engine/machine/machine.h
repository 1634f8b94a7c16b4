// The machine the checker runs on, as its cases need it: a runner's CI is rarely a whole machine
// with root. What the cases need (to trace a child, a pseudo-terminal, /dev/tty, /proc of its own
// PID namespace, /dev/null, /dev/full, a folder for files, processes and descriptors) is probed
// once, in a few milliseconds, before the first case, each made as the cases make it. A case whose launch needs what
// the machine lacks is not judged: it ends with the machine's want as its reason, and is never counted as the runner's
// failure nor as the checker's.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace machine {

// Processes and Descriptors stand in no launch's needs: each launch meets the shortage itself,
// and is run again alone, or not judged, when it does.
enum class Need : std::uint8_t { Trace, Terminal, DevTty, OwnProc, NullDevice, FullDevice, Processes, Descriptors };

// Something the machine does not give the checker.
struct Want {
  Need need = Need::Trace;
  std::string gist;    // how the verdict counts it: "this machine refuses the checker ptrace"
  std::string seen;    // what the probe met: "PTRACE_SEIZE of its own child: Operation not permitted"
  std::string remedy;  // how to give it: "run the container with --cap-add=SYS_PTRACE"
};

// The machine's wants, probed on the first call (a few forks and opens), the same ever after.
const std::vector<Want>& wants();
// The want of `need`, or null when the machine gives it.
const Want* lacking(Need need);
// Where the kernel lacks PTRACE_GET_SYSCALL_INFO (gVisor's does), what asking for it met, and the
// traced calls are read from the registers instead; empty where it answers. Probed on the first
// call, as the wants are.
const std::string& call_info_lacking();
// Where the kernel lacks kcmp (gVisor's) or a filter refuses it, what the probe met; empty where
// it answers. Without it, the program's descriptor 1 is told the case's very own by a mark.
const std::string& kcmp_lacking();
// Where a pseudo-terminal's master never reports the end once its last slave descriptor has
// closed (gVisor's), what the probe met; empty where it ends as Linux's does. A terminal launch
// is then over once none of its processes holds the terminal and what it wrote has been read.
const std::string& terminal_hangup_lacking();

// A case this machine cannot host. Thrown out of a case, which then ends not judged; what() is
// kNotHostedStart and then the reason.
constexpr std::string_view kNotHostedStart = "not judged: ";
struct NotHosted : std::runtime_error {
  explicit NotHosted(const std::string& reason) : std::runtime_error(std::string(kNotHostedStart) + reason) {}
};
// The name of the case's property that holds the gist of why it was not judged.
constexpr const char* kNotHostedProperty = "not_hosted";
// Marks the current case as not judged for `gist` (the verdict counts it so) and throws.
[[noreturn]] void not_hosted(const std::string& gist, const std::string& detail);

// The errors by which the machine says it is out of processes, memory or descriptors, not that
// the launch is wrong.
bool is_shortage(const std::error_code& error);
bool is_shortage(int error);
// The shortage as the verdict counts it: "this machine ran out of processes (EAGAIN)".
std::string shortage_gist(int error);

// How many processes the kernel's OOM killer has ended in the checker's cgroup and its ancestors,
// or -1 where no cgroup tells: a launch killed while it rose is the machine's want of memory.
long oom_kills();

// At the start, before any thread: the descriptor limit raised to its hard limit for the
// checker's own pipes and terminals (each launch puts back the limit the checker was given, so
// that the program and its launcher start with it), and threads made with stacks of 1 MiB, not
// the stack limit's 8 MiB or more, so that an address-space limit leaves room for them.
void settle_limits();
// The descriptor limit the checker was started with.
const rlimit& started_descriptor_limit();

// How many jobs the machine's limits allow at most, `wanted` if they allow as many, and why
// fewer: "the limit of 30 processes for this user (ulimit -u) leaves room for 2".
struct JobRoom {
  unsigned jobs = 1;
  std::string bound;  // empty when nothing bound it
};
// `asked`: the jobs are the user's (--jobs), which a CPU quota does not lower, since a quota
// slows the launches but never runs them out of anything.
JobRoom room_for_jobs(unsigned wanted, bool asked);

// The least CPU quota of the checker's cgroup and its ancestors, in processors (0.05 for
// cpu.cfs_quota_us 5000 per cpu.cfs_period_us 100000, or cpu.max "5000 100000"), and the cgroup
// whose quota it is; none where no cgroup sets one.
struct CpuQuota {
  double processors = 0;
  std::string where;
};
std::optional<CpuQuota> cpu_quota();

}  // namespace machine
