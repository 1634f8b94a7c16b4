#include "forwarded_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "follow.h"
#include "host_arch.h"
#include "program_run.h"

namespace launch_parts {

namespace {

constexpr std::uint64_t kOutput = 1;
constexpr std::size_t kKeptBytes = 4096;
constexpr std::size_t kIovecsRead = 8;  // a writev of the program's bytes has one or two
constexpr std::string_view kGreetingStart = "Hello! from ";

// Up to `count` bytes of the tracee's memory at `address` (fewer where it cannot be read).
std::string read_bytes(pid_t pid, std::uint64_t address,  // NOLINT(bugprone-easily-swappable-parameters)
                       std::uint64_t count) {
  std::string bytes;
  const std::uint64_t wanted = std::min<std::uint64_t>(count, kKeptBytes);
  try {
    for (std::uint64_t at = address; bytes.size() < wanted; at += sizeof(long)) {
      const long word = peek(pid, at);
      const auto* word_bytes =
          reinterpret_cast<const char*>(&word);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
      bytes.append(word_bytes, std::min<std::size_t>(sizeof word, wanted - bytes.size()));
    }
  } catch (const std::system_error&) {  // past the mapping: what was read is what it carried
  }
  return bytes;
}

// A writev's bytes, its vectors joined, and their total length.
std::string read_vectors(pid_t pid, std::uint64_t vectors,  // NOLINT(bugprone-easily-swappable-parameters)
                         std::uint64_t vector_count, std::uint64_t& length) {
  std::string bytes;
  length = 0;
  try {
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(vector_count, kIovecsRead); ++i) {
      const auto base = static_cast<std::uint64_t>(peek(pid, vectors + (16 * i)));
      const auto size = static_cast<std::uint64_t>(peek(pid, vectors + (16 * i) + 8));
      length += size;
      if (bytes.size() < kKeptBytes) bytes += read_bytes(pid, base, size);
    }
  } catch (const std::system_error&) {
  }
  return bytes.substr(0, kKeptBytes);
}

// Whether the bytes begin as the program's output does: the greeting's start, or the message's.
bool carries_program_bytes(const std::string& bytes) {
  if (bytes.empty()) return false;
  const auto begins_as = [&bytes](std::string_view start) {
    const std::size_t common = std::min(bytes.size(), start.size());
    return bytes.compare(0, common, start.substr(0, common)) == 0;
  };
  return begins_as(kGreetingStart) || begins_as(kMessage);
}

bool is_empty_path(pid_t pid, std::uint64_t address) {
  try {
    return read_string(pid, address).empty();
  } catch (const std::system_error&) {
    return false;
  }
}

// The kinds of forwarded call that the fault's calls (the program's, in x86-64 numbering) become.
std::optional<ForwardedCall::Kind> forwarded_kind(const Fault& fault) {
  const auto asks = [&fault](long call) {
    return std::find(fault.calls.begin(), fault.calls.end(), call) != fault.calls.end();
  };
  if (fault.first_argument && *fault.first_argument != kOutput) return std::nullopt;
  if (asks(program_call::kWrite)) return ForwardedCall::Kind::Write;
  if (asks(program_call::kIoctl) && fault.first_argument) return ForwardedCall::Kind::TerminalQuery;
  if ((asks(program_call::kFstat) || asks(program_call::kNewfstatat) || asks(program_call::kStatx)) &&
      fault.first_argument)
    return ForwardedCall::Kind::Status;
  return std::nullopt;
}

// What a call is, told by its number and arguments alone, when it is one on descriptor 1 that an
// emulator makes for the program: a write, the terminal query (or another request), the status.
std::optional<ForwardedCall> on_output(const __ptrace_syscall_info& info) {
  const auto number = static_cast<long>(info.entry.nr);
  const auto* args = info.entry.args;
  if (args[0] != kOutput) return std::nullopt;
  ForwardedCall call;
  if (number == host_arch::kWriteCall || number == host_arch::kPwrite64Call || number == host_arch::kWritevCall) {
    call.kind = ForwardedCall::Kind::Write;
    call.count = number == host_arch::kWritevCall ? 0 : args[2];  // a writev's is summed from its vectors
  } else if (number == host_arch::kIoctlCall) {
    // The kernel takes the request as an unsigned int: where the host's convention sign-extends
    // 32-bit values in a register (loong64, riscv64), TCGETS2 arrives as 0xffffffff802c542a.
    const auto request = static_cast<std::uint32_t>(args[1]);
    const bool terminal_query = request == host_arch::kTcgetsRequest ||
                                (host_arch::kTcgets2Request != 0 && request == host_arch::kTcgets2Request);
    call.kind = terminal_query ? ForwardedCall::Kind::TerminalQuery : ForwardedCall::Kind::OtherRequest;
    call.count = request;
  } else if (number == host_arch::kFstatCall) {
    call.kind = ForwardedCall::Kind::Status;
  } else if (number == host_arch::kNewfstatatCall || number == host_arch::kStatxCall) {
    const std::uint64_t flags = number == host_arch::kStatxCall ? args[2] : args[3];
    if ((flags & AT_EMPTY_PATH) == 0) return std::nullopt;
    call.kind = ForwardedCall::Kind::Status;
  } else {
    return std::nullopt;
  }
  return call;
}

const char* kind_name(ForwardedCall::Kind kind) {
  switch (kind) {
    case ForwardedCall::Kind::Write: return "write";
    case ForwardedCall::Kind::TerminalQuery: return "ioctl";
    case ForwardedCall::Kind::Status: return "status";
    case ForwardedCall::Kind::OtherRequest: return "ioctl";
  }
  return "call";
}

}  // namespace

