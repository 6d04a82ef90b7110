/*
 * Drives a real HTTP/2 connection over loopback one step at a time, with nghttp2 for the protocol
 * and a plain socket for the bytes. Nothing runs in the background: the send methods flush at
 * once, but the server's bytes are read only while a wait runs, when pump() feeds them to the
 * session and its callbacks fill the stream records. Request data waits in a queue per stream,
 * which nghttp2 empties through read_request(). No lock guards this state, so use a client from
 * one thread at a time. A raw TCP client and port helpers serve tests that work below HTTP/2.
 */
#include "testing/h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testing/closed_port.h"

namespace kovra::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The entries point into `fields` without copying, so `fields` must outlive the nghttp2 call that
// takes them. With no flags set nghttp2 makes its own copies in that call; the casts only satisfy
// the C struct, and nothing is written through them.
std::vector<nghttp2_nv> to_nv(const H2Client::Fields& fields) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nv.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                  const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                  name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

// Of repeated fields the first wins. The comparison is exact and HTTP/2 names are lower case on
// the wire, so ask for "content-type", not "Content-Type".
std::string first_value(const H2Client::Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace

std::string H2Client::Stream::header(std::string_view name) const {
  return first_value(headers, name);
}

std::string H2Client::Stream::trailer(std::string_view name) const {
  return first_value(trailers, name);
}

// Owns the socket and the session. The session holds a raw pointer to this object for its
// callbacks, so an Impl must not move in memory; the client therefore keeps it on the heap.
struct H2Client::Impl {
  // Request data of one stream that is still to go out.
  struct Outgoing {
    std::deque<std::string> chunks;
    std::size_t offset = 0;  // into chunks.front()
    // Bytes not yet handed to nghttp2, over all chunks. It stays above 0 while the server's
    // flow-control window holds data back.
    std::size_t unsent = 0;
    bool end = false;  // END_STREAM after the chunks
    std::optional<Fields> trailers;
    // Set when read_request() had nothing to give; nghttp2 then skips the stream until resume().
    bool deferred = false;
    bool finished = false;  // the request has ended
  };

  explicit Impl(Options opts) : options(std::move(opts)) {}

  // Also runs when connect() throws, as this object is complete by then. The initial -1 and
  // nullptr tell which parts exist.
  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
    if (fd >= 0) ::close(fd);
  }

  void connect(std::uint16_t port);
  void flush();
  void write_all(const std::uint8_t* data, std::size_t length);
  // Reads what arrives before `deadline`, or within a short slice of it (a wait may be for
  // something other than the connection), at most once, and hands it to the session.
  void pump(Clock::time_point deadline);
  Outgoing* outgoing_of(std::int32_t stream_id, const char* step);
  void resume(std::int32_t stream_id, Outgoing& out);

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static ssize_t read_request(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                              void* user_data);

  Options options;
  int fd = -1;
  nghttp2_session* session = nullptr;
  // Also set when a send fails or the session rejects the server's bytes; from then on pump()
  // reads nothing more.
  bool closed_by_peer = false;
  bool auto_consume = false;
  std::map<std::int32_t, Stream> streams;
  std::map<std::int32_t, Outgoing> outgoing;
  // Used with manual_window: bytes received per stream and not yet given back to the flow-control
  // window.
  std::map<std::int32_t, std::size_t> unconsumed;
  std::vector<Goaway> goaways;
};

void H2Client::Impl::connect(std::uint16_t port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  // Without this, Nagle's algorithm could hold a small frame back until earlier data is
  // acknowledged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  if (options.manual_window) nghttp2_option_set_no_auto_window_update(option, 1);
  if (!options.answer_pings) nghttp2_option_set_no_auto_ping_ack(option, 1);
  // The session copies callbacks and options, so both are freed right away, and before the check,
  // so that the throw leaks neither.
  const int created = nghttp2_session_client_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::runtime_error("cannot create an HTTP/2 client session");

  // Submitted even when it has no entries, since HTTP/2 requires a SETTINGS frame, which may be
  // empty, at the start of a connection.
  std::vector<nghttp2_settings_entry> settings;
  if (options.initial_window_size) {
    settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options.initial_window_size});
  }
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  flush();
}

