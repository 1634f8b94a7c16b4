/*
 * Translates the numbers of x86-64 system calls, and the errors they return, into names for
 * messages. A call's number is looked up in a constant table, while a raw result passes through
 * error_returned first and the positive number it yields can go to error_name. Both naming
 * functions fall back to the number itself, so an unknown value still gives a usable phrase.
 */
#include "program_calls.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#if defined(__x86_64__)
#include <sys/syscall.h>
#endif

namespace {

struct CallName {
  long number;
  // Read through the found pointer, which cppcheck 2.10 does not follow.
  // cppcheck-suppress unusedStructMember
  const char* name;
};

using namespace program_call;

// The search takes the first match, so the order of entries does not matter, but a second entry
// with the same number would never be reached. A number missing here is not an error: it reads as
// "system call N".
constexpr CallName kCallNames[] = {
    {kRead, "read"},
    {kWrite, "write"},
    {kFstat, "fstat"},
    {kMmap, "mmap"},
    {kMprotect, "mprotect"},
    {kBrk, "brk"},
    {kIoctl, "ioctl"},
    {kExecve, "execve"},
    {kExit, "exit"},
    {kReadlink, "readlink"},
    {kGetppid, "getppid"},
    {kArchPrctl, "arch_prctl"},
    {kSetTidAddress, "set_tid_address"},
    {kClockGettime, "clock_gettime"},
    {kExitGroup, "exit_group"},
    {kNewfstatat, "newfstatat"},
    {kReadlinkat, "readlinkat"},
    {kSetRobustList, "set_robust_list"},
    {kPrlimit64, "prlimit64"},
    {kGetrandom, "getrandom"},
    {kStatx, "statx"},
    {kRseq, "rseq"},
    // Not the program's, but what a file that is not the program makes as a dynamically linked
    // executable starts, so that its calls read as names too.
    {2, "open"},
    {3, "close"},
    {4, "stat"},
    {8, "lseek"},
    {11, "munmap"},
    {13, "rt_sigaction"},
    {14, "rt_sigprocmask"},
    {17, "pread64"},
    {21, "access"},
    {39, "getpid"},
    {63, "uname"},
    {202, "futex"},
    {257, "openat"},
    {439, "faccessat2"},
};

#if defined(__x86_64__)
// Written out so that any host names them alike; where the host is x86-64, its own headers vouch
// for every number.
static_assert(kRead == SYS_read);
// A new table entry needs its own assertion here, since nothing ties the two lists together: a
// number without one would go unchecked, and a wrong one would put a false name in the messages.
static_assert(kWrite == SYS_write);
static_assert(kFstat == SYS_fstat);
static_assert(kMmap == SYS_mmap);
static_assert(kMprotect == SYS_mprotect);
static_assert(kBrk == SYS_brk);
static_assert(kIoctl == SYS_ioctl);
static_assert(kExecve == SYS_execve);
static_assert(kExit == SYS_exit);
static_assert(kReadlink == SYS_readlink);
static_assert(kGetppid == SYS_getppid);
static_assert(kArchPrctl == SYS_arch_prctl);
static_assert(kSetTidAddress == SYS_set_tid_address);
static_assert(kClockGettime == SYS_clock_gettime);
static_assert(kExitGroup == SYS_exit_group);
static_assert(kNewfstatat == SYS_newfstatat);
static_assert(kReadlinkat == SYS_readlinkat);
static_assert(kSetRobustList == SYS_set_robust_list);
static_assert(kPrlimit64 == SYS_prlimit64);
static_assert(kGetrandom == SYS_getrandom);
static_assert(kStatx == SYS_statx);
static_assert(kRseq == SYS_rseq);
static_assert(2 == SYS_open);
static_assert(3 == SYS_close);
static_assert(4 == SYS_stat);
static_assert(8 == SYS_lseek);
static_assert(11 == SYS_munmap);
static_assert(13 == SYS_rt_sigaction);
static_assert(14 == SYS_rt_sigprocmask);
static_assert(17 == SYS_pread64);
static_assert(21 == SYS_access);
static_assert(39 == SYS_getpid);
static_assert(63 == SYS_uname);
static_assert(202 == SYS_futex);
static_assert(257 == SYS_openat);
static_assert(439 == SYS_faccessat2);
#endif

}  // namespace

std::string system_call_name(long number) {
  const auto* const found = std::find_if(std::begin(kCallNames), std::end(kCallNames),
                                         [number](const CallName& call) { return call.number == number; });
  return found != std::end(kCallNames) ? found->name : "system call " + std::to_string(number);
}

std::optional<int> error_returned(std::int64_t result) {
  constexpr std::int64_t kLastError = 4095;  // the kernel's MAX_ERRNO
  // Result -38 gives 38, while -4096 gives none: values below -4095 are not errors but large
  // unsigned results, such as high addresses, seen as signed. Zero is a success too.
  if (result >= 0 || result < -kLastError) return std::nullopt;
  return static_cast<int>(-result);
}

std::string error_name(int error) {
  // strerrorname_np is a GNU extension that returns null for a number it does not know, and a
  // std::string must not be built from null.
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "error " + std::to_string(error);
}
