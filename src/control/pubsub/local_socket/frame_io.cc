#include "control/pubsub/local_socket/frame_io.h"

#include <algorithm>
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

// Reads of the socket ask for at least this much room, so that many small frames come in one.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// A buffer grown past this for a large frame is given back once it is drained.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;

std::uint32_t length_of(std::string_view prefix) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i]));
  };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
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

  const std::uint32_t length =
      length_of(std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
  if (length > kMaxFrameBytes) throw Error("frame too large: {}", length);

  // The body grows with the bytes that arrive, doubling from one chunk, so that a length
  // announced without its bytes costs no more memory than what came.
  std::string body;
  std::size_t read = 0;
  while (read < length) {
    const std::size_t size = std::min<std::size_t>(length, std::max(2 * read, kReadChunkBytes));
    try {
      body.resize(size);
    } catch (const std::bad_alloc& e) {
      throw Error("failed to reserve frame buffer: {}", e.what());
    }
    read += co_await asio::async_read(socket, asio::buffer(body.data() + read, size - read),
                                      asio::redirect_error(asio::use_awaitable, error));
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

bool BufferedFrameReader::has_frame() const noexcept {
  const std::string_view bytes = pending();
  if (bytes.size() < 4) return false;
  const std::uint32_t length = length_of(bytes);
  return length > kMaxFrameBytes || bytes.size() - 4 >= length;
}

asio::awaitable<bool> BufferedFrameReader::fill(std::size_t wanted) {
  while (end_ - start_ < wanted) {
    if (start_ == end_) {
      start_ = end_ = 0;
      if (buffer_.size() > kKeptBufferBytes && wanted <= kKeptBufferBytes) {
        std::string().swap(buffer_);
      }
    }
    // Room for what is wanted, but not past twice what has arrived: like read_frame, a frame's
    // buffer grows with its bytes, not with the length it announces.
    const std::size_t room = std::max(std::min(wanted, 2 * (end_ - start_)), kReadChunkBytes);
    if (buffer_.size() - start_ < room) {
      // Move what is pending to the front, then make room behind it.
      buffer_.erase(0, start_);
      end_ -= start_;
      start_ = 0;
      if (buffer_.size() < room) {
        try {
          buffer_.resize(room);
        } catch (const std::bad_alloc& e) {
          throw Error("failed to reserve frame buffer: {}", e.what());
        }
      }
    }
    boost::system::error_code error;
    const std::size_t read =
        co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                         asio::redirect_error(asio::use_awaitable, error));
    end_ += read;
    if (error == asio::error::eof) co_return end_ - start_ >= wanted;
    if (error) throw_io_error(error);
  }
  co_return true;
}

template <typename Frame>
asio::awaitable<std::optional<Frame>> BufferedFrameReader::next() {
  if (!co_await fill(4)) co_return std::nullopt;  // with 0 to 3 bytes of the prefix
  const std::uint32_t length = length_of(pending());
  if (length > kMaxFrameBytes) throw Error("frame too large: {}", length);
  if (!co_await fill(std::size_t{4} + length)) {
    throw Error("unexpected frame length: expected {} bytes, read {}", length, end_ - start_ - 4);
  }
  const std::string_view body = pending().substr(4, length);
  start_ += std::size_t{4} + length;
  co_return decode_frame<Frame>(body);
}

template asio::awaitable<std::optional<ClientFrame>> BufferedFrameReader::next<ClientFrame>();
template asio::awaitable<std::optional<ServerFrame>> BufferedFrameReader::next<ServerFrame>();

}  // namespace kovra::control::pubsub::local_socket
