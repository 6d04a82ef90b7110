#pragma once

// Raw clients of the gRPC port for tests (test executables only).
//
// H2Client: a raw HTTP/2 client: nghttp2's client session over a plain
// TCP socket to 127.0.0.1, driven by the test's own thread. The test writes requests field by
// field, sends DATA, trailers and resets when it wants, and reads back what the server sent on
// each stream.
//
//   testing::H2Client client(port);
//   const std::int32_t id = client.start_request(H2Client::post("/pkg.Service/Method"), false);
//   client.send_data(id, frame, /*end_stream=*/true);
//   ASSERT_TRUE(client.wait_closed(id));
//   EXPECT_EQ(client.stream(id).trailers, (H2Client::Fields{{"grpc-status", "0"}}));
//
// Nothing runs in the background: the client reads and writes only inside its own calls. The
// waits (wait_until and the ones built on it) pump the connection until their condition holds,
// and give up with a test failure after the time-out or once the server has closed the
// connection; they never hang.
//
// RawTcpClient: plain bytes over TCP, for peers that do not speak HTTP/2 (HTTP/1.1, garbage).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::testing {

class H2Client {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Options {
    // Sent as SETTINGS_INITIAL_WINDOW_SIZE in the client's first SETTINGS frame; unset, that
    // frame is empty and the window keeps its default (65535).
    std::optional<std::uint32_t> initial_window_size;
    // When set, received DATA is acknowledged (WINDOW_UPDATE) only through consume() or after
    // set_auto_consume(true), so a test can hold the server back.
    bool manual_window = false;
    // When cleared, PINGs are not answered (to hold a server in the first phase of its
    // shutdown, say).
    bool answer_pings = true;
    // The bound of every wait.
    std::chrono::milliseconds timeout{10000};
  };

  // What the server sent on one stream.
  struct Stream {
    Fields headers;                     // the response head in order, ":status" first
    bool headers_ended_stream = false;  // the head came with END_STREAM (trailers-only answer)
    std::string data;                   // the DATA payloads, concatenated
    std::size_t data_frames = 0;
    Fields trailers;                          // a trailing HEADERS block, in order
    bool ended = false;                       // END_STREAM arrived
    std::optional<std::uint32_t> reset_code;  // the error code of a RST_STREAM from the server
    bool closed = false;
    std::uint32_t close_code = 0;  // the error code the stream closed with (0: NO_ERROR)

    // The first value of the response header `name`, or "" when there is none.
    std::string header(std::string_view name) const;
    std::string trailer(std::string_view name) const;
  };

  struct Goaway {
    std::int32_t last_stream_id = 0;
    std::uint32_t error_code = 0;
  };

  // Connects to 127.0.0.1:`port` and sends the client preface and SETTINGS. Throws
  // std::runtime_error when it cannot connect.
  explicit H2Client(std::uint16_t port);
  H2Client(std::uint16_t port, Options options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Request fields for a POST to `path`: ":method", ":scheme", ":path", ":authority"
  // (127.0.0.1), then `extra`.
  static Fields post(std::string_view path, Fields extra = {});

  // Sends a HEADERS frame with exactly `fields`, in this order (pseudo-headers included), with
  // END_STREAM when `end_stream`. Returns the new stream's id.
  std::int32_t start_request(const Fields& fields, bool end_stream = true);
  // Queues `bytes` (any bytes, possibly none) as one DATA frame, split only where the frame size
  // or the flow-control window demands, with END_STREAM on its last frame when `end_stream`;
  // sends what the windows allow now. The rest goes out in later waits.
  void send_data(std::int32_t stream_id, std::string bytes, bool end_stream = false);
  // Ends the request, after its queued data, with a trailing HEADERS block of `fields`.
  void send_trailers(std::int32_t stream_id, const Fields& fields);
  // Sends RST_STREAM (8 is CANCEL).
  void reset(std::int32_t stream_id, std::uint32_t error_code = 8);
  // Sends SETTINGS with SETTINGS_INITIAL_WINDOW_SIZE.
  void set_initial_window_size(std::uint32_t size);
  // With manual_window: acknowledges `bytes` of the stream's received data (and as much of the
  // connection's window).
  void consume(std::int32_t stream_id, std::size_t bytes);
  // With manual_window: acknowledges everything received so far, and from now on (or no longer)
  // everything as it arrives.
  void set_auto_consume(bool on);
  // Writes `bytes` to the socket as they are, after what the session has queued (for frames the
  // session would refuse to build).
  void send_raw(std::string_view bytes);
  // Closes the TCP connection at once.
  void close();

  // The stream started with `stream_id`. Throws std::out_of_range for one never started.
  const Stream& stream(std::int32_t stream_id) const;
  // Request data queued on the stream and not yet sent (held back by the windows).
  std::size_t unsent_bytes(std::int32_t stream_id) const;
  // How much DATA the server lets the client send on the stream now.
  std::int32_t remote_window(std::int32_t stream_id) const;
  // Every GOAWAY received, in order.
  const std::vector<Goaway>& goaways() const noexcept;
  // Whether the server closed (or reset) the TCP connection.
  bool peer_closed() const noexcept;

  // Pumps the connection until `done()` holds. Returns false, after adding a test failure that
  // names `what`, when it does not hold within the time-out or when the server closed the
  // connection before it held.
  [[nodiscard]] bool wait_until(const std::function<bool()>& done,
                                std::string_view what = "the condition");
  [[nodiscard]] bool wait_closed(std::int32_t stream_id);
  // Waits until the server has sent something, without reading it: the session has not seen
  // it yet (to act before the client learns of a GOAWAY, say).
  [[nodiscard]] bool wait_unread_bytes();
  [[nodiscard]] bool wait_peer_closed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP connection to 127.0.0.1 that sends and receives bytes as they are.
class RawTcpClient {
 public:
  // Throws std::runtime_error when it cannot connect.
  explicit RawTcpClient(std::uint16_t port);
  ~RawTcpClient();
  RawTcpClient(const RawTcpClient&) = delete;
  RawTcpClient& operator=(const RawTcpClient&) = delete;

  // Writes `bytes`; false when the peer is gone.
  bool send(std::string_view bytes);
  // Everything received until the peer closes (or resets) the connection. nullopt, after a test
  // failure, when it is still open after `limit`.
  std::optional<std::string> read_until_closed(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until `text` has arrived; everything received so far, or nullopt (after a test
  // failure) when the peer closed first or `limit` ran out.
  std::optional<std::string> read_until(std::string_view text,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until `done(everything received)` holds; nullopt, after a test failure naming `what`,
  // when the peer closed first or `limit` ran out.
  std::optional<std::string> read_until(const std::function<bool(std::string_view)>& done,
                                        std::string_view what,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the peer has closed (or reset) the connection, as far as reads have seen.
  bool peer_closed() const noexcept { return peer_closed_; }
  void close();

 private:
  // One read of what arrives before `deadline` into `received_`; false once the peer closed.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool peer_closed_ = false;
  std::string received_;
};

// A listening TCP socket on 127.0.0.1 and a port the kernel chose.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listened on a moment ago, outside the range of the local ports
// the kernel gives outgoing connections.
std::uint16_t free_port();

// Whether a TCP connection to 127.0.0.1:`port` succeeds within `limit`, trying again while it
// is refused.
bool connects_within(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace kovra::testing