// The kernel may take only part of the bytes, so this loops until all are gone. The socket is
// blocking: a server that stops reading can hold the caller here.
void H2Client::Impl::write_all(const std::uint8_t* data, std::size_t length) {
  while (length > 0 && fd >= 0) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the test process.
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      closed_by_peer = true;  // the server is gone; what is left cannot go out
      return;
    }
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
}

// The nghttp2 submit calls only queue frames; this is what sends them. The session hands out one
// stretch of bytes at a time and 0 when nothing can go now, which may also mean that data is
// waiting for window.
void H2Client::Impl::flush() {
  if (fd < 0) return;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(session, &data);
    if (length < 0) {
      ADD_FAILURE() << "HTTP/2 client session failed: " << nghttp2_strerror(length);
      return;
    }
    if (length == 0) return;
    write_all(data, static_cast<std::size_t>(length));
  }
}

void H2Client::Impl::pump(Clock::time_point deadline) {
  // What is queued goes out before the wait, since the server may answer only once it has it.
  flush();
  if (fd < 0 || closed_by_peer) return;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd readable{fd, POLLIN, 0};
  // The wait is 0 to 5 ms: with 300 ms left it is 5, and past the deadline it is 0, which only
  // looks. Giving up here is no failure, as wait_until() calls again.
  if (::poll(&readable, 1, static_cast<int>(std::clamp<long long>(left, 0, 5))) <= 0) return;
  std::uint8_t buffer[64 * 1024];
  const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
  // 0 is an orderly close. A negative result is a lost connection unless the call was merely
  // interrupted or found nothing to read.
  if (length <= 0) {
    if (length < 0 && (errno == EINTR || errno == EAGAIN)) return;
    closed_by_peer = true;
    return;
  }
  const ssize_t used = nghttp2_session_mem_recv(session, buffer, static_cast<std::size_t>(length));
  if (used < 0) {
    ADD_FAILURE() << "HTTP/2 client could not take the server's bytes: " << nghttp2_strerror(used);
    closed_by_peer = true;
    return;
  }
  // Taking bytes can queue answers, such as acknowledgements and window updates; the server should
  // not have to wait for the next step of the test to get them.
  flush();
}

// Gives the queue only while the request is open. Once `end` or `trailers` is set nothing may
// follow, even if data is still unsent. A request started with end_stream has no entry and fails
// the same way.
H2Client::Impl::Outgoing* H2Client::Impl::outgoing_of(std::int32_t stream_id, const char* step) {
  auto it = outgoing.find(stream_id);
  if (it == outgoing.end() || it->second.finished || it->second.end || it->second.trailers) {
    ADD_FAILURE() << step << " on stream " << stream_id << ", whose request has already ended";
    return nullptr;
  }
  return &it->second;
}

// Only a deferred stream needs waking; otherwise nghttp2 still asks for data by itself. The flag
// is cleared before flush(), because read_request() may run in there and set it again.
void H2Client::Impl::resume(std::int32_t stream_id, Outgoing& out) {
  if (out.deferred) {
    out.deferred = false;
    nghttp2_session_resume_data(session, stream_id);
  }
  flush();
}

// Runs once per field of a header block; the bytes are nghttp2's, hence the copies. The block's
// category picks the list. A trailers-only gRPC answer is a single response block, so its
// grpc-status is found with header(), not trailer().
int H2Client::Impl::on_header(nghttp2_session*, const nghttp2_frame* frame,
                              const std::uint8_t* name, std::size_t name_length,
                              const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                              void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& self = *static_cast<Impl*>(user_data);
  auto it = self.streams.find(frame->hd.stream_id);
  // A non-zero return would fail the whole session, so a stream without a record is passed over.
  if (it == self.streams.end()) return 0;
  std::pair<std::string, std::string> entry(
      std::string(reinterpret_cast<const char*>(name), name_length),
      std::string(reinterpret_cast<const char*>(value), value_length));
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    it->second.headers.push_back(std::move(entry));
  } else {
    it->second.trailers.push_back(std::move(entry));
  }
  return 0;
}

