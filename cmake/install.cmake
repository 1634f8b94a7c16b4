# What an install puts where, and the package configuration that find_package(prog) reads.
include(CMakePackageConfigHelpers)

# The symbol table is the program's interface (main, success_exit and success_message are looked
# up by name), so an install with --strip keeps it and strips debug information only.
install(CODE "set(prog_strip_requested \"\${CMAKE_INSTALL_DO_STRIP}\")\nset(CMAKE_INSTALL_DO_STRIP FALSE)" COMPONENT program)
if(PROG_BUILT_HERE)
  install(TARGETS prog EXPORT progTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
else()  # the x86-64 build's, beside this one
  install(PROGRAMS $<TARGET_FILE:prog> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
endif()
install(CODE "set(CMAKE_INSTALL_DO_STRIP \"\${prog_strip_requested}\")
if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:prog>\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT program)

install(FILES ${PROJECT_BINARY_DIR}/prog.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES share/memcheck.supp DESTINATION ${CMAKE_INSTALL_DATADIR}/prog COMPONENT program)
# The allowlist of the C library release that this program carries, when one was measured.
if(PROG_ALLOWLIST)
  install(FILES ${PROG_ALLOWLIST} DESTINATION ${CMAKE_INSTALL_DATADIR}/prog COMPONENT program)
endif()

add_custom_command(OUTPUT changelog.gz COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog COMMENT "Compressing the changelog")
add_custom_target(prog_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# The CMake package is the x86-64 build's: prog::prog for projects that build for the host it runs on.
if(PROG_BUILT_HERE)
set(prog_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/prog)
install(EXPORT progTargets NAMESPACE prog:: DESTINATION ${prog_package_dir} COMPONENT program)
configure_package_config_file(cmake/progConfig.cmake.in progConfig.cmake INSTALL_DESTINATION ${prog_package_dir})
# ARCH_INDEPENDENT: the package holds an executable to run, nothing to link against.
write_basic_package_version_file(progConfigVersion.cmake COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/progConfig.cmake ${PROJECT_BINARY_DIR}/progConfigVersion.cmake
        DESTINATION ${prog_package_dir} COMPONENT program)
endif()
install(FILES packaging/lintian-overrides.prog DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME prog
        COMPONENT program)

if(PROG_BUILD_CHECKER)
  configure_file(man/prog-conformance.1.in prog-conformance.1 @ONLY)
  add_custom_command(OUTPUT prog-conformance.1.gz COMMAND gzip -9nc prog-conformance.1 > prog-conformance.1.gz
                     DEPENDS ${PROJECT_BINARY_DIR}/prog-conformance.1 COMMENT "Compressing the checker's manual page")
  add_custom_target(prog_conformance_manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/prog-conformance.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/prog-conformance.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT checker)
  install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/prog-conformance COMPONENT checker)
  # A cross build's package adds the exceptions of its own (packaging/*.cross).
  file(READ packaging/lintian-overrides.prog-conformance checker_overrides)
  if(NOT PROG_BUILT_HERE)
    file(READ packaging/lintian-overrides.prog-conformance.cross cross_overrides)
    string(APPEND checker_overrides "${cross_overrides}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/lintian-overrides.prog-conformance "${checker_overrides}")
  install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides.prog-conformance
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME prog-conformance COMPONENT checker)
endif()
