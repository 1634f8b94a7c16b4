# The checker for a host other than x86-64, cross-built on an x86-64 machine with Debian's cross
# toolchain (g++-TRIPLET). The program it judges stays x86-64: see cmake/x86_64-program.cmake.
# Each host's toolchain file names its processor (the folder under checker/engine/arch/) and
# triplet (and its compiler, where Debian names it only with a version), then includes this one.
set(CMAKE_SYSTEM_NAME Linux)
if(prog_cross_compiler)
  set(CMAKE_CXX_COMPILER ${prog_cross_compiler})
else()
  set(CMAKE_CXX_COMPILER ${prog_cross_triplet}-g++)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${prog_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The checker's tests run under qemu-user when a build asks for them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${prog_cross_qemu} -L /usr/${prog_cross_triplet})
