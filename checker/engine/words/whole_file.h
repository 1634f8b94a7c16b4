// The files the checker writes for its user (the JUnit report), put at their path whole or not
// at all. A CI reads a report the moment it is there, so one cut off by a full disk would be read
// as broken XML, or worse as a run of fewer cases; and a report left from an earlier run is worth
// more than half of a new one.
#pragma once

#include <optional>
#include <string>

namespace whole_file {

// Writes `bytes` beside `path_asked` under a name of its own, syncs them, and renames that over
// `path_asked`: a reader finds the earlier file or the new one, whole. A path that names no regular
// file (/dev/stdout, /dev/full, a FIFO) is written as it stands; a symbolic link, where it points
// (a target it names that does not exist yet is made).
// Nothing when the file is in place; otherwise why not ("No space left on device"), the
// half-written file removed and an earlier one there untouched.
std::optional<std::string> put(const std::string& path_asked, const std::string& bytes);
// Why put() could not place a file at `path_asked`, tried before any work is done (a file made beside
// it and removed; a device or FIFO opened): "its folder /x takes no new file (Permission denied)".
std::optional<std::string> cannot_put(const std::string& path_asked);

}  // namespace whole_file
