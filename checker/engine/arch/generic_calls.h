// The generic system-call table (include/uapi/asm-generic/unistd.h) and terminal requests
// (asm-generic/ioctls.h), which arm64, riscv64 and loong64 share: the numbers of the calls of
// the launcher's processes that the checker must tell. Included by those hosts' arch.h.
#pragma once

namespace host_arch {

constexpr long kPtraceCall = 117;
constexpr long kExecveCall = 221;
constexpr long kExecveatCall = 281;
constexpr long kKcmpCall = 272;

// The calls by which an emulator hands the program's own on to the kernel: its writes on
// descriptor 1, its terminal query and the status of descriptor 1.
constexpr long kWriteCall = 64;
constexpr long kWritevCall = 66;
constexpr long kPwrite64Call = 68;
constexpr long kIoctlCall = 29;
constexpr long kFstatCall = 80;
constexpr long kNewfstatatCall = 79;
constexpr long kStatxCall = 291;
constexpr unsigned long kTcgetsRequest = 0x5401;
constexpr unsigned long kTcgets2Request = 0x802c542a;

}  // namespace host_arch
