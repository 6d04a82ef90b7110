/*
 * Connects to, and sets up the listening side of, a Unix domain socket that only one user's
 * processes should share. The client path turns the file path into an endpoint, connects, and then
 * compares the uid the kernel reports for the peer with its own before handing the socket out. On
 * the listening side, folder preparation, stale file removal and binding are separate steps that
 * share no state but the file system. Binding fails while an entry still exists at the path, so
 * clearing has to come before it.
 */
#include "control/pubsub/local_socket/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/error.h"
#include "util/file.h"
#include "util/runtime.h"

namespace kovra::control::pubsub::local_socket {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

// The kernel records these credentials when the connection is set up, so the peer neither sends
// them nor changes them by switching user later.
uid_t peer_uid(Socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw Error("cannot read local socket peer credentials: {}", std::strerror(errno));
  }
  return credentials.uid;
}

// The match is exact: for a process of uid 1000, a peer running as root (uid 0) is refused too.
void check_peer_uid(Socket& socket) {
  const uid_t peer = peer_uid(socket);
  const uid_t self = ::geteuid();
  if (peer != self) throw Error("local socket peer runs as uid {}, not {}", peer, self);
}

namespace {

Error connect_error(const std::filesystem::path& path, std::string cause) {
  return std::move(Error(std::move(cause))
                       .with_context(fmt::format("failed to connect to local socket broker at {}",
                                                 path.string())));
}

}  // namespace

asio::awaitable<Socket> connect_stream(const asio::any_io_executor& executor,
                                       const std::filesystem::path& path) {
  // Building the endpoint throws when the path does not fit a socket address; the optional keeps
  // that inside its own try block while the value outlives it.
  std::optional<stream_protocol::endpoint> endpoint;
  try {
    endpoint.emplace(path.string());
  } catch (const boost::system::system_error& e) {
    throw connect_error(path, e.code().message());
  }
  Socket socket(executor);
  boost::system::error_code error;
  co_await socket.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, error));
  // Cancellation passes through as a system_error, so callers can tell it from a broker that
  // cannot be reached.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) throw connect_error(path, error.message());
  try {
    check_peer_uid(socket);
  } catch (const Error& e) {
    throw connect_error(path, e.message());
  }
  co_return socket;
}

Acceptor bind_listener(const asio::any_io_executor& executor, const std::filesystem::path& path) {
  try {
    const stream_protocol::endpoint endpoint(path.string());
    Acceptor acceptor(executor);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    // The file exists from bind on, but nobody can connect before listen: tighten it first.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
      // Saved first, because close and unlink may overwrite errno.
      const std::string cause = std::strerror(errno);
      acceptor.close();
      ::unlink(path.c_str());
      throw Error("cannot restrict the socket's mode: {}", cause);
    }
    acceptor.listen();
    return acceptor;
  } catch (const boost::system::system_error& e) {
    throw Error(e.code().message());
  }
}

void prepare_socket_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (const std::error_code error = util::create_private_directories(folder)) {
    throw Error(
        std::filesystem::filesystem_error("cannot create directories", folder, error).what());
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    throw Error("cannot read the folder {} of local socket broker at {}: {}", folder.string(),
                path.string(), std::strerror(errno));
  }
  // With effective uid 1000, a folder of uid 1000 or 0 passes and one of uid 1001 is refused. stat
  // follows links, so a linked folder is judged by its target's owner.
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    throw Error("refusing local socket broker at {}: its folder {} belongs to uid {}",
                path.string(), folder.string(), status.st_uid);
  }
}

asio::awaitable<void> remove_stale_socket(util::Runtime& runtime,
                                          const std::filesystem::path& path) {
  auto work = [path] {
    struct stat target {};
    // A dangling link also ends here and stays in place.
    if (::stat(path.c_str(), &target) != 0) return;  // nothing there, or nothing we can see
    if (!S_ISSOCK(target.st_mode)) {
      throw Error("refusing to remove non-socket path at {}", path.string());
    }
    const uid_t self = ::geteuid();
    struct stat entry {};
    // lstat describes the entry itself, so a link's owner is checked as well as its target's.
    const bool have_entry = ::lstat(path.c_str(), &entry) == 0;
    if (target.st_uid != self || (have_entry && entry.st_uid != self)) {
      // If self and the target are uid 1000 but the link is 1001, this names 1001; if both are
      // foreign, the target's owner is named.
      const uid_t owner = target.st_uid != self ? target.st_uid : entry.st_uid;
      throw Error("refusing to remove local socket at {} owned by uid {}", path.string(), owner);
    }
    // ENOENT means the entry vanished after the checks, which is the wanted result.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw std::move(Error(std::strerror(errno))
                          .with_context(fmt::format(
                              "failed to remove stale local socket broker at {}", path.string())));
    }
  };
  co_await runtime.run_blocking(work);
}

}  // namespace kovra::control::pubsub::local_socket
