#pragma once

// The bounds and time-outs of the port's connections: what one peer may make the server hold,
// and for how long. The defaults suit a node on an open network; each can be changed at start.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kovra::gateway::http {

struct Limits {
  // The largest request head, and the largest trailer section, counted as HTTP/2 counts a header
  // list: the bytes of every decoded name and value plus 32 per field. Announced on HTTP/2 as
  // SETTINGS_MAX_HEADER_LIST_SIZE. A stream whose running total passes it is refused at that
  // field (HTTP 431 for a head, a reset for trailers); what it sent is not kept. On HTTP/2 the
  // connection ends there too (GOAWAY ENHANCE_YOUR_CALM), and nothing more of the block is
  // decoded: a peer cannot make the node decode one oversized block after another. On HTTP/1.1
  // the head as sent (request line included) must fit too. Twice what gRPC C++ and Java allow
  // for metadata (8 KiB), room for large bearer tokens; Envoy allows a 60 KiB head.
  std::size_t max_header_list_size = 16 * 1024;

  // Streams one HTTP/2 connection may have open at once, announced as
  // SETTINGS_MAX_CONCURRENT_STREAMS; one more is refused (RST_STREAM REFUSED_STREAM). A client
  // queues the streams past it, so a backend that watches its users' sessions over one
  // connection would see watcher 101 of a bound of 100 wait for a free stream, and its unary
  // calls wait behind it. A node streams thousands of turns at once, so the bound lets one
  // connection carry them all. It does not bound what a peer holds (more connections hold more
  // streams): the port buffer, the per-peer connections and the rapid-reset rule do that.
  std::uint32_t max_concurrent_streams = 8192;

  // Request body bytes one connection may hold for its calls at once: received and not read
  // yet, and read but still held by the layers above (a message being assembled). The data that
  // would pass it resets its stream (RST_STREAM ENHANCE_YOUR_CALM) on HTTP/2 and fails the body
  // on HTTP/1.1. It must leave room for the largest request message (4 MiB) and what arrives
  // beside it; Envoy bounds what a connection buffers at 1 MiB, but streams bodies through.
  std::size_t max_connection_buffer = 8 * 1024 * 1024;

  // Request body bytes all connections of one port may hold at once, together, by the same
  // count as max_connection_buffer and with the same answer past it. It keeps many connections
  // that each stay within their own bound (slow bodies of 4 MiB less a byte, say) from holding
  // the node's memory together. 0: no bound of its own.
  std::size_t max_port_buffer = 256 * 1024 * 1024;

  // Response bytes one HTTP/2 connection holds for its peer, over all its streams (see
  // AnswerBudget): the unary answers its calls serialize, counted from the moment their size is
  // known, and the stream items they queue, until the bytes are framed for the socket, which the
  // peer's flow-control windows hold back. A unary answer that finds no room waits for it, in
  // arrival order, up to answer_wait_timeout, while the answers waiting stay within as many
  // bytes again; one larger than the bound alone is refused as an answer past the dispatch's
  // bound is. A call whose response bytes would pass it otherwise has its stream reset
  // (RST_STREAM ENHANCE_YOUR_CALM, which gRPC clients see as RESOURCE_EXHAUSTED): a peer that
  // opens many streams and reads none cannot make the node build or hold an answer for each.
  // Four answers of the largest size gRPC clients accept by default. 0: no bound of its own.
  std::size_t max_connection_answer_buffer = 16 * 1024 * 1024;

  // How long a unary answer waits for room under max_connection_answer_buffer, from the moment
  // its size is known; past it the call's stream is reset as above. A peer reading at 1.6 MB/s
  // takes this long to receive a whole bound of answers.
  std::chrono::milliseconds answer_wait_timeout{10'000};

  // Open connections at most; at the bound the listener stops accepting until one closes.
  // 0: no bound of its own.
  std::size_t max_connections = 0;

  // Open connections from one peer address at most; a connection past it is closed as soon as it
  // is accepted, so that one peer cannot take every place of max_connections. 0: no bound of its
  // own.
  std::size_t max_connections_per_peer = 0;

  // Places of max_connections kept for connections that have authenticated: one of whose calls
  // passed the credential check (ServerCall::mark_authenticated). Every connection counts as
  // unauthenticated until then, so at most max_connections less this many are; one more is
  // accepted only in place of an unauthenticated connection that is idle or whose head is still
  // arriving (closed for it), else it is closed as soon as it is accepted. At the connection
  // bound an unauthenticated connection is closed to make room before one that has
  // authenticated. Set only while calls need a credential. 0: no reserve.
  std::size_t reserved_authenticated_connections = 0;

  // From the start of a request head to its end: from accepting the connection (or the first
  // byte after the previous request, on HTTP/1.1) and from a stream's first HEADERS frame. On
  // HTTP/2 the client preface and the client's first SETTINGS frame count as the connection's
  // head: the SETTINGS frame must follow within this once the preface is in.
  std::chrono::milliseconds head_timeout{10'000};
  // A connection with no open stream and no request in progress is closed after this (HTTP/2
  // with GOAWAY).
  std::chrono::milliseconds idle_timeout{300'000};
  // A request body must have arrived in whole within this, counted from the end of its head: a
  // deadline for the body, not for the gap between two reads, so a peer that sends a byte now and
  // then cannot hold a call open. Past it the call ends (HTTP/2: the stream is reset; HTTP/1.1:
  // the connection is closed).
  std::chrono::milliseconds body_timeout{60'000};
};

// The running size of one header list (a request head or a trailer section), counted field by
// field as it is decoded, against Limits::max_header_list_size.
class HeaderListSize {
 public:
  // RFC 9113, section 6.5.2: what one field adds to the size of a header list.
  static constexpr std::size_t kFieldOverhead = 32;

  explicit HeaderListSize(std::size_t limit) noexcept : limit_(limit) {}

  // Counts one field; false once the total has passed the limit, and from then on.
  bool add(std::size_t name_size, std::size_t value_size) noexcept {
    total_ += name_size + value_size + kFieldOverhead;
    if (total_ > limit_) exceeded_ = true;
    return !exceeded_;
  }
  bool exceeded() const noexcept { return exceeded_; }
  // Starts over for the next list.
  void reset() noexcept {
    total_ = 0;
    exceeded_ = false;
  }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  bool exceeded_ = false;
};

}  // namespace kovra::gateway::http
