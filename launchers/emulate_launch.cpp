// `emulate_launch MODE NAME PROGRAM` stands for an emulator as the kernel sees one, for checking
// how the checker judges the calls an emulator hands on for the program. Like qemu-user it maps
// the program's file and never executes it; then it makes, as its own calls, those the program's
// run hands on to the kernel, in the program's order and with glibc 2.36's rules for standard
// output (the release the program is built with): the status of descriptor 1 (newfstatat with an
// empty path, as qemu-user asks), the terminal query where the device number does not tell a
// terminal, the line-buffered greeting on a terminal (written until done, again after a short
// count, given up at an error, for ever while the kernel answers 0), the message's one write of
// 17 bytes whatever it answers, and the end with status 1 (exit_group, as qemu-user ends).
// It runs only the cases whose calls an emulator hands on; the program's bytes are its own:
//   faithful             hands on each call as the program makes it
// The others hand them on wrongly, in one way each, as an emulator could:
//   splits-message       the message as two writes
//   joins-greeting       a line-buffered greeting held back and written with the message, in one write
//   retries-short-write  a write the kernel took only part of is finished before the program hears of it
//   hides-errors         a call the kernel failed is answered to the program as done
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kUsage = 2;
constexpr std::string_view kMessage("Called success!\n\0", 17);
constexpr unsigned kFirstPtyMajor = 136;  // glibc's DEV_TTY_P: Unix98 pseudo-terminal slaves
constexpr unsigned kLastPtyMajor = 143;

enum class Mode { Faithful, SplitsMessage, JoinsGreeting, RetriesShortWrite, HidesErrors };

Mode mode_named(const std::string& name) {
  if (name == "faithful") return Mode::Faithful;
  if (name == "splits-message") return Mode::SplitsMessage;
  if (name == "joins-greeting") return Mode::JoinsGreeting;
  if (name == "retries-short-write") return Mode::RetriesShortWrite;
  if (name == "hides-errors") return Mode::HidesErrors;
  (void)std::fprintf(stderr, "emulate_launch: unknown mode %s\n", name.c_str());
  std::exit(kUsage);
}

class Emulator {
 public:
  explicit Emulator(Mode mode) : mode_(mode) {}

  // One of the program's writes on descriptor 1, handed on: what the program is told.
  long write_for_program(const char* bytes, std::size_t count) const {
    long written = write(STDOUT_FILENO, bytes, count);
    if (mode_ == Mode::RetriesShortWrite)
      while (written > 0 && static_cast<std::size_t>(written) < count) {
        const long more = write(STDOUT_FILENO, bytes + written, count - static_cast<std::size_t>(written));
        if (more <= 0) break;
        written += more;
      }
    if (written < 0 && mode_ == Mode::HidesErrors) return static_cast<long>(count);
    return written;
  }

  // The program's stdout: line-buffered when descriptor 1 is a terminal, else fully buffered.
  bool output_is_terminal() const {
    struct stat status = {};
    if (syscall(SYS_newfstatat, STDOUT_FILENO, "", &status, AT_EMPTY_PATH) != 0) {
      if (mode_ != Mode::HidesErrors) return false;
      status = {};
    }
    if (!S_ISCHR(status.st_mode)) return false;
    if (major(status.st_rdev) >= kFirstPtyMajor && major(status.st_rdev) <= kLastPtyMajor) return true;
    termios modes{};
    return ioctl_for_program(modes) == 0;
  }

  Mode mode() const { return mode_; }

 private:
  long ioctl_for_program(termios& modes) const {
    const long result = syscall(SYS_ioctl, STDOUT_FILENO, TCGETS, &modes);
    return result != 0 && mode_ == Mode::HidesErrors ? 0 : result;
  }

  Mode mode_;
};

// glibc's flush of a line: written until done; given up at an error; a count of 0 is tried again.
void flush_line(const Emulator& emulator, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const long written = emulator.write_for_program(line.data() + done, line.size() - done);
    if (written < 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: emulate_launch MODE NAME PROGRAM\n");
    return kUsage;
  }
  const Emulator emulator(mode_named(argv[1]));
  const std::string greeting = std::string("Hello! from ") + argv[2] + "\n";
  // Loaded as an emulator loads it: the file mapped (and kept so to the end), never executed.
  const void* image = MAP_FAILED;
  if (const int program = open(argv[3], O_RDONLY | O_CLOEXEC); program >= 0) {
    struct stat file = {};
    if (fstat(program, &file) == 0)
      image = mmap(nullptr, static_cast<std::size_t>(file.st_size), PROT_READ, MAP_PRIVATE, program, 0);
    close(program);  // the mapping stays
  }
  if (image == MAP_FAILED) {
    (void)std::fprintf(stderr, "emulate_launch: cannot load %s\n", argv[3]);
    return kUsage;
  }
  const bool line_buffered = emulator.output_is_terminal();
  if (line_buffered && emulator.mode() == Mode::JoinsGreeting) {
    (void)emulator.write_for_program((greeting + std::string(kMessage)).data(), greeting.size() + kMessage.size());
    syscall(SYS_exit_group, 1);
  }
  if (line_buffered) flush_line(emulator, greeting);
  if (emulator.mode() == Mode::SplitsMessage) {
    constexpr std::size_t kFirstPart = 9;
    (void)emulator.write_for_program(kMessage.data(), kFirstPart);
    (void)emulator.write_for_program(kMessage.data() + kFirstPart, kMessage.size() - kFirstPart);
  } else {
    (void)emulator.write_for_program(kMessage.data(), kMessage.size());
  }
  syscall(SYS_exit_group, 1);
  return 1;
}