int H2Client::Impl::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<Impl*>(user_data);
  // GOAWAY concerns the connection and comes on stream 0, which has no record, so it is taken
  // before the lookup.
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self.goaways.push_back({frame->goaway.last_stream_id, frame->goaway.error_code});
    return 0;
  }
  auto it = self.streams.find(frame->hd.stream_id);
  if (it == self.streams.end()) return 0;
  Stream& stream = it->second;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (end) {
        stream.ended = true;
        if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) stream.headers_ended_stream = true;
      }
      break;
    case NGHTTP2_DATA:
      // Counted here and not in on_data_chunk_recv(), which may run several times for one frame
      // and not at all for an empty one.
      ++stream.data_frames;
      if (end) stream.ended = true;
      break;
    case NGHTTP2_RST_STREAM:
      stream.reset_code = frame->rst_stream.error_code;
      break;
    default:
      break;
  }
  return 0;
}

int H2Client::Impl::on_data_chunk_recv(nghttp2_session* session, std::uint8_t,
                                       std::int32_t stream_id, const std::uint8_t* data,
                                       std::size_t length, void* user_data) {
  auto& self = *static_cast<Impl*>(user_data);
  auto it = self.streams.find(stream_id);
  if (it != self.streams.end()) it->second.data.append(reinterpret_cast<const char*>(data), length);
  // In this mode nghttp2 does not reopen the window by itself. The bytes are either given back at
  // once or noted as owed until consume() or set_auto_consume() settles them.
  if (self.options.manual_window) {
    if (self.auto_consume) {
      nghttp2_session_consume(session, stream_id, length);
    } else {
      self.unconsumed[stream_id] += length;
    }
  }
  return 0;
}

// The record stays in the map, so a test can still read the data and codes of a closed stream.
int H2Client::Impl::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                    std::uint32_t error_code, void* user_data) {
  auto& self = *static_cast<Impl*>(user_data);
  auto it = self.streams.find(stream_id);
  if (it != self.streams.end()) {
    it->second.closed = true;
    it->second.close_code = error_code;
  }
  return 0;
}

// nghttp2 calls this while sending, when the stream has window left, with `length` as the most it
// takes. A 10-byte chunk with `length` 4 goes out as 4, 4 and 2 bytes; only the third call removes
// the chunk. If it was the last one and `end` is set, that same call reports the end, so
// END_STREAM travels on the frame with the final 2 bytes.
ssize_t H2Client::Impl::read_request(nghttp2_session* session, std::int32_t stream_id,
                                     std::uint8_t* buf, std::size_t length,
                                     std::uint32_t* data_flags, nghttp2_data_source*,
                                     void* user_data) {
  auto& self = *static_cast<Impl*>(user_data);
  auto it = self.outgoing.find(stream_id);
  if (it == self.outgoing.end()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Outgoing& out = it->second;
  std::size_t copied = 0;
  const bool had_chunk = !out.chunks.empty();
  if (had_chunk) {
    // One chunk per frame at most, so that the frames follow the test's send_data calls.
    std::string& front = out.chunks.front();
    copied = std::min(length, front.size() - out.offset);
    std::memcpy(buf, front.data() + out.offset, copied);
    out.offset += copied;
    out.unsent -= copied;
    if (out.offset < front.size()) return static_cast<ssize_t>(copied);
    out.chunks.pop_front();
    out.offset = 0;
    // More chunks are waiting, so neither the end nor the trailers may be announced yet.
    if (!out.chunks.empty()) return static_cast<ssize_t>(copied);
  }
  // The trailers frame carries END_STREAM itself. The data is therefore marked as finished without
  // that flag, which would otherwise close the request before the trailers.
  if (out.trailers) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::vector<nghttp2_nv> nv = to_nv(*out.trailers);
    nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
    out.trailers.reset();
    out.finished = true;
  } else if (out.end) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    out.finished = true;
  } else if (!had_chunk) {
    // Reached when the queue was already empty on entry. A call that takes the last chunk returns
    // its bytes, and the call after it comes here.
    out.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // Possibly 0: an empty chunk is an empty DATA frame.
  return static_cast<ssize_t>(copied);
}

