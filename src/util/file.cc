#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kovra::util {

FileContent read_whole_file(const std::string& path) {
  FileContent content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    content.error = errno;
    return content;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      content.error = errno;
      content.text.clear();
      break;
    }
    content.text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

std::error_code create_private_directories(const std::filesystem::path& path) {
  const auto os_error = [] { return std::error_code(errno, std::generic_category()); };
  // Up to the nearest folder that exists, then down again, creating each one.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return os_error();
    missing.push_back(at);
    if (at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    // Made meanwhile by someone else (or named twice, as "data/" after "data"): left as it is.
    struct stat status {};
    if (errno == EEXIST && ::stat(it->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    return os_error();
  }
  return {};
}

int restrict_file_to_owner(const std::string& path, bool create) {
  // O_NONBLOCK: a FIFO put at the path does not hold the open up.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return errno;
  int error = 0;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
             (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
             ::fchmod(fd, status.st_mode & ~(S_IRWXG | S_IRWXO) & 07777) != 0) {
    error = errno;
  }
  ::close(fd);
  return error;
}

}  // namespace kovra::util
