// The first process of the small machines that scripts/check-kernels and scripts/check-hosts
// boot: it mounts what the checker's cases need, runs the installed checker on the console,
// tells its exit status, and powers off. Every line of its own starts with "check-kernels:", for
// the scripts to find in the console log.
//
// On an x86-64 machine it first shows how the program starts from an empty argument vector on
// this kernel, and runs the checker once, plainly. A machine whose archive holds kRuns (one of a
// host where the program only runs emulated) loads the binfmt_misc module it carries instead and runs
// the checker once per line of that file: a label, the binfmt_misc entry to register for the run
// ("-" for none), and the checker's arguments, separated by tabs.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kProgram = "/usr/bin/prog";
constexpr const char* kChecker = "/usr/bin/prog-conformance";
constexpr const char* kRuns = "/etc/check-kernels.runs";
// Each run's JUnit report, written in the machine and shown on the console after the run, each
// line marked, so that the scripts read it back between the kernel's own lines.
constexpr const char* kReport = "/tmp/report.xml";
constexpr const char* kReportFlag = "--gtest_output=xml:/tmp/report.xml";
constexpr const char* kBinfmtModule = "/usr/lib/modules/binfmt_misc.ko";  // uncompressed, for finit_module
constexpr const char* kBinfmtRegistry = "/proc/sys/fs/binfmt_misc";

void say(const std::string& line) {
  const std::string whole = "check-kernels: " + line + "\n";
  if (write(STDOUT_FILENO, whole.data(), whole.size()) < 0) {
  }
}

[[noreturn]] void power_off() {
  sync();
  reboot(RB_POWER_OFF);
  _exit(1);  // PID 1 ending panics the kernel, and the machine stops all the same
}

void mount_or_say(const char* source, const char* target, const char* type, const char* options) {
  mkdir(target, 0755);
  if (mount(source, target, type, 0, options) != 0) say(std::string("cannot mount ") + target + ": " + strerror(errno));
}

std::string escaped(const std::string& bytes) {
  std::string shown;
  for (const char each : bytes) {
    const auto byte = static_cast<unsigned char>(each);
    if (each == '\n') {
      shown += "\\n";
    } else if (each == '\0') {
      shown += "\\0";
    } else if (byte < 0x20 || byte >= 0x7f || each == '"' || each == '\\') {
      char hex[5];
      (void)snprintf(hex, sizeof hex, "\\x%02x", byte);
      shown += hex;
    } else {
      shown += each;
    }
  }
  return shown;
}

// The program started as a plain exec with no argument vector at all, on a raw terminal of its
// own: kernels before 5.18 hand it argc 0, later ones an argv of {""}. No tracer rewrites it.
void start_with_empty_vector() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    say(std::string("null name: no terminal: ") + strerror(errno));
    return;
  }
  const std::string slave_name = ptsname(master);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    termios mode{};
    if (slave < 0 || tcgetattr(slave, &mode) != 0) _exit(126);
    cfmakeraw(&mode);
    if (tcsetattr(slave, TCSANOW, &mode) != 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 1) != 1) _exit(126);
    char* const no_arguments[] = {nullptr};
    char* const no_environment[] = {nullptr};
    execve(kProgram, no_arguments, no_environment);
    _exit(127);
  }
  std::string shown;
  char chunk[4096];
  for (ssize_t got = 0; (got = read(master, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR);)
    if (got > 0) shown.append(chunk, static_cast<std::size_t>(got));
  int status = 0;
  waitpid(child, &status, 0);
  say("null name: the program started from an empty argument vector wrote \"" + escaped(shown) + "\" and ended with " +
      (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                         : "signal " + std::to_string(WTERMSIG(status))));
  close(master);
}

// The checker starts at once, as an early service of a booting machine would: the kernel's random
// numbers may not be ready yet, and glibc's start-up then asks the clock for random bits instead
// (clock_gettime, a system call where the clock source has no vDSO path, as under TCG). The
// program's allowlist holds that call; this says whether the path could arise in this boot.
void say_whether_random_numbers_are_ready() {
  unsigned char byte = 0;
  say(getrandom(&byte, 1, GRND_NONBLOCK) == 1 ? "random numbers ready at start"
                                              : "random numbers not ready at start; the checker starts all the same");
}