H2Client::H2Client(std::uint16_t port, Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->connect(port);
}

H2Client::H2Client(std::uint16_t port) : H2Client(port, Options()) {}

H2Client::~H2Client() = default;

// HTTP/2 wants the pseudo-header fields before the regular ones, so `extra` goes last. Its entries
// are added, not merged: a ":path" in it would be a second one.
H2Client::Fields H2Client::post(std::string_view path, Fields extra) {
  Fields fields = {{":method", "POST"},
                   {":scheme", "http"},
                   {":path", std::string(path)},
                   {":authority", "127.0.0.1"}};
  for (auto& entry : extra) fields.push_back(std::move(entry));
  return fields;
}

// Returns the stream id; a client's ids are odd and rise, as in 1, 3, 5. With end_stream no data
// source is given, so the HEADERS frame itself ends the request.
std::int32_t H2Client::start_request(const Fields& fields, bool end_stream) {
  std::vector<nghttp2_nv> nv = to_nv(fields);
  nghttp2_data_provider body{};
  body.read_callback = &Impl::read_request;
  const std::int32_t id = nghttp2_submit_request(impl_->session, nullptr, nv.data(), nv.size(),
                                                 end_stream ? nullptr : &body, nullptr);
  if (id < 0) throw std::runtime_error(std::string("submit_request: ") + nghttp2_strerror(id));
  impl_->streams[id];
  // The queue must exist before flush(), which can call read_request(); finding no queue, that
  // would end the request at once.
  if (!end_stream) impl_->outgoing[id];
  impl_->flush();
  return id;
}

// Empty `bytes` still make a chunk, and so an empty DATA frame; with end_stream this ends a
// request without sending more data.
void H2Client::send_data(std::int32_t stream_id, std::string bytes, bool end_stream) {
  Impl::Outgoing* out = impl_->outgoing_of(stream_id, "send_data");
  if (out == nullptr) return;
  // Taken before the move below, after which the size of `bytes` can no longer be relied on.
  out->unsent += bytes.size();
  out->chunks.push_back(std::move(bytes));
  out->end = end_stream;
  impl_->resume(stream_id, *out);
}

// Chunks still queued go out first. The fields are copied because read_request() may submit them
// much later, when the server opens its window.
void H2Client::send_trailers(std::int32_t stream_id, const Fields& fields) {
  Impl::Outgoing* out = impl_->outgoing_of(stream_id, "send_trailers");
  if (out == nullptr) return;
  out->trailers = fields;
  impl_->resume(stream_id, *out);
}

// Goes out even while data waits for window, since flow control holds back only DATA frames. The
// record's reset_code shows resets from the server, not this one.
void H2Client::reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream_id, error_code);
  impl_->flush();
}

// Changes open streams as well as new ones, by the difference: going from 65535 to 100 lowers
// their windows by 65435, possibly below zero. The server may send by the old size until it has
// read the frame.
void H2Client::set_initial_window_size(std::uint32_t size) {
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, size};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, &entry, 1);
  impl_->flush();
}

