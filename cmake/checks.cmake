# Checks on the source tree itself, run by CTest beside the suite: format, static analysis,
# the manual page, and that a second build elsewhere gives the same executable.
find_program(CLANG_FORMAT clang-format REQUIRED)
find_program(CLANG_TIDY clang-tidy REQUIRED)
find_program(CPPCHECK cppcheck REQUIRED)
find_program(MAN man REQUIRED)

set(checked_dirs src checker launchers tests)
if(BUILD_BENCHMARKS)
  list(APPEND checked_dirs bench)
endif()
set(checked_sources)
set(checked_headers)
foreach(dir IN LISTS checked_dirs)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  list(APPEND checked_sources ${sources})
  list(APPEND checked_headers ${headers})
endforeach()

add_test(NAME check.format COMMAND ${CLANG_FORMAT} --dry-run --Werror ${checked_sources} ${checked_headers})
# clang-tidy reads each file as this build compiles it: the other hosts' files under
# checker/engine/arch/ are not compiled here, and read with this host's headers they would be
# another program than the one their own host builds.
set(tidied_sources ${checked_sources})
list(FILTER tidied_sources EXCLUDE REGEX "/checker/engine/arch/")
list(APPEND tidied_sources ${prog_host_arch_sources})
add_test(NAME check.clang-tidy COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-clang-tidy ${PROJECT_BINARY_DIR} ${tidied_sources})
# 160 s beside the other tests on an idle AMD EPYC machine of CI's kind, 352 s beside two busy
# loops and a second CI run, and more than 900 s beside two emulated machines of check-hosts (each
# a processor's worth of TCG) and the rest of the tests: the limit leaves room for both cores being
# busy throughout, twice over.
set_tests_properties(check.clang-tidy PROPERTIES ENVIRONMENT "CLANG_TIDY=${CLANG_TIDY}" TIMEOUT 1800)
add_test(NAME check.cppcheck
  COMMAND ${CPPCHECK} --quiet --error-exitcode=1 --inline-suppr --std=c++17 --language=c++
          --enable=warning,style,performance,portability --library=googletest --library=posix --library=gnu
          --suppressions-list=.cppcheck-suppressions ${checked_dirs}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
# man exits 0 on troff warnings; any line it prints on standard error is a finding.
add_test(NAME check.manpage
  COMMAND sh -c "warnings=$(MANWIDTH=80 '${MAN}' --warnings -E UTF-8 -l '${PROJECT_BINARY_DIR}/prog.1' 2>&1 >/dev/null); \
test -z \"$warnings\" || { echo \"$warnings\"; exit 1; }"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
# One Release build of prog and prog-conformance with their packages, which the checks of the
# packages share: lintian reads its .deb files, and the unpacked checker is its.
set(packages_dir ${PROJECT_BINARY_DIR}/packages)
add_test(NAME check.packages COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-packages ${PROJECT_SOURCE_DIR} ${packages_dir})
set_tests_properties(check.packages PROPERTIES FIXTURES_SETUP packages TIMEOUT 600)
# A second build, from a copy of the tree under a longer path, against the shared one.
add_test(NAME check.reproducible
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-reproducible ${PROJECT_SOURCE_DIR} ${packages_dir})
# One whole build with its packages: 54 s alone on an idle AMD EPYC machine of CI's kind (two
# builds took 105 s beside the other tests, 253 s beside two busy loops and a second CI run); the
# limit leaves room for more.
set_tests_properties(check.reproducible PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED packages)
# docs/runners.md shows each C library build's sandbox allowlist as one line; each must stay the
# list of its facts file.
add_test(NAME check.allowlist
  COMMAND sh -c "for facts in share/prog-conformance/*.facts; do \
names=$(sed -n 's/^allow  *//p' $facts | tr -s ' \\n' ' ' | sed 's/^ //; s/ $//'); \
sed 's/^ *//' docs/runners.md | grep -qxF \"$names\" || { echo \"docs/runners.md lacks the allowlist of $facts: $names\"; exit 1; }; \
done"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

# Using the program from elsewhere: as a CMake subproject, from an install (which must keep the
# symbols even with --strip), and as a .deb that lintian accepts.
add_test(NAME check.consumer.source COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-consumer ${PROJECT_SOURCE_DIR} source)
add_test(NAME check.consumer.package
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-consumer ${PROJECT_SOURCE_DIR} package ${PROJECT_BINARY_DIR})
find_program(LINTIAN lintian REQUIRED)
add_test(NAME check.lintian COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-lintian ${PROJECT_SOURCE_DIR} ${packages_dir})
set_tests_properties(check.consumer.source check.consumer.package check.lintian PROPERTIES TIMEOUT 600)
# The table from symptom to cause in docs/symptoms.md must be the fault rows, line for line.
add_test(NAME check.symptoms
  COMMAND sh -c "$<TARGET_FILE:symptom_table> | while IFS= read -r line; do \
grep -qxF -- \"$line\" docs/symptoms.md || { echo \"docs/symptoms.md lacks the line: $line\"; exit 1; }; done"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
# A survey's cells read from a small log of the checker's: the counts whole where the launcher
# line and a cause hold colons, each cause counted, its cases named where it was not seen, and
# the failures its known failures do not name marked new (broken.cells-expected), or none without them.
add_test(NAME check.survey-cells
  COMMAND sh -c "for kind in expected unexpected; do given=; [ $kind = unexpected ] || given=known.expect; \
scripts/survey-runners --cell tests/fixtures/survey/broken.log $given | diff -u tests/fixtures/survey/broken.cells-$kind - \
|| exit 1; done"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
# The survey on this machine's own tools, run from the tree as docs/runners.md says: two set-ups
# that keep the contract, each row with its verdict and causes (which once came out empty, the
# script lost where a set-up's own folder was entered).
add_test(NAME check.survey-own-tools
  COMMAND sh -c "out=$(SURVEY_ONLY='^(nice|setarch -R)$' SURVEY_FILTER='Names/*:Sinks/*' PROG=$1 scripts/survey-runners $2 2>&1) \
|| { echo \"$out\"; exit 1; }; echo \"$out\"; for label in nice 'setarch -R'; do \
echo \"$out\" | grep -q \"^| $label | .* | holds: [0-9]* judged, 0 skipped | none | [0-9]* s |$\" \
|| { echo \"no verdict in the row of $label\"; exit 1; }; done" survey $<TARGET_FILE:prog> $<TARGET_FILE:prog_tests>
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
# The survey of real runners in docs/runners.md has one row for each set-up its script judges,
# and judged as many cases as the checker has.
add_test(NAME check.survey-rows COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-survey-rows ${PROJECT_SOURCE_DIR}
                                        $<TARGET_FILE:prog_tests>)
# Every host row's known failures still name cases the checker has, each with a reason: a file
# that the checker refuses (status 2) would fail only inside check-hosts' machines, an hour later.
# Judging nothing (status 3) is what a sound file gives with a filter that matches no case.
file(GLOB host_and_survey_expectations CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/hosts/*.expect
     ${PROJECT_SOURCE_DIR}/tests/survey/*/*.expect)
# The survey's set-ups keep theirs in a folder for each release (tests/survey/SUITE/).
add_test(NAME check.host-expectations
  COMMAND sh -c "for file in \"$@\"; do \"$0\" --expect \"$file\" --gtest_filter=None.None >/dev/null 2>&1; \
status=$?; [ $status -eq 3 ] || { \"$0\" --expect \"$file\" --gtest_filter=None.None >/dev/null; \
echo \"$file: refused (status $status)\"; exit 1; }; done" $<TARGET_FILE:prog_tests> ${host_and_survey_expectations})
# The same for the matrix's rows (tests/matrix/), whose patterns name the build's label before the
# case: each pattern without its label must still name cases of this checker.
add_test(NAME check.matrix-expectations
  COMMAND sh -c "for file in \"$1\"/*.expect; do sed 's|^glibc-[0-9.]*/||' \"$file\" >\"$2/bare.expect\"; \
\"$0\" --expect \"$2/bare.expect\" --gtest_filter=None.None >/dev/null 2>&1; status=$?; [ $status -eq 3 ] || \
{ \"$0\" --expect \"$2/bare.expect\" --gtest_filter=None.None >/dev/null; echo \"$file: refused (status $status)\"; exit 1; }; \
done" $<TARGET_FILE:prog_tests> ${PROJECT_SOURCE_DIR}/tests/matrix ${PROJECT_BINARY_DIR})
# The packages alone: the checker unpacked far from any source tree judges the program beside it.
add_test(NAME check.installed COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-installed ${PROJECT_SOURCE_DIR} ${packages_dir})
set_tests_properties(check.installed PROPERTIES TIMEOUT 600)
set_tests_properties(check.lintian check.installed PROPERTIES FIXTURES_REQUIRED packages)
# A JUnit consumer of Debian's (python3-junitparser) reads the checker's report: each failure's
# message is its summary sentence, and nothing shows the checker's source.
add_test(NAME check.junit COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-junit $<TARGET_FILE:prog_tests>
                                  $<TARGET_FILE:other_program>)
# The readers of untrusted input, fuzzed: every input of the corpus in the tree replayed by this
# build, and libFuzzer with the sanitizers for a bounded time (scripts/check-fuzz).
add_test(NAME check.fuzz.replay
  COMMAND sh -c "for target in elf_reader launcher_line proc_text; do \
\"$<TARGET_FILE_DIR:replay_elf_reader>/replay_$target\" tests/fuzz/corpus/$target/* || exit 1; done"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
add_test(NAME check.fuzz COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-fuzz ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/fuzz)
set_tests_properties(check.fuzz PROPERTIES TIMEOUT 600)
# The installed checker in machines as a runner's CI gives them (scripts/check-machines): the
# whole verdict where nothing is lacking, the want named where something is, never status 1 for
# it and never an abort. 77: a machine this one cannot make, said so.
add_test(NAME check.machines COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-machines ${packages_dir} $<TARGET_FILE:refuse_calls>)
set_tests_properties(check.machines PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED packages)
# The page and the picture of every verdict (verdicts/verdicts): a cell's verdict from its report,
# a report named as a cell, shares that add up to the whole, and what it refuses.
add_test(NAME check.verdicts COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/verdicts/verdicts_test.py ${PROJECT_SOURCE_DIR})
# The page in Debian's chromium, headless: every cell, the filters, a cell's causes, nothing fetched.
# The page and its screenshot stay in the build folder (verdicts/), for a person to look at.
add_test(NAME check.verdicts-browser COMMAND ${PROJECT_SOURCE_DIR}/tests/verdicts/check-page ${PROJECT_SOURCE_DIR}
                                             $<TARGET_FILE:prog_tests> $<TARGET_FILE:prog> ${PROJECT_BINARY_DIR}/verdicts)
set_tests_properties(check.verdicts-browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
# The hosted CI's workflow, and the linter that checks it against the faults it must name.
file(GLOB workflows CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/.github/workflows/*.yml)
add_test(NAME check.workflow COMMAND ${PROJECT_SOURCE_DIR}/scripts/lint-workflow ${workflows})
add_test(NAME check.workflow-linter COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/workflow/lint_test.py ${PROJECT_SOURCE_DIR})
# No cell of the runners' tables is longer than a reader takes in at a glance: the long words
# of a verdict are on the page of every verdict.
add_test(NAME check.doc-cells COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-doc-cells 250 ${PROJECT_SOURCE_DIR}/docs/runners.md)
