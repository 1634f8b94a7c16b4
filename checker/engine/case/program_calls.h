// The program's own system calls. The program is x86-64, so these are x86-64's numbers on any
// host; a launcher's calls are the host's (host_arch.h) and are never named with these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace program_call {

// The calls that the program, its C library releases and the fault rows name.
constexpr long kRead = 0;
constexpr long kWrite = 1;
constexpr long kFstat = 5;
constexpr long kMmap = 9;
constexpr long kMprotect = 10;
constexpr long kBrk = 12;
constexpr long kIoctl = 16;
constexpr long kExecve = 59;
constexpr long kExit = 60;
constexpr long kReadlink = 89;
constexpr long kGetppid = 110;
constexpr long kArchPrctl = 158;
constexpr long kSetTidAddress = 218;
constexpr long kClockGettime = 228;  // glibc's fallback for random bits, where the vDSO cannot serve it
constexpr long kExitGroup = 231;
constexpr long kNewfstatat = 262;
constexpr long kReadlinkat = 267;
constexpr long kSetRobustList = 273;
constexpr long kPrlimit64 = 302;
constexpr long kGetrandom = 318;
constexpr long kStatx = 332;
constexpr long kRseq = 334;

// The terminal query's ioctl requests as the x86-64 program makes them, whatever the host:
// TCGETS, and TCGETS2 (_IOR('T', 0x2A, struct termios2)), by which glibc 2.43 asks.
constexpr unsigned long kTcgets = 0x5401;
constexpr unsigned long kTcgets2 = 0x802c542a;

}  // namespace program_call

// "readlinkat", or "system call N" for one not named here.
std::string system_call_name(long number);
// The error a call's return value carries (one of -4095 to -1), as a positive number.
std::optional<int> error_returned(std::int64_t result);
// "ENOSYS", or "error N" for a number the C library names not.
std::string error_name(int error);
