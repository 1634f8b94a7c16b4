# The whole suite run again through tools that start the program: emulators, tracers, sandboxes.
# Each sets PROG_LAUNCHER; the suite's expectations stay the same, so a tool that changes what
# the program writes or how it ends fails its runner.* test.
find_program(QEMU_X86_64 qemu-x86_64 REQUIRED)
find_program(VALGRIND valgrind REQUIRED)
find_program(STRACE strace REQUIRED)
find_program(BWRAP bwrap REQUIRED)

function(add_runner name launcher)
  add_test(NAME runner.${name} COMMAND prog_tests ${ARGN})
  set_tests_properties(runner.${name} PROPERTIES ENVIRONMENT "PROG_LAUNCHER=${launcher}" TIMEOUT 600)
endfunction()

add_runner(qemu "${QEMU_X86_64} -0 {name}")
add_runner(valgrind "${VALGRIND} -q --tool=none")
add_runner(memcheck "${VALGRIND} -q --error-exitcode=99 --suppressions=${PROJECT_SOURCE_DIR}/share/memcheck.supp")
add_runner(strace "${STRACE} -o /dev/null")
# bubblewrap reports the program's death by a signal as its own exit status 128+N, so the one
# case that expects a death by SIGPIPE stays out; see the README. No tmpfs on /tmp: the program
# under test may live there.
add_runner(bwrap "${BWRAP} --unshare-all --die-with-parent --new-session --cap-drop ALL --ro-bind / / --dev /dev \
--proc /proc" --gtest_filter=-Disposition/ReaderGone.EndsAsTheDispositionSays/DefaultKilledBySigpipe)
add_runner(seccomp "$<TARGET_FILE:seccomp_launch> ${PROJECT_SOURCE_DIR}/share/seccomp-allowlist {name}")

# The suite's own launcher mode, checked with a shim: faithful, it passes; each broken mode must
# make the suite fail, so the mode cannot pass by skipping everything.
set(shim ${PROJECT_SOURCE_DIR}/tests/launchers/shim)
add_runner(shim.faithful "${shim} faithful {name}")
foreach(broken IN ITEMS status-zero stderr-line ignore-sigpipe through-cat)
  add_runner(shim.${broken} "${shim} ${broken} {name}")
  set_tests_properties(runner.shim.${broken} PROPERTIES WILL_FAIL TRUE)
endforeach()
