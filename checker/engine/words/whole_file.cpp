#include "whole_file.h"

#include <fcntl.h>
#include <stdlib.h>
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

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path and its bytes, as write() takes them
std::optional<std::string> put(const std::string& path, const std::string& bytes) {
  struct stat there = {};
  if (lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
    char* target = realpath(path.c_str(), nullptr);
    if (target == nullptr) return std::string("its link leads nowhere: ") + std::strerror(errno);
    const std::string resolved = target;
    free(target);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own
    return put(resolved, bytes);
  }
  const bool exists = stat(path.c_str(), &there) == 0;
  if (exists && !S_ISREG(there.st_mode)) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    auto problem = write_all(fd, bytes);
    if (close(fd) != 0 && !problem) problem = std::strerror(errno);
    return problem;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string beside = folder + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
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
