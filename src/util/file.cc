#include "util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace kovra::util
