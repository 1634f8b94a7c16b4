/*
 * Makes the descriptor a case hands over as descriptor 1, one kind for each sink, together with
 * the end the checker reads or holds. Each is wrapped in an Fd, which closes it, and is
 * close-on-exec, so that a started program inherits just the copy dup2 puts on its own number.
 * After the launch, file contents are read back from the start, and the flags and terminal modes
 * found are compared with those the case made.
 */
#include "outputs.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace launch_parts {

std::pair<Fd, Fd> make_terminal(bool stop_background_writers) {
  Fd master(check(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
  // The slave cannot be opened until the master has been granted and unlocked.
  check(grantpt(master.get()), "grantpt");
  check(unlockpt(master.get()), "unlockpt");
  char slave_name[128];
  // ptsname_r returns the error number itself, not -1, so check() would miss a failure.
  if (const int error = ptsname_r(master.get(), slave_name, sizeof slave_name))
    throw std::system_error(error, std::generic_category(), "ptsname_r");
  Fd slave(check(open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC), slave_name));
  termios mode{};
  check(tcgetattr(slave.get(), &mode), "tcgetattr");
  cfmakeraw(&mode);
  // With TOSTOP, a write from a background process group raises SIGTTOU.
  if (stop_background_writers) mode.c_lflag |= TOSTOP;
  check(tcsetattr(slave.get(), TCSANOW, &mode), "tcsetattr");
  return {std::move(master), std::move(slave)};
}

std::pair<Fd, Fd> make_pipe(int flags) {
  int ends[2];
  check(pipe2(ends, O_CLOEXEC | flags), "pipe2");
  return {Fd(ends[0]), Fd(ends[1])};
}

Fd open_device(const char* path) { return Fd(check(open(path, O_RDWR | O_CLOEXEC), path)); }

// open takes the lowest free number, so going upwards fills each gap with its own number: with 0
// open and 1 closed, it returns 1. There is no O_CLOEXEC here, so these stay open across exec.
void ensure_standard_fds_open() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) check(open("/dev/null", O_RDWR), "/dev/null");
}

namespace {

// More than the program writes to a file in any case (a name of 100 KiB, twice), set aside.
constexpr off_t kRoomForProgram = off_t{1} << 20U;

// A file of the temporary folder, as a shell's redirection makes one, holding the earlier bytes,
// with room set aside beyond them for all the program may write: on a disk near full the
// program's writes then fail no more than on an empty one. Where no file can be made there (a
// read-only root and no TMPDIR), or the folder has no room left for one, a regular file in memory
// holds the same bytes.
Fd file_for_case() {
  if (folder_writable()) {
    std::string name = temporary_folder() + "/prog-out-XXXXXX";
    const int made = mkostemp(name.data(), O_CLOEXEC);
    // A full disk or quota leads to the file in memory; other errors throw.
    if (made < 0 && errno != ENOSPC && errno != EDQUOT) check(made, "mkostemp");
    if (made >= 0) {
      Fd file(made);
      // Without a name, the file vanishes once its last descriptor closes.
      unlink(name.c_str());
      // KEEP_SIZE reserves blocks but leaves the length at 0, so the file still ends where its
      // bytes end. A filesystem that cannot reserve (EOPNOTSUPP) is used all the same.
      const bool room = fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, kRoomForProgram) == 0 || errno == EOPNOTSUPP;
      if (room && write(file.get(), kEarlierFileBytes.data(), kEarlierFileBytes.size()) ==
                      static_cast<ssize_t>(kEarlierFileBytes.size()))
        return file;
    }
  }
  Fd file(check(memfd_create("prog-out", MFD_CLOEXEC), "memfd_create"));
  if (write(file.get(), kEarlierFileBytes.data(), kEarlierFileBytes.size()) !=
      static_cast<ssize_t>(kEarlierFileBytes.size()))
    throw std::runtime_error("cannot write the file's earlier bytes");
  return file;
}

}  // namespace

// A member the sink does not need keeps the Fd default of -1; for Closed that is all three.
Output make_output(Sink sink, const Launch& launch) {
  Output output;
  switch (sink) {
    case Sink::Terminal:
    case Sink::DevTty: std::tie(output.readable, output.child) = make_terminal(launch.job != Job::Foreground); break;
    case Sink::Pipe: std::tie(output.readable, output.child) = make_pipe(); break;
    // The read end dies with the temporary pair, so writing meets EPIPE.
    case Sink::GoneReader: output.child = make_pipe().second; break;
    case Sink::FullPipe: {
      // Non-blocking, so that filling ends with EAGAIN instead of hanging: in a pipe of 65536
      // bytes the first write fits and the second returns -1. The read end is held, since closing
      // it would turn a full pipe into a broken one.
      std::tie(output.held, output.child) = make_pipe(O_NONBLOCK);
      const std::string block(65536, 'x');
      while (write(output.child.get(), block.data(), block.size()) > 0) {
      }
      break;
    }
    case Sink::File: output.child = file_for_case(); break;
    case Sink::Null: output.child = open_device("/dev/null"); break;
    case Sink::Full: output.child = open_device("/dev/full"); break;
    case Sink::Closed: break;
    case Sink::GonePeerStream: {
      int ends[2];
      check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "socketpair");
      close(ends[1]);
      output.child.reset(ends[0]);
      break;
    }
    case Sink::LoneDatagram: output.child.reset(check(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket")); break;
  }
  return output;
}

std::string temporary_folder() {
  const char* chosen = getenv("TMPDIR");
  struct stat folder = {};
  // A relative path such as "tmp" is passed over for /tmp.
  if (chosen != nullptr && *chosen == '/' && stat(chosen, &folder) == 0 && S_ISDIR(folder.st_mode)) return chosen;
  return "/tmp";
}

bool folder_writable() {
  static const bool writable = [] {
    std::string name = temporary_folder() + "/prog-conformance-probe-XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    unlink(name.c_str());
    close(fd);
    return true;
  }();
  return writable;
}

void read_file(int fd, std::string& into) {
  // Needs a seekable descriptor: a pipe throws here. The bytes are appended to what `into` already
  // holds.
  check(lseek(fd, 0, SEEK_SET), "lseek");
  char chunk[65536];
  for (ssize_t got = 0; (got = read(fd, chunk, sizeof chunk)) > 0;) into.append(chunk, static_cast<std::size_t>(got));
}

bool is_terminal(Sink sink) { return sink == Sink::Terminal || sink == Sink::DevTty; }

std::optional<termios> terminal_modes(Sink sink, int case_end) {
  if (!is_terminal(sink)) return std::nullopt;
  termios modes{};
  check(tcgetattr(case_end, &modes), "tcgetattr");
  return modes;
}

// Reports one fault at most, flags before modes. A negative `made_flags` skips the flags, and a
// failed tcgetattr counts as no change.
std::string changed_case_output(Sink sink, int case_end, int made_flags, const std::optional<termios>& made_modes) {
  std::string fault;
  if (made_flags >= 0 && sink != Sink::DevTty) fault = status_flags_fault(made_flags, fcntl(case_end, F_GETFL));
  termios found{};
  if (fault.empty() && made_modes && tcgetattr(case_end, &found) == 0) fault = terminal_modes_fault(*made_modes, found);
  return fault;
}

}  // namespace launch_parts
