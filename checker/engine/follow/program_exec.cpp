/*
 * Tells, from the exec calls of traced processes and from /proc, whether a process came to run the
 * program, and words the reason when none did. The file's identity is taken once at construction;
 * entering leaves a note per calling thread, which executed uses up before it judges the image now
 * in place. Images that are not the program add to a shared record that never_executed turns into
 * one sentence of the outcome, so that call belongs after the last exec.
 */
#include "program_exec.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "elf_image.h"
#include "follow.h"
#include "host_arch.h"
#include "machine.h"
#include "process_tree.h"

namespace launch_parts {

namespace {

// Device and inode decide, so links and other spellings of a path match; a path that stat refuses
// matches nothing, not even itself.
bool same_file(const std::string& one, const std::string& other) {
  struct stat first = {};
  struct stat second = {};
  return stat(one.c_str(), &first) == 0 && stat(other.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

ProgramExec::ProgramExec() {
  struct stat program = {};
  if (stat(program_path().c_str(), &program) != 0)
    throw std::system_error(errno, std::generic_category(), program_path());
  device_ = program.st_dev;
  inode_ = program.st_ino;
  size_ = program.st_size;
}

bool ProgramExec::is_program_file(const std::string& path) const {
  struct stat file = {};
  return stat(path.c_str(), &file) == 0 && file.st_dev == device_ && file.st_ino == inode_;
}

void ProgramExec::entering(pid_t pid, const __ptrace_syscall_info& info) {
  // execveat takes a descriptor first and the path second, so the path's argument moves from 0 to
  // 1.
  const bool relative_to_descriptor = info.entry.nr == host_arch::kExecveatCall;
  std::string path;
  try {
    path = read_string(pid, info.entry.args[relative_to_descriptor ? 1 : 0]);
  } catch (const std::system_error&) {  // a bad address, which the exec refuses in turn; or killed meanwhile
    execs_program_[pid] = false;
    return;
  }
  const std::string process = "/proc/" + std::to_string(pid);
  // A relative path must go through the tracee's /proc entries, or stat would resolve it from the
  // checker's own directory: "bin/x" in process 123 becomes "/proc/123/cwd/bin/x", or
  // "/proc/123/fd/5/bin/x" beside descriptor 5.
  if (relative_to_descriptor && path.empty()) {  // AT_EMPTY_PATH: the descriptor itself
    path = process + "/fd/" + std::to_string(static_cast<int>(info.entry.args[0]));
  } else if (path.empty() || path.front() != '/') {
    // For a plain exec this is part of the path's address, and the choice below then ignores it.
    const int directory = static_cast<int>(info.entry.args[0]);
    path.insert(0, (relative_to_descriptor && directory != AT_FDCWD ? process + "/fd/" + std::to_string(directory)
                                                                    : process + "/cwd") +
                       "/");
  }
  execs_program_[pid] = is_program_file(path);
}

bool ProgramExec::is_program(pid_t pid) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (is_program_file(exe)) return true;
  struct stat image = {};
  if (stat(exe.c_str(), &image) != 0) return false;
  // A differing size settles it without reading either file; only a copy of equal size is compared
  // byte by byte.
  if (image.st_size != size_) return false;
  if (bytes_.empty()) bytes_ = file_bytes(program_path());
  return file_bytes(exe) == bytes_;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): as ptrace gives them
bool ProgramExec::executed(pid_t pid, pid_t caller) {
  // Looked up by the caller, since a thread other than the leader takes the leader's id in its
  // exec: thread 105 of process 100 left its note under 105 and comes back as 100. A caller
  // without a note counts as false.
  const bool program_named = execs_program_[caller];
  execs_program_.erase(caller);
  if (is_program(pid)) return true;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  // The program's path was executed, and the kernel ran the interpreter registered for it.
  if (program_named)
    if (auto handler = binfmt_handler_for(program_path()); handler && same_file(exe, handler->interpreter)) {
      binfmt_ = std::move(handler);
      return false;
    }
  const std::string image = link_target(exe);
  if (image.empty()) unreadable_ = exe;
  others_.push_back(image);
  return false;
}

void ProgramExec::never_executed(const Launch& launch, Outcome& outcome) {
  if (!unreadable_.empty())
    machine::not_hosted("this machine hides what its processes execute from the checker",
                        unreadable_ + " cannot be read after the exec");
  if (binfmt_) {
    outcome.not_followed =
        "emulated, not executed: the kernel handed the program to its binfmt_misc handler " + describe(*binfmt_);
    return;
  }
  const std::string base = program_path().substr(program_path().rfind('/') + 1);
  for (auto& other : others_)  // a file replaced after its exec is shown with this suffix
    if (const auto deleted = other.rfind(" (deleted)"); deleted != std::string::npos) other.erase(deleted);
  // Needs the suffix already cut: "/tmp/x (deleted)" would not match the name "x". Without a
  // slash, rfind gives npos, which plus 1 is 0, so the whole string is compared.
  const auto same_name = std::find_if(others_.begin(), others_.end(), [&base](const std::string& other) {
    return other.substr(other.rfind('/') + 1) == base;
  });
  if (same_name != others_.end()) {
    outcome.launcher_fault =
        "the launcher executed " + *same_name + " in the program's place, and it is not " + program_path();
    return;
  }
  std::string ran;
  for (const auto& other : others_) ran += (ran.empty() ? "" : ", ") + other;
  if (launch.launcher.empty() && ran.empty()) {  // past the point of no return, its loading failed
    const std::string problem = layout_problem(program_path());
    outcome.not_executed = "the kernel could not load the program " + program_path() +
                           " and killed it before its first instruction" +
                           (problem.empty() ? "" : " (" + problem + ")");
    return;
  }
  if (launch.launcher.empty()) {  // no emulator to blame: the file itself is no program
    outcome.not_the_program = "the kernel did not execute " + program_path() + " itself: it ran " + ran +
                              " in its place, as the interpreter the file names";
    return;
  }
  outcome.not_followed =
      std::string(kNeverExecuted) + " (the launcher ran " + (ran.empty() ? std::string("nothing else") : ran) + ")";
}

}  // namespace launch_parts
