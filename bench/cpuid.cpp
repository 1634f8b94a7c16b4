// No C library: executes the CPUID instructions of the static C library's start-up, leaf for
// leaf and in order, as counted on the floor at build time on this machine, then exits like
// bare. Its cost above bare is what those CPUIDs cost here.
#include <sys/syscall.h>

#include <cstdint>

namespace {

struct Leaf {
  std::uint32_t eax;
  std::uint32_t ecx;
};

constexpr Leaf kStartupLeaves[] = {
#include "cpuid_leaves.inc"
};

}  // namespace

extern "C" [[noreturn]] void cpuid_start() {
  for (const Leaf& leaf : kStartupLeaves) {
    std::uint32_t eax = leaf.eax;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = leaf.ecx;
    std::uint32_t edx = 0;
    asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  }
  asm volatile("syscall" : : "a"(long{SYS_exit}), "D"(1L) : "rcx", "r11", "memory");
  __builtin_unreachable();
}
