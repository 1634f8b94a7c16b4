// How a person reproduces a launch outside the checker: a bash line that starts the same program
// under the same name, launcher and environment, with standard output as the case made it (a raw
// terminal by script, a pipe, a file that holds earlier bytes, /dev/null, /dev/full, closed), and
// shows every byte that arrived with od -v -c and the exit status last, as "status N".
#pragma once

#include <string>

#include "case.h"

// Empty for a launch a shell cannot make alike: a traced one, a fault, another entry or job, a
// file size limit, signals the case changed, a place of the name in its page, an output that is
// a socket or a pipe whose reader has gone or is full.
std::string shell_line(const Launch& launch);

// A word as bash reads it back: as it is when plain, in single quotes when printable, else $'…'
// with each byte that is not printable as \xNN.
std::string bash_word(const std::string& word);