bool forwards(const Fault& fault) { return forwarded_kind(fault).has_value(); }

ForwardedCalls::ForwardedCalls(const Launch& launch, Outcome& outcome) : launch_(launch), outcome_(outcome) {
  struct stat program = {};
  if (stat(program_path().c_str(), &program) == 0) {
    device_ = program.st_dev;
    inode_ = program.st_ino;
  }
}

// A process that holds the program's file mapped, and is not the program: an emulator that has
// loaded it. Asked only at a call on descriptor 1, so each launch reads a few maps at most.
bool ForwardedCalls::is_emulator(pid_t pid) {
  if (emulators_.count(pid) != 0) return true;
  if (inode_ == 0) return false;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset major:minor inode path, the device in hexadecimal
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    std::string offset;
    std::string device;
    unsigned long long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode) || inode != inode_) continue;
    const std::size_t colon = device.find(':');
    if (colon == std::string::npos) continue;
    const auto major_number = static_cast<unsigned>(std::strtoul(device.substr(0, colon).c_str(), nullptr, 16));
    const auto minor_number = static_cast<unsigned>(std::strtoul(device.substr(colon + 1).c_str(), nullptr, 16));
    if (makedev(major_number, minor_number) == device_) {
      emulators_.insert(pid);
      outcome_.emulated = true;
      return true;
    }
  }
  return false;
}

std::optional<ForwardedCall> ForwardedCalls::recognised(pid_t pid, const __ptrace_syscall_info& info) {
  auto call = on_output(info);
  if (!call || !is_emulator(pid)) return std::nullopt;
  const auto number = static_cast<long>(info.entry.nr);
  const auto* args = info.entry.args;
  if (call->kind == ForwardedCall::Kind::Status && number != host_arch::kFstatCall && !is_empty_path(pid, args[1]))
    return std::nullopt;
  if (number == host_arch::kWritevCall)
    call->bytes = read_vectors(pid, args[1], args[2], call->count);
  else if (call->kind == ForwardedCall::Kind::Write)
    call->bytes = read_bytes(pid, args[1], args[2]);
  return call;
}

// Whether the case's fault is for this call: of its kind and, for a write, one of the program's
// by its bytes (an emulator's own banner is not the program's), at the occurrence asked for.
bool ForwardedCalls::fault_meets(const ForwardedCall& call) {
  if (!launch_.fault) return false;
  const auto kind = forwarded_kind(*launch_.fault);
  if (!kind || *kind != call.kind) return false;
  if (call.kind == ForwardedCall::Kind::Write && !carries_program_bytes(call.bytes)) return false;
  ++matching_calls_;
  return launch_.fault->occurrence == 0 || matching_calls_ == launch_.fault->occurrence;
}

void ForwardedCalls::entered(pid_t pid, const __ptrace_syscall_info& info) {
  auto call = recognised(pid, info);
  if (!call) return;
  outcome_.forwarded.push_back(*call);
  entered_[pid] = outcome_.forwarded.size() - 1;
  if (fault_meets(*call) && injections_[pid].begin(pid, *launch_.fault)) ++outcome_.faults_injected;
}

bool ForwardedCalls::exited(pid_t pid, const __ptrace_syscall_info& info) {
  const auto found = entered_.find(pid);
  if (found == entered_.end()) return false;
  ForwardedCall& call = outcome_.forwarded[found->second];
  entered_.erase(found);
  call.result = info.exit.rval;
  if (const auto injection = injections_.find(pid); injection != injections_.end()) {
    if (const auto answer = injection->second.finish(pid)) call.result = *answer;
    injections_.erase(injection);
  }
  return spins(call);
}

// The program's failing or zero-answered call made again and again through the emulator: the same
// kind, the same bytes, the same answer, kSpinCalls times in a row: counted only, since the
// emulator's state holds far more than the program's and changes with its own work.
bool ForwardedCalls::spins(const ForwardedCall& call) {
  const std::size_t count = outcome_.forwarded.size();
  const bool again = count >= 2 && [&] {
    const ForwardedCall& before = outcome_.forwarded[count - 2];
    return before.kind == call.kind && before.count == call.count && before.bytes == call.bytes &&
           before.result == call.result;
  }();
  if (!spin_.proven(again, call.result)) return false;
  outcome_.spin = spin_sentence(kind_name(call.kind), call.result);
  outcome_.spin_proof = counted_spin_proof("the emulator", "the emulator's own state is not compared");
  return true;
}

}  // namespace launch_parts
