// Runs the program under test with a chosen argv[0] and a chosen standard output, directly or
// through a launcher (an emulator, a tracer, a sandbox), and reports what it wrote, what it said
// on standard error, how it ended and, when traced, its system calls. Every run is bounded by a
// deadline; under a launcher the launcher's process tree is followed to the program's exec.
#pragma once

#include <cstddef>
#include <string>

#include "case.h"

Outcome run(const Launch& launch);
// What the report tells of each case's launches, as its properties: their number, their time in
// microseconds where they ran (a helper, or this process), and who ran the last one.
constexpr const char* kLaunchesProperty = "launches";
constexpr const char* kLaunchMicrosecondsProperty = "launch_microseconds";
constexpr const char* kJudgedByProperty = "judged_by";
// Names a case of many launches ("Suite.Name", before main), so that with several processors it
// starts before the others; true where it is to start first.
bool start_first_if_long(const std::string& full_name, std::size_t launches);
// st_blksize of the output a launch like this one is given as descriptor 1, as the checker sees it
// (its C library sizes stdout's buffer by it); 0 when it has none.
long output_block_size(const Launch& launch);
// Whether an emulator hands the call this fault meets on to the kernel, where the fault can meet
// it as the emulator's own: the program's writes, its terminal query, the status of descriptor 1.
bool forwarded_by_emulators(const Fault& fault);
