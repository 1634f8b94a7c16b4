// What this machine's CPU offers, asked as the C library asks it: cpuid for the processor's
// features, and xgetbv for the register state the kernel saves, without which a feature is not
// usable.
#include <cpuid.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "host_arch.h"

namespace host_arch {

namespace {

struct CpuState {
  unsigned leaf1_ecx = 0;
  unsigned leaf7_ebx = 0;
  std::uint64_t saved_state = 0;  // XCR0
};

CpuState read_cpu() {
  CpuState cpu;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) cpu.leaf1_ecx = ecx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) cpu.leaf7_ebx = ebx;
  constexpr unsigned kOsxsave = 1U << 27;
  if ((cpu.leaf1_ecx & kOsxsave) != 0) {
    unsigned low = 0;
    unsigned high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    cpu.saved_state = (std::uint64_t{high} << 32) | low;
  }
  return cpu;
}

bool usable(const CpuState& cpu, const std::string& feature) {
  constexpr std::uint64_t kAvxState = 0x6;      // SSE and AVX registers
  constexpr std::uint64_t kAvx512State = 0xe6;  // those, the opmasks and the upper ZMM registers
  const bool avx = (cpu.saved_state & kAvxState) == kAvxState;
  const bool avx512 = (cpu.saved_state & kAvx512State) == kAvx512State;
  const auto leaf7 = [&cpu](unsigned bit) { return (cpu.leaf7_ebx & (1U << bit)) != 0; };
  if (feature == "SSE2") return true;  // every x86-64 processor has it
  if (feature == "BMI2") return leaf7(8);
  if (feature == "ERMS") return leaf7(9);
  if (feature == "AVX2") return avx && leaf7(5);
  if (feature == "AVX512F") return avx512 && leaf7(16);
  if (feature == "AVX512BW") return avx512 && leaf7(30);
  if (feature == "AVX512VL") return avx512 && leaf7(31);
  return false;
}

}  // namespace

std::vector<std::string> missing_cpu_features(const std::vector<std::string>& features) {
  const CpuState cpu = read_cpu();
  std::vector<std::string> missing;
  std::copy_if(features.begin(), features.end(), std::back_inserter(missing),
               [&cpu](const std::string& feature) { return !usable(cpu, feature); });
  return missing;
}

}  // namespace host_arch
