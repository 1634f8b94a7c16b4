/*
 * Turns a system call number into the name used for it in text, by searching one constant table
 * from front to back. On an x86-64 build the compiler also walks that table and compares each row
 * with the host's own SYS_ constants, so a wrong number stops the build. On other hosts that check
 * is left out and the lookup works the same. Nothing here changes at run time.
 */
#include "program_calls.h"

#include <algorithm>
#include <iterator>
#include <string_view>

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

// A new row also needs a branch in agrees_with_host, or the x86-64 build fails. A call left out of
// the table breaks nothing: it is shown by its number.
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
};

#if defined(__x86_64__)
// Written out so that any host names them alike; where the host is x86-64 its own headers vouch
// for every number.
constexpr bool agrees_with_host(const CallName& call) {
  // As a string_view, == compares the characters; on the bare pointers it would compare addresses.
  const std::string_view name = call.name;
  // Matching goes by name, so the number in the row is checked independently. A name without a
  // branch yields -1, which equals no real call number.
  const long number = name == "read"              ? SYS_read
                      : name == "write"           ? SYS_write
                      : name == "fstat"           ? SYS_fstat
                      : name == "mmap"            ? SYS_mmap
                      : name == "mprotect"        ? SYS_mprotect
                      : name == "brk"             ? SYS_brk
                      : name == "ioctl"           ? SYS_ioctl
                      : name == "execve"          ? SYS_execve
                      : name == "exit"            ? SYS_exit
                      : name == "readlink"        ? SYS_readlink
                      : name == "getppid"         ? SYS_getppid
                      : name == "arch_prctl"      ? SYS_arch_prctl
                      : name == "set_tid_address" ? SYS_set_tid_address
                      : name == "clock_gettime"   ? SYS_clock_gettime
                      : name == "exit_group"      ? SYS_exit_group
                      : name == "newfstatat"      ? SYS_newfstatat
                      : name == "readlinkat"      ? SYS_readlinkat
                      : name == "set_robust_list" ? SYS_set_robust_list
                      : name == "prlimit64"       ? SYS_prlimit64
                      : name == "getrandom"       ? SYS_getrandom
                      : name == "statx"           ? SYS_statx
                      : name == "rseq"            ? SYS_rseq
                                                  : -1;
  return number == call.number;
}
constexpr bool all_agree_with_host() {
  for (const auto& call : kCallNames)
    if (!agrees_with_host(call)) return false;
  return true;
}
static_assert(all_agree_with_host(), "a number of the program's calls differs from this x86-64 host's own");
#endif

}  // namespace

// Never fails, whatever the number: on x86-64, 1 gives "write", while 2, which has no row, gives
// "system call 2".
std::string system_call_name(long number) {
  const auto* const found = std::find_if(std::begin(kCallNames), std::end(kCallNames),
                                         [number](const CallName& call) { return call.number == number; });
  // The end test must come first, since the end iterator points at no row.
  return found != std::end(kCallNames) ? found->name : "system call " + std::to_string(number);
}
