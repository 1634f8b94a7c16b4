# The whole suite run again through tools that start the program: emulators, tracers, sandboxes.
# Each sets PROG_LAUNCHER; the suite's expectations stay the same, so a tool that changes what
# the program writes or how it ends fails its runner.* test.
find_program(QEMU_X86_64 qemu-x86_64 REQUIRED)
find_program(VALGRIND valgrind REQUIRED)
find_program(STRACE strace REQUIRED)
find_program(BWRAP bwrap REQUIRED)
find_program(UNSHARE unshare REQUIRED)

# add_runner(NAME LAUNCHER [LEAVE_OUT pattern...] [DEADLINE seconds] [ONLY pattern...]): the
# patterns are GoogleTest names, each left out for a reason written beside the call.
function(add_runner name launcher)
  cmake_parse_arguments(PARSE_ARGV 2 runner "" "DEADLINE" "LEAVE_OUT;ONLY")
  set(filter)
  if(runner_ONLY)
    list(JOIN runner_ONLY ":" filter)
  endif()
  if(runner_LEAVE_OUT)
    list(JOIN runner_LEAVE_OUT ":" left_out)
    set(filter "${filter}-${left_out}")
  endif()
  set(arguments)
  if(filter)
    set(arguments --gtest_filter=${filter})
  endif()
  add_test(NAME runner.${name} COMMAND prog_tests ${arguments})
  set(environment "PROG_LAUNCHER=${launcher}")
  if(runner_DEADLINE)
    list(APPEND environment "PROG_DEADLINE=${runner_DEADLINE}")
  endif()
  # A filter that matches nothing would pass without judging anything.
  set_tests_properties(runner.${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 600
                       FAIL_REGULAR_EXPRESSION "Running 0 tests")
endfunction()

# Cases that end by a signal: a launcher that reports its child's death as its own exit status
# 128+N turns each of them into an exit.
set(signal_deaths *DefaultKilledBySigpipe *FirstBrkFails *TlsBrkFails *TlsBrkAnswersZero *ReadlinkUnfilled
    *ExitReturns *FileSizeLimitReached *StreamSocketPeerGone)

add_runner(qemu "${QEMU_X86_64} -0 {name}")
# valgrind writes files of its own (the command line it shows the program as /proc/self/cmdline),
# and a file size limit stops those too: it dies by SIGXFSZ before the program's first write.
add_runner(valgrind "${VALGRIND} -q --tool=none --vgdb=no" LEAVE_OUT *FileSizeLimitTenBytesOn)
add_runner(memcheck "${VALGRIND} -q --vgdb=no --error-exitcode=99 --suppressions=${PROJECT_SOURCE_DIR}/share/memcheck.supp"
           LEAVE_OUT *FileSizeLimitTenBytesOn)
add_runner(strace "${STRACE} -o /dev/null")
# bubblewrap reports the program's death by a signal as its own exit status 128+N. It runs
# without --new-session: that puts the program in a session of its own, away from the case's
# terminal and its job control, which the checker names on every terminal case (docs/runners.md).
# No tmpfs on /tmp: the program under test may live there.
add_runner(bwrap "${BWRAP} --unshare-all --die-with-parent --cap-drop ALL --ro-bind / / --dev /dev --proc /proc"
           LEAVE_OUT ${signal_deaths})
# New user, mount, network and PID namespaces, with a fork: a tree to follow to the program,
# which is the first process of its PID namespace there. The kernel drops a signal whose action
# is the default for that process, so a gone reader or a file size limit gives exit 1, and an
# abort runs on into the C library's last resort. Death by a fault (SIGSEGV, SIGILL) still kills.
add_runner(unshare "${UNSHARE} --user --map-root-user --mount --net --pid --fork --kill-child \
$<TARGET_FILE_DIR:shape_launch>/shim faithful {name}"
           LEAVE_OUT *DefaultKilledBySigpipe *FileSizeLimitReached *StreamSocketPeerGone *ReadlinkUnfilled)
# With --kill the filter kills by SIGSYS and the launcher's own process runs the program, so the
# suite follows it; an injected fault skips its call as number -1, which the filter kills for: the
# fault rows, and the traced case whose getrandom answers as before the random numbers are ready.
# The allowlist is the program's C library release's: each release starts up with other calls.
# A release without a facts file has the runner skipped, saying why and how to measure one.
if(PROG_ALLOWLIST)
  add_runner(seccomp "$<TARGET_FILE:seccomp_launch> --kill ${PROG_ALLOWLIST} {name}"
             LEAVE_OUT Faults/* *RandomNumbersAreReady)
else()
  message(STATUS "no facts file for glibc ${PROG_LIBC_RELEASE}: runner.seccomp is skipped")
  add_test(NAME runner.seccomp
           COMMAND sh -c "echo 'no facts file for glibc ${PROG_LIBC_RELEASE}, the release this build links: scripts/measure-release measures one into share/prog-conformance/'; exit 77")
  set_tests_properties(runner.seccomp PROPERTIES SKIP_RETURN_CODE 77)
endif()

# The suite's own launcher mode, checked with the shim (the build's copy, which finds the
# compiled shapes beside it): each faithful mode passes with every case judged, none skipped;
# each broken mode must make the suite fail, so the mode cannot pass by skipping.
set(shim $<TARGET_FILE_DIR:shape_launch>/shim)
# The skips a verdict may count and still prove a mode: none, or only those of a program whose C
# library build has no facts file (a release newer than the tree, built where it is new), and
# those of a string-routine level whose features this machine's CPU lacks (AVX-512 on many), each
# case saying so. A skip for any other reason fails the runner. What follows the skips (the
# masks judged, the failures' causes) is not judged here. (No semicolon may stand in it: CTest
# takes one for the end of an expression.)
set(skips_expected
    "(0 skipped|[0-9]+ skipped \\(([0-9]+ (the checker holds no facts for glibc [0-9.]+|this CPU cannot select the level)[^0-9)]*)+\\))[^\n]*\n")

# Faithful: a plain exec, a chain of scripts, and the process shapes of real launchers.
foreach(faithful IN ITEMS faithful script-chain thread-exec vfork posix-spawn execveat subreaper parent-exits-first
                          waits-and-passes-stops)
  add_runner(shim.${faithful} "${shim} ${faithful} {name}")
  set_tests_properties(runner.shim.${faithful} PROPERTIES
                       PASS_REGULAR_EXPRESSION "the contract holds under [^\n]*: [0-9]+ cases judged, ${skips_expected}")
endforeach()
# 2 s or 1.5 s more for every case: the sink cases show that a slow launcher, and one that
# outlives the program, pass.
add_runner(shim.slow "${shim} slow {name}" ONLY Sinks/* Disposition/*)
add_runner(shim.lingers "${shim} lingers {name}" ONLY Sinks/* Disposition/*)
# The launcher's own copy of the program into a memfd is a write, bound by the case's file size
# limit like the program's: under it the launcher cannot start the program at all.
add_runner(shim.memfd "${shim} memfd {name}" LEAVE_OUT Outputs/*FileSizeLimit*)

# Modes whose change reaches every case the suite follows.
foreach(broken IN ITEMS status-zero stderr-line ignore-sigpipe through-cat reopened lingering-helper impostor)
  add_runner(shim.${broken} "${shim} ${broken} {name}")
  set_tests_properties(runner.shim.${broken} PROPERTIES WILL_FAIL TRUE)
endforeach()
# Modes that touch some cases only (TOUCHES, or all but UNTOUCHED): every case they touch must
# fail, each run (the test passes only when no case passes and none is skipped), and the
# untouched ones must pass. DEADLINE bounds the touched run, for modes that hang it.
function(add_broken_shim mode)
  cmake_parse_arguments(PARSE_ARGV 1 shim "" "DEADLINE" "TOUCHES;UNTOUCHED")
  set(deadline)
  if(shim_DEADLINE)
    set(deadline DEADLINE ${shim_DEADLINE})
  endif()
  if(shim_TOUCHES)
    add_runner(shim.${mode} "${shim} ${mode} {name}" ONLY ${shim_TOUCHES} ${deadline})
    add_runner(shim.${mode}.untouched "${shim} ${mode} {name}" LEAVE_OUT ${shim_TOUCHES})
  else()
    add_runner(shim.${mode} "${shim} ${mode} {name}" LEAVE_OUT ${shim_UNTOUCHED} ${deadline})
    add_runner(shim.${mode}.untouched "${shim} ${mode} {name}" ONLY ${shim_UNTOUCHED})
  endif()
  set_tests_properties(
    runner.shim.${mode} PROPERTIES
    PASS_REGULAR_EXPRESSION "the contract is BROKEN under [^\n]*: [0-9]+ cases judged, [0-9]+ failed, ${skips_expected}"
    FAIL_REGULAR_EXPRESSION "\\[       OK \\]")
endfunction()
# The cases that judge what their terminal shows, and with them those whose output is a terminal
# too but which judge the system calls only.
# The names and buffer sizes on the pseudo-terminal are judged by their bytes, their launcher not
# followed (on /dev/tty it is, for the flags of the open file the child makes there).
set(names_by_bytes Names/* Lengths/*/Terminal*)
set(followed_on_terminal OnTerminalAnyName.* EnteredDirectly.* NullName/* NamesOnDevTty/* Lengths/*/DevTty*
                         *StatOfOutputFails *TcgetsFailsOnDevTty
                         *GreetingWriteClaimsFive *EveryWriteAnswersZero *BackgroundJobStoppedThenResumed)
set(shown_on_terminal ${names_by_bytes} ${followed_on_terminal})
set(terminal_cases ${shown_on_terminal} Sinks/Traced.*/Terminal)
set(followed_terminal_cases ${followed_on_terminal} Sinks/Traced.*/Terminal)
add_broken_shim(log-on-closed TOUCHES */Closed)
# The greeting under each mask shows on a terminal too, but its launcher is not followed: what
# reaches the terminal, and the terminal's modes afterwards, give a change away; a session or
# process group of the launcher's own does not.
set(greetings_under_masks StringRoutines/GreetingUnderMask.*)
add_broken_shim(terminal-banner TOUCHES ${shown_on_terminal} ${greetings_under_masks})
# The orphaned job writes nothing, so cooked output shows no difference there; and job-control
# launches are not followed, so their modes are read after the launch.
add_broken_shim(cooked-terminal TOUCHES ${terminal_cases} ${greetings_under_masks})
# Away from the terminal's session or foreground group: the check at the program's exec names it
# (so the cases judged by their bytes alone do not see it), and in the job cases the job no
# longer meets the terminal's job control (a background group of its own stops and nobody
# continues it, hence the deadline).
add_broken_shim(own-session TOUCHES ${followed_terminal_cases} *OrphanedBackgroundJob)
# Its verdict gives each failure the one cause: the job cases, whose launcher is not followed, are
# run once more in the foreground, followed, which shows the session of its own; no byte of
# theirs is taken for the launcher's.
set_tests_properties(
  runner.shim.own-session
  PROPERTIES PASS_REGULAR_EXPRESSION
             "28 failed, 0 skipped. 1 cause: the launcher started the program in a session of its own, away from the case's terminal and its job control \\(28\\)\n"
             FAIL_REGULAR_EXPRESSION "\\[       OK \\]|wrote to the program's output before")
add_broken_shim(background-group TOUCHES ${followed_terminal_cases} *OrphanedBackgroundJob DEADLINE 3)
# The program's stop is not passed on to the process the shell waits for: the job hangs until
# the deadline, which names the stopped program and the leader that did not stop.
add_broken_shim(waits-without-passing-stops TOUCHES *BackgroundJobStoppedThenResumed DEADLINE 3)
# The names of the string-routine cases hold bytes past ASCII.
add_broken_shim(mangled-names TOUCHES */Space */Tab */LineFeed */EscapeSequence */NotUtf8 ${greetings_under_masks})
# A shell that waits for the program also reports its deaths by signal as exits.
add_broken_shim(hangs-on-failed-write TOUCHES */FullDevice */Closed ${signal_deaths} DEADLINE 3)
# Standard output made non-blocking: read at the program's exec (or from the case's own end after
# the launch), so not luck but the case decides. Untouched are a closed output, a pipe the case
# made non-blocking itself, and the cases that do not run the program.
add_broken_shim(non-blocking UNTOUCHED */Closed *FullNonBlockingPipe Executable.*)
# SIGPIPE blocked: untouched are the case that blocks it itself, those that do not run the program,
# the two job cases, whose launch is not traced (its stops are the job's own), and the greeting
# under each mask, the names and the buffer sizes off /dev/tty, whose launcher is not followed:
# nothing reads the program's signals at its exec.
add_broken_shim(blocks-sigpipe UNTOUCHED *SigpipeBlockedReaderGone Executable.* *BackgroundJobStoppedThenResumed
                *OrphanedBackgroundJob ${greetings_under_masks} ${names_by_bytes} Lengths/*/Pipe* Lengths/*/RegularFile*)

# An emulator as the kernel sees one (emulate_launch, through the shim): the cases judged at the
# calls it hands on for the program. Faithful, it passes each of them, none skipped; each broken
# mode fails exactly the cases it touches, the others of the set still pass.
set(forwarded_ends Sinks/Traced.EndsWithRawWriteAndThreadExit/Terminal Sinks/Traced.EndsWithRawWriteAndThreadExit/Pipe
    Sinks/Traced.EndsWithRawWriteAndThreadExit/RegularFile Sinks/Traced.EndsWithRawWriteAndThreadExit/NullDevice)
set(forwarded_cases
    Faults/Injected.*/StatOfOutputFails Faults/Injected.*/TcgetsFailsOnDevTty Faults/Injected.*/MessageWrite*
    Faults/Injected.*/GreetingWriteClaimsFive Faults/Injected.*/EveryWriteAnswersZero ${forwarded_ends})
list(LENGTH forwarded_cases forwarded_count)
math(EXPR forwarded_count "${forwarded_count} + 5")  # MessageWrite* stands for six rows
add_runner(shim.emulated "${shim} emulated {name}" ONLY ${forwarded_cases})
set_tests_properties(runner.shim.emulated PROPERTIES
  PASS_REGULAR_EXPRESSION "the contract holds under [^\n]*: ${forwarded_count} cases judged, 0 skipped, ${forwarded_count} at the emulator's calls")
function(add_broken_emulator mode)
  cmake_parse_arguments(PARSE_ARGV 1 emulator "" "" "TOUCHES")
  add_runner(shim.emulated-${mode} "${shim} emulated-${mode} {name}" ONLY ${emulator_TOUCHES})
  add_runner(shim.emulated-${mode}.untouched "${shim} emulated-${mode} {name}" ONLY ${forwarded_cases}
             LEAVE_OUT ${emulator_TOUCHES})
  set_tests_properties(
    runner.shim.emulated-${mode} PROPERTIES
    PASS_REGULAR_EXPRESSION "the contract is BROKEN under [^\n]*: [0-9]+ cases judged, [0-9]+ failed, 0 skipped"
    FAIL_REGULAR_EXPRESSION "\\[       OK \\]")
  set_tests_properties(
    runner.shim.emulated-${mode}.untouched PROPERTIES
    PASS_REGULAR_EXPRESSION "the contract holds under [^\n]*: [0-9]+ cases judged, 0 skipped")
endfunction()
# The message as two writes: the end is no longer one write of 17 bytes, and a fault on the
# message's write meets only its first part.
add_broken_emulator(splits-message TOUCHES ${forwarded_ends} Faults/Injected.*/MessageWrite*)
# The greeting joined to the message on a terminal: one write where the program makes two, and a
# fault on the greeting's write meets the message too.
add_broken_emulator(joins-greeting TOUCHES Sinks/Traced.EndsWithRawWriteAndThreadExit/Terminal
                    Faults/Injected.*/GreetingWriteClaimsFive Faults/Injected.*/EveryWriteAnswersZero)
add_broken_emulator(retries-short-write TOUCHES Faults/Injected.*/MessageWriteShort)
# A failed terminal query answered as done: the C library takes /dev/tty, and /dev/null, for a
# terminal, and shows the greeting there.
add_broken_emulator(hides-errors TOUCHES Faults/Injected.*/TcgetsFailsOnDevTty
                    Sinks/Traced.EndsWithRawWriteAndThreadExit/NullDevice)
