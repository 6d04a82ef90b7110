#pragma once

// One incoming HTTP request and its response, as every server layer above the connections sees
// it, whichever HTTP version carried it: the request head, the body as a stream of chunks and
// the trailers in; the response head, body bytes and trailers out.
//
// The connection runs each call as a task of its own and awaits `CallHandler` on it. When the
// peer resets the stream or the connection goes away, the connection aborts that task: the
// handler's coroutine stops at its current suspension point and unwinds.
//
// Layers wrap a CallHandler to add behaviour (CORS, gRPC-web); they may wrap the ServerCall
// they pass on.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/http/buffer_budget.h"
#include "gateway/http/fields.h"
#include "gateway/http/phases.h"
#include "util/error.h"

namespace kovra::gateway::http {

class AnswerBudget;

enum class HttpVersion { http1_1, http2 };

struct RequestHead {
  HttpVersion version = HttpVersion::http2;
  std::string method;     // "POST", "OPTIONS" ...
  std::string path;       // the request target as sent: path and query, nothing decoded
  std::string authority;  // ":authority", or the Host field on HTTP/1.1
  // Every regular field in arrival order, names lower-case; no pseudo-header.
  Fields headers;
};

struct ResponseHead {
  unsigned status = 200;
  Fields headers;  // regular fields, in the order to send them
};

struct BodyChunk {
  std::string data;  // may be empty
  bool end = false;  // the body is complete; read() is not called again
  // The data's share of the connection's request buffer bound: a layer that keeps the bytes
  // (or what it made of them) keeps the lease with them, and drops it once it lets them go.
  BodyLease lease;
};

// The request body could not be read to its end.
class BodyError : public Error {
 public:
  enum class Reason {
    reset,      // the peer reset the stream or closed the connection: the body is cut short
    malformed,  // the bytes broke the body's framing or encoding
  };

  BodyError(Reason reason, std::string message) : Error(std::move(message)), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// Where a call's response stands. It moves on only where ServerCall::may_enter allows:
// unsent -> head -> body (again for each piece of data) -> ended, or head -> ended; a head that
// is the whole response passes through head to ended at once.
enum class ResponsePhase {
  unsent,  // nothing has gone out
  head,    // the head is out and the body may follow
  body,    // data has followed the head
  ended,   // the response is complete: nothing more goes out
};

class ServerCall {
 public:
  virtual ~ServerCall() = default;

  virtual const RequestHead& request() const noexcept = 0;
  // The request's header fields, moved out where the call can: request().headers may be empty
  // afterwards. For the layer that reads them last and keeps them (the dispatch, which hands them
  // to the method as its metadata); every other layer reads request(). By default a copy.
  virtual Fields take_request_headers();

  // The next piece of the request body as it arrives; the last one has `end` set. Flow control
  // follows the reads: data the handler has not read yet is not acknowledged to the peer beyond
  // a bounded buffer. Throws BodyError.
  virtual boost::asio::awaitable<BodyChunk> read() = 0;
  // The request's trailers, once read() reported the end; empty when it had none.
  virtual const Fields& request_trailers() const noexcept = 0;

  // The response, in this order: send_head once; then, unless the head ended the response,
  // any number of send_data and finally send_trailers or finish. Each returns once the
  // connection took the bytes into its bounded output buffer: a slow reader holds back the
  // handler. A call whose peer is gone is aborted (see above) rather than failed here.
  //
  // Each checks the order as it is called, before anything is awaited, and throws Error
  // (sending nothing) for a step out of order; the response phase has moved on by the time the
  // transport takes the bytes.
  //
  // `end_stream`: the head is the whole response (a gRPC trailers-only answer).
  boost::asio::awaitable<void> send_head(ResponseHead head, bool end_stream);
  boost::asio::awaitable<void> send_data(std::string bytes);
  // Ends the response with trailer fields (HTTP/2 trailing HEADERS; chunked trailer fields on
  // HTTP/1.1).
  boost::asio::awaitable<void> send_trailers(Fields trailers);
  // Ends the response after its data, without trailers.
  boost::asio::awaitable<void> finish();
  // send_head(head, false), send_data(bytes) and send_trailers(trailers), one after another: a
  // whole unary answer. A connection may take it as one step; the bytes sent are the same.
  boost::asio::awaitable<void> send_response(ResponseHead head, std::string bytes, Fields trailers);

  ResponsePhase response_phase() const noexcept { return response_.now(); }
  // Whether the response head has gone out (a layer that must answer on its own checks it).
  bool head_sent() const noexcept { return response_.now() != ResponsePhase::unsent; }

  // The call's credentials passed the check: its connection counts as authenticated from now on
  // (see Limits::reserved_authenticated_connections). By default nothing; a layer that wraps a
  // call passes it on.
  virtual void mark_authenticated() noexcept {}

  // The count of response bytes the call's connection holds for its peer
  // (gateway/http/answer_budget.h), for a layer that knows an answer's size before it serializes
  // it: it reserves the room first, and gives the lease back in the step that sends the bytes,
  // which the connection then counts itself. Null where the connection keeps no such count
  // (HTTP/1.1 answers one call at a time). A layer that wraps a call passes it on only when it
  // sends the answer's bytes as they are.
  virtual AnswerBudget* answer_budget() noexcept { return nullptr; }

 protected:
  // The transport's side of each send_* above (or the wrapping layer's, which passes the step on
  // to the call it wraps), called once the step has passed the order check.
  virtual boost::asio::awaitable<void> write_head(ResponseHead head, bool end_stream) = 0;
  virtual boost::asio::awaitable<void> write_data(std::string bytes) = 0;
  virtual boost::asio::awaitable<void> write_trailers(Fields trailers) = 0;
  virtual boost::asio::awaitable<void> write_finish() = 0;
  // By default write_head, write_data and write_trailers, one after another.
  virtual boost::asio::awaitable<void> write_response(ResponseHead head, std::string bytes,
                                                      Fields trailers);

 private:
  static constexpr bool may_enter(ResponsePhase from, ResponsePhase to) noexcept {
    switch (to) {
      case ResponsePhase::unsent:
        return false;
      case ResponsePhase::head:
        return from == ResponsePhase::unsent;
      case ResponsePhase::body:
        return from == ResponsePhase::head || from == ResponsePhase::body;
      case ResponsePhase::ended:
        return from == ResponsePhase::head || from == ResponsePhase::body;
    }
    return false;
  }
  // Moves the response on to `next` for the step named `step`; throws Error when its phase does
  // not allow it.
  void enter(ResponsePhase next, const char* step);

  Phases<ResponsePhase, &ServerCall::may_enter> response_{ResponsePhase::unsent};
};

// What a connection hands each call to. It should always complete the response; when it
// returns (or throws) without doing so, the connection ends the response itself (HTTP/2: a
// RST_STREAM INTERNAL_ERROR; HTTP/1.1: a 500 when nothing was sent yet, else the connection is
// closed).
using CallHandler = std::function<boost::asio::awaitable<void>(ServerCall&)>;

}  // namespace kovra::gateway::http
