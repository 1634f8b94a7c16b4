# The .deb and the .tar.gz of the installed tree. Both are reproducible: every time stamp is the
# last commit's (SOURCE_DATE_EPOCH, set in packaging/cpack-project.cmake), owners are root.
set(PROG_PACKAGE_MAINTAINER "The prog authors <prog-maintainers@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE PROG_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_result
                ERROR_QUIET)
if(NOT git_result EQUAL 0 OR PROG_SOURCE_DATE_EPOCH STREQUAL "")
  # Outside a git checkout (a source tarball), the date of the release stands in.
  set(PROG_SOURCE_DATE_EPOCH 1797292800)  # 2026-12-15 00:00 UTC
endif()

set(CPACK_PACKAGE_NAME prog)
set(CPACK_PACKAGE_VENDOR "The prog authors")
set(CPACK_PACKAGE_CONTACT "${PROG_PACKAGE_MAINTAINER}")
# Each package's description carries its own first line; a summary other than CPack's default
# would be put above both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES OFF)
# Debian's name for the host the checker runs on. The program is x86-64 in either: a build for
# another host (arm64, riscv64, ppc64el, s390x) makes the checker's .deb alone (the program's is the x86-64 build's, installable beside it
# since it is Multi-Arch: foreign) and one .tar.gz that carries the checker with the program.
# The name stands in the host's checker/engine/arch/<processor>/arch.h, beside the rest of what the
# host is.
file(STRINGS ${PROJECT_SOURCE_DIR}/checker/engine/arch/${CMAKE_SYSTEM_PROCESSOR}/arch.h prog_deb_arch_line
     REGEX "kDebianArch = \"[a-z0-9]+\"")
if(NOT prog_deb_arch_line MATCHES "kDebianArch = \"([a-z0-9]+)\"")
  message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(prog_deb_arch ${CMAKE_MATCH_1})
set(CPACK_PACKAGE_FILE_NAME prog_${PROJECT_VERSION}_amd64)
if(NOT PROG_BUILT_HERE)  # the one archive of a build for another host: the checker, the program beside it
  set(CPACK_PACKAGE_FILE_NAME prog-conformance_${PROJECT_VERSION}_${prog_deb_arch})
endif()
# One package per component: prog, the program alone, and prog-conformance, the checker.
set(CPACK_COMPONENTS_ALL program)
if(PROG_BUILD_CHECKER)
  list(APPEND CPACK_COMPONENTS_ALL checker)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_ARCHIVE_PROGRAM_FILE_NAME prog_${PROJECT_VERSION}_amd64)
set(CPACK_ARCHIVE_CHECKER_FILE_NAME prog-conformance_${PROJECT_VERSION}_${prog_deb_arch})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME prog)
set(CPACK_DEBIAN_CHECKER_PACKAGE_NAME prog-conformance)
set(CPACK_DEBIAN_PROGRAM_FILE_NAME prog_${PROJECT_VERSION}_amd64.deb)
set(CPACK_DEBIAN_CHECKER_FILE_NAME prog-conformance_${PROJECT_VERSION}_${prog_deb_arch}.deb)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-project.cmake)
configure_file(packaging/cpack-project.cmake.in cpack-project.cmake @ONLY)

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${prog_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PROG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS OFF)  # static: nothing to depend on
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "")
# Everything of the checker's package is static where it is cross-built, so dpkg-shlibdeps, which
# would need the host's C library installed here, has nothing to do there.
set(CPACK_DEBIAN_CHECKER_PACKAGE_SHLIBDEPS ${PROG_BUILT_HERE})
set(CPACK_DEBIAN_CHECKER_PACKAGE_DEPENDS "prog (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_CHECKER_PACKAGE_SECTION devel)

# The program embeds the static C library and pieces of the compiler's runtime (crtbeginT.o,
# crtend.o, libgcc.a, libgcc_eh.a: the link map names them), so the package says which source
# versions it was built with (Debian policy 7.8). CPack has no field for it; the line rides on
# the Source field, which CPack writes just before it.
string(REGEX MATCH "^[0-9]+" prog_gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
set(prog_source_format "\${source:Package} (= \${source:Version})")
# A cross build's C library and runtime come from Debian's cross packages.
set(prog_cross_suffix "")
if(CMAKE_CROSSCOMPILING)
  set(prog_cross_suffix -${prog_deb_arch}-cross)
endif()
execute_process(COMMAND dpkg-query -W "-f=${prog_source_format}" libc6-dev${prog_cross_suffix}
                OUTPUT_VARIABLE prog_built_with_libc RESULT_VARIABLE libc_result ERROR_QUIET)
execute_process(COMMAND dpkg-query -W "-f=${prog_source_format}" libgcc-${prog_gcc_major}-dev${prog_cross_suffix}
                OUTPUT_VARIABLE prog_built_with_gcc RESULT_VARIABLE gcc_result ERROR_QUIET)
# Multi-Arch: foreign, so that the checker's package for an arm64 host, which depends on it, is
# satisfied by this x86-64 package installed beside it.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SOURCE "prog\nMulti-Arch: foreign")
if(libc_result EQUAL 0 AND gcc_result EQUAL 0)
  string(APPEND CPACK_DEBIAN_PROGRAM_PACKAGE_SOURCE "\nBuilt-Using: ${prog_built_with_libc}, ${prog_built_with_gcc}")
endif()
# The checker is static too: it embeds the C library, the C++ runtime and GoogleTest.
execute_process(COMMAND dpkg-query -W "-f=${prog_source_format}" libgtest-dev
                OUTPUT_VARIABLE prog_built_with_gtest RESULT_VARIABLE gtest_result ERROR_QUIET)
if(PROG_BUILD_CHECKER AND libc_result EQUAL 0 AND gcc_result EQUAL 0 AND gtest_result EQUAL 0)
  set(CPACK_DEBIAN_CHECKER_PACKAGE_SOURCE
      "prog\nBuilt-Using: ${prog_built_with_libc}, ${prog_built_with_gcc}, ${prog_built_with_gtest}")
endif()
# CPack puts the summary above it as the synopsis. No double quotes: CPack would turn them into
# list separators.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "exactly known static target program for tracers and sandboxes
prog is a fixed target for exercising tracers, emulators, sandboxes,
debuggers and test harnesses on Linux x86-64. It prints a greeting with
the name it was started under through the C library's buffered stdout,
then writes 'Called success!', a line feed and a zero byte to file
descriptor 1 with a raw write system call and ends its thread with the
raw exit system call, status 1. The greeting is lost whenever stdout is
not a terminal. The executable is static and position-dependent and
keeps its symbol table; the package also carries memcheck suppressions
and the seccomp allowlist for sandboxes.")
set(CPACK_DEBIAN_CHECKER_DESCRIPTION "conformance checker for runners of prog
prog-conformance judges whether a runner (an emulator, a tracer, a
sandbox) keeps the contract of prog: the same bytes on every kind of
standard output, the same exit status or signal, nothing on standard
error. It follows the launcher's processes to the program's exec with
ptrace, checks that the program under test ran with the output the case
made, injects system-call faults, bounds every run by a deadline, and
writes a JUnit report on request.")

include(CPack)
