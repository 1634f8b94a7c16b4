# The checker for loong64 hosts, built with Debian unstable's cross compiler, which is versioned
# only (g++-14-loongarch64-linux-gnu, and 13 to 16): the newest one installed is taken.
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(prog_cross_triplet loongarch64-linux-gnu)
set(prog_cross_qemu qemu-loongarch64)
file(GLOB prog_cross_compilers /usr/bin/loongarch64-linux-gnu-g++-[0-9]*)
list(SORT prog_cross_compilers COMPARE NATURAL)
list(POP_BACK prog_cross_compilers prog_cross_compiler)
if(NOT prog_cross_compiler)
  message(FATAL_ERROR "no loongarch64-linux-gnu-g++-N here: install g++-14-loongarch64-linux-gnu (Debian unstable)")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
