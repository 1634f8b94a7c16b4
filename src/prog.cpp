// Greets by the name it was started under, then reports success straight to the kernel.
#include <sys/syscall.h>

#include <cstdio>

extern "C" {

char success_message[] = "Called success!\n";  // 17 bytes: the closing zero goes out too

// Both calls bypass the C library so that a tracer sees exactly these two system calls and no
// exit processing. The price: stdout is never flushed, so off a terminal the greeting is lost.
[[noreturn]] void success_exit() {
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(long{SYS_write}), "D"(1L), "S"(success_message), "d"(sizeof success_message)
               : "rcx", "r11", "memory");
  asm volatile("syscall" : : "a"(long{SYS_exit}), "D"(1L) : "rcx", "r11", "memory");
  // A runner that makes exit return (an errno from a seccomp filter, an emulator without it)
  // must not send us on into whatever code the linker placed next: stop here, by SIGILL.
  __builtin_trap();
}

}  // extern "C"

int main(int /*argc*/, char** argv) {
  std::printf("Hello! from %s\n", argv[0]);
  success_exit();
}
