#pragma once

// Socket-level steps of the local broker: connecting to its path, checking who is on the other
// end, the folder of the socket, binding the listener, and clearing a stale socket file. The
// broker trusts only its own user: the socket file is created with mode 0600, both ends refuse a
// peer whose uid (from SO_PEERCRED) differs from this process's effective uid, a folder of
// another user (root aside) is refused, and a file owned by another uid is never removed.

#include <sys/types.h>

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "control/pubsub/local_socket/frame_io.h"

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control::pubsub::local_socket {

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// The uid of the process at the other end of `socket`. Throws kovra::Error when the system
// cannot tell.
uid_t peer_uid(Socket& socket);

// Throws kovra::Error "local socket peer runs as uid {}, not {}" unless the peer's uid is this
// process's effective uid.
void check_peer_uid(Socket& socket);

// An open connection to the broker at `path`, made on `executor`, whose peer runs as this
// process's user. Any failure (a path too long for a socket address, nothing listening, no
// such file, permission refused, a peer of another uid) throws kovra::Error with the context
// "failed to connect to local socket broker at {path}". No time limit, no retry.
boost::asio::awaitable<Socket> connect_stream(const boost::asio::any_io_executor& executor,
                                              const std::filesystem::path& path);

// A listening socket bound to `path` with mode 0600 (set before listening, so no other user
// can connect in between). Throws kovra::Error with the system's description on any failure.
Acceptor bind_listener(const boost::asio::any_io_executor& executor,
                       const std::filesystem::path& path);

// Makes sure the folder that holds `path` (the working directory for a bare file name) is one
// that no other user controls: it is created with mode 0700, with its missing ancestors, when
// it does not exist (util::create_private_directories), and one that exists must belong to this
// process's effective user or to root, since whoever owns it can replace the socket in it.
// Throws kovra::Error with the system's description when it cannot be created, and "refusing
// local socket broker at {path}: its folder {folder} belongs to uid {uid}". Blocks.
void prepare_socket_folder(const std::filesystem::path& path);

// Removes a stale socket file at `path`, on the runtime's blocking pool. Nothing at the path
// (or a status that cannot be read): nothing to do. Throws kovra::Error "refusing to remove
// non-socket path at {path}" when the path (following links) is not a socket, "refusing to
// remove local socket at {path} owned by uid {uid}" when the path or a link leading to it
// belongs to another uid, and "failed to remove stale local socket broker at {path}" around the
// cause when the removal fails. A link that leads to a socket is itself removed.
boost::asio::awaitable<void> remove_stale_socket(util::Runtime& runtime,
                                                 const std::filesystem::path& path);

}  // namespace kovra::control::pubsub::local_socket
