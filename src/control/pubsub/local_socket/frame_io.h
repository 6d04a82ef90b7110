#pragma once

// Reading and writing the local broker's frames (frames.h) on a Unix stream socket. Each call
// handles exactly one frame on a socket that its caller owns and uses for nothing else at the
// same time (one reader and one writer may run at once). Nothing here logs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "control/pubsub/local_socket/frames.h"

namespace kovra::control::pubsub::local_socket {

using Socket = boost::asio::local::stream_protocol::socket;

// Reads one frame of the family `Frame` (ClientFrame or ServerFrame), never a byte of the next.
// nullopt when the peer ended the stream before a complete length prefix (the normal end of a
// connection). Throws kovra::Error for a read failure (the system's description), "frame too
// large: {length}" (the body is left unread), "failed to reserve frame buffer: {}", "unexpected
// frame length: expected {} bytes, read {}" and a body that does not decode (the JSON reader's
// description). A cancelled read throws boost::system::system_error (operation_aborted); the
// stream is then out of step and must be closed.
template <typename Frame>
boost::asio::awaitable<std::optional<Frame>> read_frame(Socket& socket);

extern template boost::asio::awaitable<std::optional<ClientFrame>> read_frame<ClientFrame>(Socket&);
extern template boost::asio::awaitable<std::optional<ServerFrame>> read_frame<ServerFrame>(Socket&);

// Writes one frame completely. "frame too large: {body length}" before anything is written, so
// the socket stays usable; a write failure throws kovra::Error with the system's description,
// after part of the frame may have gone out. Cancellation as for read_frame.
boost::asio::awaitable<void> write_frame(Socket& socket, const ClientFrame& frame);
boost::asio::awaitable<void> write_frame(Socket& socket, const ServerFrame& frame);

// Writes bytes already framed by append_frame (any number of frames back to back) completely.
boost::asio::awaitable<void> write_framed(Socket& socket, std::string_view frames);

// Reads the frames of one socket through a buffer of its own, so that frames that arrive
// together (pipelined requests, batched answers) cost one read of the socket rather than two
// each. Unlike read_frame it may take bytes of later frames off the socket: one reader serves a
// socket for as long as frames are read from it. Not synchronised; one caller at a time.
class BufferedFrameReader {
 public:
  // `socket` must outlive the reader.
  explicit BufferedFrameReader(Socket& socket) : socket_(socket) {}

  // The next frame of the family `Frame`: taken from the buffer when it holds a whole one, else
  // after reading the socket. Ends, fails and is cancelled as read_frame does, with the same
  // texts.
  template <typename Frame>
  boost::asio::awaitable<std::optional<Frame>> next();

  // Whether a whole frame (or one whose length is refused) is buffered, so that next() will not
  // wait for the socket.
  bool has_frame() const noexcept;

 private:
  // The buffered bytes not yet taken.
  std::string_view pending() const noexcept {
    return std::string_view(buffer_).substr(start_, end_ - start_);
  }
  // Reads more bytes so that at least `wanted` are pending; false at the end of the stream.
  boost::asio::awaitable<bool> fill(std::size_t wanted);

  Socket& socket_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet taken
  std::size_t end_ = 0;    // end of what was read
};

extern template boost::asio::awaitable<std::optional<ClientFrame>>
BufferedFrameReader::next<ClientFrame>();
extern template boost::asio::awaitable<std::optional<ServerFrame>>
BufferedFrameReader::next<ServerFrame>();

}  // namespace kovra::control::pubsub::local_socket
