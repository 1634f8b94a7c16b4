// No C library at all: what the kernel's spawn, exec, exit and reap cost on their own.
#include <sys/syscall.h>

extern "C" [[noreturn]] void bare_start() {
  asm volatile("syscall" : : "a"(long{SYS_exit}), "D"(1L) : "rcx", "r11", "memory");
  __builtin_unreachable();
}