// Gives back no more than is owed: with 10 bytes owed and 16 asked for, 10 are returned and 0
// remain. nghttp2 gathers small amounts, so a call need not send a window update at once.
void H2Client::consume(std::int32_t stream_id, std::size_t bytes) {
  if (!impl_->options.manual_window) {
    ADD_FAILURE() << "consume() needs Options::manual_window";
    return;
  }
  std::size_t& owed = impl_->unconsumed[stream_id];
  const std::size_t taken = std::min(owed, bytes);
  owed -= taken;
  nghttp2_session_consume(impl_->session, stream_id, taken);
  impl_->flush();
}

// Turning it on first settles what is owed; otherwise bytes received earlier would keep the window
// narrow. After turning it off, new bytes are noted as owed again.
void H2Client::set_auto_consume(bool on) {
  impl_->auto_consume = on;
  if (!on) return;
  for (auto& [id, owed] : impl_->unconsumed) {
    if (owed != 0) nghttp2_session_consume(impl_->session, id, owed);
    owed = 0;
  }
  impl_->flush();
}

// Queued frames go first, so that the raw bytes start at a frame boundary. The session does not
// learn of them, and its view of the streams stays as it was.
void H2Client::send_raw(std::string_view bytes) {
  impl_->flush();
  impl_->write_all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The session and records remain readable. Setting -1 stops later sends and reads, and keeps the
// destructor from closing a number that another socket may have by then.
void H2Client::close() {
  if (impl_->fd < 0) return;
  ::close(impl_->fd);
  impl_->fd = -1;
}

// Throws std::out_of_range for an id that start_request() did not return. Records are not removed,
// so the reference stays valid while the client lives and shows later changes.
const H2Client::Stream& H2Client::stream(std::int32_t stream_id) const {
  return impl_->streams.at(stream_id);
}

std::size_t H2Client::unsent_bytes(std::int32_t stream_id) const {
  auto it = impl_->outgoing.find(stream_id);
  return it == impl_->outgoing.end() ? 0 : it->second.unsent;
}

// How much the server still lets this client send on the stream. It reflects only frames already
// read, so run a wait before expecting a change.
std::int32_t H2Client::remote_window(std::int32_t stream_id) const {
  return nghttp2_session_get_stream_remote_window_size(impl_->session, stream_id);
}

const std::vector<H2Client::Goaway>& H2Client::goaways() const noexcept { return impl_->goaways; }

bool H2Client::peer_closed() const noexcept { return impl_->closed_by_peer; }

// The condition is tested before the connection and the deadline, so a result that arrives with
// the last bytes still counts. As pump() waits only briefly, `done` may also watch something
// outside the connection. A failure is recorded but does not stop the test, so check the result.
bool H2Client::wait_until(const std::function<bool()>& done, std::string_view what) {
  const Clock::time_point deadline = Clock::now() + impl_->options.timeout;
  for (;;) {
    if (done()) return true;
    if (impl_->closed_by_peer || impl_->fd < 0) {
      ADD_FAILURE() << "the connection closed while waiting for " << what;
      return false;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return false;
    }
    impl_->pump(deadline);
  }
}

bool H2Client::wait_closed(std::int32_t stream_id) {
  const std::string what = "stream " + std::to_string(stream_id) + " to close";
  return wait_until([&] { return stream(stream_id).closed; }, what);
}

// Polls without reading, so the bytes stay in the kernel and the session's state does not move.
// The end of the connection wakes poll() too and also gives true.
bool H2Client::wait_unread_bytes() {
  impl_->flush();
  const Clock::time_point deadline = Clock::now() + impl_->options.timeout;
  for (;;) {
    if (impl_->fd < 0) {
      ADD_FAILURE() << "wait_unread_bytes on a closed client";
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{impl_->fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::max<long long>(left, 0))) > 0) return true;
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "timed out waiting for the server to send something";
      return false;
    }
  }
}

// Works because wait_until() tests its condition first: the close that fails other waits is the
// success of this one.
bool H2Client::wait_peer_closed() {
  return wait_until([&] { return impl_->closed_by_peer; }, "the server to close the connection");
}

