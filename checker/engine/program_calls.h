// The program's own system calls. The program is x86-64, so these are x86-64's numbers on any
// host; a launcher's calls are the host's (host_arch.h) and are never named with these.
#pragma once

#include <string>

namespace program_call {

// The calls that the program, its C library releases and the fault rows name.
enum : long {
  kRead = 0,
  kWrite = 1,
  kFstat = 5,
  kMmap = 9,
  kMprotect = 10,
  kBrk = 12,
  kIoctl = 16,
  kExecve = 59,
  kExit = 60,
  kReadlink = 89,
  kGetppid = 110,
  kArchPrctl = 158,
  kSetTidAddress = 218,
  kClockGettime = 228,  // glibc's fallback for random bits, where the vDSO cannot serve it
  kExitGroup = 231,
  kNewfstatat = 262,
  kReadlinkat = 267,
  kSetRobustList = 273,
  kPrlimit64 = 302,
  kGetrandom = 318,
  kStatx = 332,
  kRseq = 334,
};

}  // namespace program_call

// "readlinkat", or "system call N" for one not named here.
std::string system_call_name(long number);
