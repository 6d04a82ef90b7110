#include "control/pubsub/local_socket/frame_io.h"

#include <array>
#include <cstdint>
#include <new>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "util/error.h"

namespace kovra::control::pubsub::local_socket {

namespace asio = boost::asio;

namespace {

[[noreturn]] void throw_io_error(const boost::system::error_code& error) {
  // Cancellation keeps its own type, so callers can tell it from a failure of the peer.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  throw Error(error.message());
}

}  // namespace

template <typename Frame>
asio::awaitable<std::optional<Frame>> read_frame(Socket& socket) {
  std::array<unsigned char, 4> prefix{};
  boost::system::error_code error;
  co_await asio::async_read(socket, asio::buffer(prefix),
                            asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) co_return std::nullopt;  // with 0 to 3 bytes of the prefix
  if (error) throw_io_error(error);

  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > kMaxFrameBytes) throw Error("frame too large: {}", length);

  std::string body;
  if (length != 0) {
    try {
      body.resize(length);
    } catch (const std::bad_alloc& e) {
      throw Error("failed to reserve frame buffer: {}", e.what());
    }
    const std::size_t read = co_await asio::async_read(
        socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      throw Error("unexpected frame length: expected {} bytes, read {}", length, read);
    }
    if (error) throw_io_error(error);
  }
  co_return decode_frame<Frame>(body);
}

template asio::awaitable<std::optional<ClientFrame>> read_frame<ClientFrame>(Socket&);
template asio::awaitable<std::optional<ServerFrame>> read_frame<ServerFrame>(Socket&);

asio::awaitable<void> write_framed(Socket& socket, std::string_view frames) {
  boost::system::error_code error;
  co_await asio::async_write(socket, asio::buffer(frames.data(), frames.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) throw_io_error(error);
}

namespace {

asio::awaitable<void> write_owned(Socket& socket, std::string bytes) {
  co_await write_framed(socket, bytes);
}

}  // namespace

// Not coroutines: the frame is encoded (and refused for its size) before the call returns, so
// the caller's frame need not outlive it.
asio::awaitable<void> write_frame(Socket& socket, const ClientFrame& frame) {
  std::string bytes;
  append_frame(bytes, frame);
  return write_owned(socket, std::move(bytes));
}

asio::awaitable<void> write_frame(Socket& socket, const ServerFrame& frame) {
  std::string bytes;
  append_frame(bytes, frame);
  return write_owned(socket, std::move(bytes));
}

}  // namespace kovra::control::pubsub::local_socket
