#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace whole_file {
namespace {

std::optional<std::string> write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::string(std::strerror(errno));
    if (wrote == 0) return std::string("the file took no more bytes");
    done += static_cast<std::size_t>(wrote);
  }
  return std::nullopt;
}

mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The path a file put at `path` lands at: through its symbolic links, as an open() that creates
// it would go, to a target that need not exist yet.
std::string through_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound on links followed
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) == sizeof target) return path;
    const std::string link(target, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (link.front() == '/' || slash == std::string::npos) {
      path = link;
    } else {
      path.resize(slash + 1);
      path += link;
    }
  }
  return path;
}

// The name a new file is made under beside `path`, for mkostemp.
std::string beside_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return folder + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
}

}  // namespace

std::optional<std::string> cannot_put(const std::string& path_asked) {
  const std::string path = through_links(path_asked);
  struct stat there = {};
  if (stat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
    // A FIFO with no reader yet (ENXIO) takes the report once the run has one.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno != ENXIO) return std::string(std::strerror(errno));
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  std::string beside = beside_of(path);
  const int fd = mkostemp(beside.data(), O_CLOEXEC);
  if (fd < 0) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return "its folder " + folder + " takes no new file (" + std::strerror(errno) + ")";
  }
  close(fd);
  unlink(beside.c_str());
  return std::nullopt;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path and its bytes, as write() takes them
std::optional<std::string> put(const std::string& path_asked, const std::string& bytes) {
  const std::string path = through_links(path_asked);
  struct stat there = {};
  const bool exists = stat(path.c_str(), &there) == 0;
  if (exists && !S_ISREG(there.st_mode)) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    auto problem = write_all(fd, bytes);
    if (close(fd) != 0 && !problem) problem = std::strerror(errno);
    return problem;
  }
  std::string beside = beside_of(path);
  const int fd = mkostemp(beside.data(), O_CLOEXEC);
  if (fd < 0) return std::string("no file could be made beside it: ") + std::strerror(errno);
  auto problem = write_all(fd, bytes);
  if (!problem && fchmod(fd, exists ? there.st_mode & 07777 : new_file_mode()) != 0) problem = std::strerror(errno);
  // A file system may take the bytes and find no room for them only when it writes them out.
  if (!problem && fsync(fd) != 0) problem = std::strerror(errno);
  if (close(fd) != 0 && !problem) problem = std::strerror(errno);
  if (!problem && rename(beside.c_str(), path.c_str()) != 0) problem = std::strerror(errno);
  if (problem) unlink(beside.c_str());
  return problem;
}

}  // namespace whole_file
