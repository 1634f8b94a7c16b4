# The checker for riscv64 hosts (g++-riscv64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(prog_cross_triplet riscv64-linux-gnu)
set(prog_cross_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
