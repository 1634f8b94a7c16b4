# The program is x86-64 whatever host its checker is built for. A build for another host (the
# arm64 checker) takes it from an x86-64 build of this same tree, made beside it with the x86-64
# compiler, and installs it as it is: the same executable an x86-64 build installs.
set(PROG_X86_64_CXX x86_64-linux-gnu-g++ CACHE STRING "The x86-64 C++ compiler that builds the program")
include(ExternalProject)
set(prog_x86_64_dir ${PROJECT_BINARY_DIR}/x86_64)
ExternalProject_Add(
  prog_x86_64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${prog_x86_64_dir}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DCMAKE_CXX_COMPILER=${PROG_X86_64_CXX} -DPROG_BUILD_TESTING=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${prog_x86_64_dir} --target prog
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${prog_x86_64_dir}/prog)
add_executable(prog IMPORTED GLOBAL)
set_target_properties(prog PROPERTIES IMPORTED_LOCATION ${prog_x86_64_dir}/prog)
add_dependencies(prog prog_x86_64)
