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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exactly known static target program for tracers and sandboxes")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_FILE_NAME prog_${PROJECT_VERSION}_amd64)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-project.cmake)
configure_file(packaging/cpack-project.cmake.in cpack-project.cmake @ONLY)

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PROG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)  # static: nothing to depend on
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
# CPack puts the summary above it as the synopsis. No double quotes: CPack would turn them into
# list separators.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "prog is a fixed target for exercising tracers, emulators, sandboxes,
debuggers and test harnesses on Linux x86-64. It prints a greeting with
the name it was started under through the C library's buffered stdout,
then writes 'Called success!', a line feed and a zero byte to file
descriptor 1 with a raw write system call and ends its thread with the
raw exit system call, status 1. The greeting is lost whenever stdout is
not a terminal. The executable is static and position-dependent and
keeps its symbol table; the package also carries memcheck suppressions
and the seccomp allowlist for sandboxes.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