int run_checker(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{kChecker};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  std::transform(words.begin(), words.end(), std::back_inserter(argv),
                 // execve takes char*, which only a string that is not const gives.
                 // cppcheck-suppress constParameterReference
                 [](std::string& word) { return word.data(); });
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // As a login would set them: box64 0.3.4, for one, dies at start without HOME.
    char* const environment[] = {const_cast<char*>("PATH=/usr/bin"), const_cast<char*>("HOME=/"),
                                 nullptr};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    execve(kChecker, argv.data(), environment);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// binfmt_misc is a module in Debian's kernels of those hosts: loaded from the archive, then mounted.
void start_binfmt_misc() {
  const int module = open(kBinfmtModule, O_RDONLY | O_CLOEXEC);
  if (module < 0 || syscall(SYS_finit_module, module, "", 0) != 0)
    say(std::string("cannot load ") + kBinfmtModule + ": " + strerror(errno));
  if (module >= 0) close(module);
  mount_or_say("binfmt_misc", kBinfmtRegistry, "binfmt_misc", nullptr);
}

// The line of a package's binfmt.d file that registers its entry: ":name:type:...".
std::string registration(const std::string& path) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);)
    if (!line.empty() && line.front() == ':') return line;
  return "";
}

void write_to(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text << std::flush;
  if (!file) say("cannot write \"" + text + "\" to " + path);
}

void show_report(const std::string& label) {
  std::ifstream report(kReport);
  if (!report) {
    say("report " + label + " missing");
    return;
  }
  say("report " + label + " begins");
  for (std::string line; std::getline(report, line);) say("report| " + line);
  say("report " + label + " ends");
  unlink(kReport);
}

// Each run: its entry registered, the checker, the entry removed; timed from the checker's start.
void run_each(std::ifstream& runs) {
  for (std::string line; std::getline(runs, line);) {
    std::istringstream fields(line);
    std::string label;
    std::string entry;
    std::getline(fields, label, '\t');
    std::getline(fields, entry, '\t');
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(fields, argument, '\t');) arguments.push_back(argument);
    const std::string registered = entry == "-" ? "" : registration(entry);
    const std::string entry_name = registered.empty() ? "" : registered.substr(1, registered.find(':', 1) - 1);
    if (!registered.empty()) write_to(std::string(kBinfmtRegistry) + "/register", registered);
    say("run " + label + " starts");
    const auto started = std::chrono::steady_clock::now();
    arguments.emplace_back(kReportFlag);
    const int status = run_checker(arguments);
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    say("run " + label + " ended: checker exit status " + std::to_string(status) + " after " + std::to_string(took) +
        " s");
    show_report(label);
    if (!registered.empty()) write_to(std::string(kBinfmtRegistry) + "/" + entry_name, "-1");
  }
}

}  // namespace

int main() {
  mount_or_say("devtmpfs", "/dev", "devtmpfs", nullptr);
  // The kernel opens the console for the first process only when the archive holds its node.
  if (const int console = open("/dev/console", O_RDWR); console >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(console, fd);
    if (console > 2) close(console);
  }
  mount_or_say("proc", "/proc", "proc", nullptr);
  mount_or_say("sysfs", "/sys", "sysfs", nullptr);
  mount_or_say("devpts", "/dev/pts", "devpts", "mode=0620,ptmxmode=0666");
  mount_or_say("tmpfs", "/tmp", "tmpfs", "mode=1777");
  utsname kernel{};
  uname(&kernel);
  say(std::string("kernel ") + kernel.release);
  if (std::ifstream runs(kRuns); runs) {
    start_binfmt_misc();
    say_whether_random_numbers_are_ready();
    run_each(runs);
  } else {
    say_whether_random_numbers_are_ready();
    start_with_empty_vector();
    const int status = run_checker({kReportFlag});
    show_report("plain");
    say("checker exit status " + std::to_string(status));
  }
  power_off();
}
