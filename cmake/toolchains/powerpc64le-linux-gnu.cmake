# The checker for ppc64el hosts (g++-powerpc64le-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(prog_cross_triplet powerpc64le-linux-gnu)
set(prog_cross_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