RawTcpClient::RawTcpClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Read before ::close(), which may change errno. The socket is closed here because no
    // destructor runs when a constructor throws.
    const std::string text = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect: " + text);
  }
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawTcpClient::~RawTcpClient() { close(); }

// True means that the kernel took the bytes, not that the server has read them.
bool RawTcpClient::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return fd_ >= 0;
}

// False means that the connection is over or this client is closed. True covers new bytes, a
// timeout and an interrupted call alike, so callers must check the deadline themselves.
bool RawTcpClient::read_some(Clock::time_point deadline) {
  if (fd_ < 0 || peer_closed_) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd readable{fd_, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return true;
  char buffer[16 * 1024];
  const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
  if (length < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (length <= 0) {
    peer_closed_ = true;  // closed or reset
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(length));
  return true;
}

// Gives everything received since the connection was opened, including what earlier reads
// returned.
std::optional<std::string> RawTcpClient::read_until_closed(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (read_some(deadline)) {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the server did not close the connection in time";
      return std::nullopt;
    }
  }
  return received_;
}

std::optional<std::string> RawTcpClient::read_until(std::string_view text,
                                                    std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // The whole text received so far is searched, so a match split over two reads is found, and one
  // that an earlier call returned matches again at once.
  while (received_.find(text) == std::string::npos) {
    if (!read_some(deadline)) {
      ADD_FAILURE() << "the server closed the connection before sending \"" << text << "\"";
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "timed out waiting for \"" << text << "\"";
      return std::nullopt;
    }
  }
  return received_;
}

std::optional<std::string> RawTcpClient::read_until(
    const std::function<bool(std::string_view)>& done, std::string_view what,
    std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done(received_)) {
    if (!read_some(deadline)) {
      // No bytes were added since the last test, so this second look matters for a `done` that
      // also watches something else.
      if (done(received_)) break;
      ADD_FAILURE() << "the server closed the connection before " << what;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return std::nullopt;
    }
  }
  return received_;
}

void RawTcpClient::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

// Listens, but nothing here accepts: the kernel completes the handshake for connections in the
// backlog, so a client can connect and then get no answer.
TcpListener::TcpListener() {
  const LoopbackSocket bound = bind_loopback_socket();
  if (::listen(bound.fd, 4) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(bound.fd);
    throw std::runtime_error("loopback listener: " + reason);
  }
  fd_ = bound.fd;
  port_ = bound.port;
}

TcpListener::~TcpListener() { ::close(fd_); }

namespace {

// The lowest local port the kernel gives outgoing connections (ip_local_port_range).
int first_connection_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  // Only the first of the file's two numbers is needed; 32768 is used when it cannot be read.
  return range >> first ? first : 32768;
}

// Whether 127.0.0.1:`port` can be bound now.
bool bindable(std::uint16_t port) {
  // The socket is closed again, so the answer holds for this moment and reserves nothing.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

// A port the kernel picks for port 0 lies in the range of outgoing connections' local ports, where
// any other test's connection may take it before the process it is meant for binds it. So the
// port is picked below that range, at random among the bindable ones; the kernel's pick is the
// fallback.
std::uint16_t free_port() {
  static const int below = first_connection_port();
  // With a range that starts at 32768 the pick is from 10000 to 32767. If the range starts at
  // 12000 or lower, the search is skipped.
  if (below > 12000) {
    // One generator per thread, as it is not synchronized, each with its own random seed so that
    // tests running in parallel try different ports.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(10000, below - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      if (bindable(port)) return port;
    }
  }
  // The temporary listener is destroyed at the end of this statement, which frees the port for the
  // caller.
  return TcpListener().port();
}

// Tries at least once, even with a limit of 0. With 50 ms and instant refusals the tries come at
// about 0, 20, 40 and 60 ms, so the call can outlast the limit slightly. A success leaves the
// server with a connection that opened and closed without data.
bool connects_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    try {
      RawTcpClient client(port);
      return true;
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a port about to be bound
  }
}

}  // namespace kovra::testing
