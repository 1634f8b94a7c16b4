// What the case hands the program as descriptor 1 and how the checker reads it back, and the
// checker's own descriptors: the pipes and terminals of a launch, and what a launch may change on
// the case's end of them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "case.h"

namespace launch_parts {

using Clock = std::chrono::steady_clock;

template <typename Result>
Result check(Result result, const char* what) {
  if (result == -1) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::pair<Fd, Fd> make_pipe(int flags = 0);
Fd open_device(const char* path);

// A harness started without standard input or output would hand those numbers to the pipes
// of a launch, and the child's dup2 onto 0, 1 and 2 would then clobber them.
void ensure_standard_fds_open();

// What the case hands the program as descriptor 1, and how the suite reads it back.
struct Output {
  Fd child;     // becomes descriptor 1 (and the controlling terminal, for the terminal sinks)
  Fd readable;  // read while the launch runs; not for files, which are read at the end
  Fd held;      // kept open and unread, so that a pipe stays full or a socket unconnected
};

// A case's pseudo-terminal, master then slave, in raw mode, so that it hands on every byte
// unchanged (no "\n" to "\r\n"); TOSTOP set where background writers are to be stopped.
std::pair<Fd, Fd> make_terminal(bool stop_background_writers);

Output make_output(Sink sink, const Launch& launch);

// Where the checker makes its files: $TMPDIR when it names a folder, else /tmp.
std::string temporary_folder();
// Whether a file can be made in that folder (tried once); where not, a case's file is made in memory.
bool folder_writable();

// Reads to the end (end of file, or EIO once every terminal slave is closed) while the launch
// runs, so that a pipe or terminal never fills up; gives up at `give_up_at` once that is set.
class Reader {
 public:
  Reader(int fd, std::string& into) : thread_([this, fd, &into] { read_all(fd, into); }) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { finish(Clock::now()); }
  // Whether the end has been seen by now, the reader not stopped.
  bool ended() const { return reached_end_; }
  // True when the end was seen, false when the reader gave up at `give_up_at`.
  bool finish(Clock::time_point give_up_at) {
    give_up_at_ = give_up_at.time_since_epoch().count();
    if (thread_.joinable()) thread_.join();
    return reached_end_;
  }

 private:
  void read_all(int fd, std::string& into) {
    char chunk[65536];
    for (;;) {
      pollfd readable{fd, POLLIN, 0};
      const int ready = poll(&readable, 1, 20);
      if (ready == 0) {
        if (Clock::now().time_since_epoch().count() >= give_up_at_) return;
        continue;
      }
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got > 0) {
        into.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        reached_end_ = true;
        return;
      }
    }
  }

  std::atomic<Clock::rep> give_up_at_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> reached_end_{false};
  std::thread thread_;
};

void read_file(int fd, std::string& into);  // all of it, from its start

bool is_terminal(Sink sink);
// The modes the case set on its terminal; nothing for the other sinks.
std::optional<termios> terminal_modes(Sink sink, int case_end);
// What the launch changed on the case's own end of the output, read after the launch: the status
// flags and the terminal's modes live on the open file and the terminal the case shares with it,
// so a change shows there whether or not the launch's processes were followed.
std::string changed_case_output(Sink sink, int case_end, int made_flags, const std::optional<termios>& made_modes);

// What the case gave the program as descriptor 1, as a noun phrase: "a pipe", "the null device".
std::string sink_phrase(Sink sink);
// The open file's status flags that a launcher must leave as the case made them.
constexpr int kKeptStatusFlags = O_NONBLOCK | O_APPEND | O_ACCMODE;
// What changed between the flags the case made and those found, as a launcher fault
// ("descriptor 1 was made non-blocking"); empty when nothing that counts did.
std::string status_flags_fault(int made, int found);
// The terminal modes that a launcher must leave as the case set them, and what changed.
std::string terminal_modes_fault(const termios& made, const termios& found);
// A launcher fault about descriptor 1: the program found it closed, though the case gave it one.
std::string closed_output_fault(Sink sink);
// A launcher fault about descriptor 1: an emulator (which runs the program inside itself) held
// `held` there at its end instead of what the case gave it.
std::string emulator_output_fault(Sink sink, const std::string& held, bool read_only);

}  // namespace launch_parts
