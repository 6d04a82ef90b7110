// The gRPC port's answers frame by frame, from a raw HTTP/2 client (and raw HTTP/1.1 where the
// two must agree): every refusal of the dispatch, the exact header blocks of trailers-only
// replies, trailers merged into the call.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "gateway/gateway.h"
#include "gateway/servers/rpc_server.h"
#include "kovra/gateway/resources.pb.h"
#include "support/rpc_server_fixture.h"
#include "testing/async.h"
#include "testing/h2_client.h"
#include "util/text.h"

namespace kovra {
namespace {

namespace asio = boost::asio;
using gateway::grpc::CallRequest;
using gateway::grpc::CallResponse;
using gateway::grpc::Result;
using testing::H2Client;
using Fields = H2Client::Fields;

// Starts a real RPC server over a fresh SQLite-backed gateway and checks the header lists, data
// and trailers of its replies. SetUp builds the method table the server uses, with an echo of
// request metadata in place of one method, and call() sends one request and waits for its stream
// to end. Expected header blocks are compared as ordered lists, once the CORS fields are taken
// out. The last test starts a second server with the gateway's own method table and sends the same
// request over HTTP/2 and HTTP/1.1, parsing the HTTP/1.1 head by hand.
constexpr std::string_view kGetNamespace = "/kovra.gateway.GatewayService/GetNamespace";
// SetUp puts its echo method on this path, so a call here returns the "x-probe" metadata rather
// than stored namespaces.
constexpr std::string_view kEcho = "/kovra.gateway.GatewayService/ListNamespaces";

// Builds one gRPC message frame: a flag byte, the length as four big-endian bytes, then the
// message. "0123456789" becomes 00 00 00 00 0a and the ten bytes, 15 in all. The flag is written
// as given, so tests can send values the server must refuse.
std::string frame(std::string_view message, char flag = 0) {
  std::string out(5, '\0');
  out[0] = flag;
  // The length counts the message alone, without the five prefix bytes. Its 32-bit type makes the
  // shifts below yield exactly the four bytes of the prefix.
  const auto size = static_cast<std::uint32_t>(message.size());
  out[1] = static_cast<char>(size >> 24);
  out[2] = static_cast<char>(size >> 16);
  out[3] = static_cast<char>(size >> 8);
  out[4] = static_cast<char>(size);
  out.append(message);
  return out;
}

// The result is already framed, so it can be sent as a request body as it is or joined with a
// further frame.
std::string get_namespace(std::string_view name) {
  gateway::GetNamespaceRequest request;
  request.set_name(std::string(name));
  return frame(codec::encode_to_vec(request));
}

// The reply without the fields the CORS layer adds to every response.
Fields without_cors(Fields fields) {
  // Erasing keeps the order of the remaining fields, which the comparisons depend on. `fields` is
  // a copy, so the stream's own headers stay whole.
  std::erase_if(fields,
                [](const auto& field) { return field.first.starts_with("access-control-"); });
  return fields;
}

// Fixture with one server per test. Members are destroyed in reverse order: the server goes before
// the gateway state, the store's directory and the runtime it runs on.
class GatewayWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp is not a coroutine, so the creation of the store is run to its end here before the
    // gateway is built on it.
    auto store = testing::run_bounded(
        runtime_, control::kv::sqlite::SqliteKvStore::create(
                      runtime_, control::kv::sqlite_url_for_path(dir_.path() / "kv.sqlite"),
                      "kovra_kv_store"));
    state_ = std::make_shared<const gateway::Gateway>(std::nullopt, store);
    std::shared_ptr<gateway::grpc::MethodTable> table = gateway::gateway_method_table(state_);
    // A test-only method on the path of ListNamespaces: it answers with the request metadata's
    // "x-probe" values, to show what reached the operation.
    auto echo = [](CallRequest<gateway::ListNamespacesRequest> request)
        -> asio::awaitable<Result<CallResponse<gateway::ListNamespacesResponse>>> {
      CallResponse<gateway::ListNamespacesResponse> response;
      // One namespace is added per value, in the order received, so repeated fields and their
      // order show up in the reply.
      for (const std::string_view value : request.metadata.all("x-probe")) {
        response.message.add_namespaces()->set_name(std::string(value));
      }
      co_return std::move(response);
    };
    // The table is built anew from the echo and three methods taken from the gateway's table.
    // ListNamespaces is not taken over, which leaves its path to the echo. GetAgent is left out
    // too, and the test of unknown methods relies on that.
    auto replaced = std::make_shared<gateway::grpc::MethodTable>();
    replaced->add(gateway::grpc::unary_method<gateway::ListNamespacesRequest,
                                              gateway::ListNamespacesResponse>("ListNamespaces",
                                                                               std::move(echo)));
    for (const char* name : {"GetNamespace", "CreateNamespace", "DeleteNamespace"}) {
      // Methods are looked up by full path, the service prefix followed by the name. The assertion
      // stops SetUp before a null result is dereferenced.
      const gateway::grpc::Method* method =
          table->find(std::string(gateway::grpc::kServicePrefix) + name);
      ASSERT_NE(method, nullptr);
      replaced->add(*method);
    }
    server_.emplace(runtime_, std::move(replaced));
  }

  // Sends one request with `body` and the extra header fields; waits for its end.
  const H2Client::Stream& call(H2Client& client, std::string_view path, std::string body,
                               Fields extra = {}) {
    // Both standard fields go in front of the caller's, so the extra fields keep their own order
    // behind them.
    extra.insert(extra.begin(), {{"content-type", "application/grpc"}, {"te", "trailers"}});
    // The header block leaves the request open; the data sent next ends it. An empty body takes
    // the same route, so it is a request that ends without a message.
    const std::int32_t id = client.start_request(H2Client::post(path, extra), false);
    client.send_data(id, std::move(body), true);
    // A timeout is recorded as a failure but does not stop the test, so the caller may then look
    // at an unfinished stream.
    EXPECT_TRUE(client.wait_closed(id));
    // The stream belongs to the client, so the returned reference must not be used after the
    // client is gone.
    return client.stream(id);
  }

  // Builds the expected header block of a reply that carries its status in the head. `message`
  // must already be percent-encoded; an empty one leaves the grpc-message field out altogether.
  static Fields trailers_only(std::string_view code, std::string_view message) {
    Fields fields = {{":status", "200"},
                     {"content-type", "application/grpc"},
                     {"grpc-status", std::string(code)}};
    if (!message.empty()) fields.emplace_back("grpc-message", std::string(message));
    return fields;
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 4}};
  control::kv::sqlite::testing::TempDir dir_;
  std::shared_ptr<const gateway::Gateway> state_;
  std::optional<testing::RpcServerFixture> server_;
};

TEST_F(GatewayWire, RefusalsAreTrailersOnlyRepliesInTheirFieldOrder) {
  // `body` is sent exactly as written, so it may hold a broken frame. `expected` is the whole
  // header block in order, without the CORS fields.
  struct Case {
    const char* what;
    std::string body;
    Fields extra;
    Fields expected;
  };
  // A well-formed request for a namespace that was not created. If the dispatch lets it through,
  // the operation itself answers with status 5, which tells acceptance apart from a refusal.
  const std::string good = get_namespace("nobody");
  // The truncated message announces ten bytes but is cut to nine in total, so four of the ten
  // arrive. In the last case a valid first message is followed by one whose name is the bytes ff
  // fe, which is not UTF-8: the call fails although its first message was fine. Both refused
  // encodings also expect grpc-accept-encoding ahead of the status.
  const Case cases[] = {
      {"compressed flag",
       frame("\x0a\x01x", 1),
       {},
       trailers_only("13",
                     "protocol%20error:%20received%20message%20with%20compressed-flag%20"
                     "but%20no%20grpc-encoding%20was%20specified")},
      {"invalid flag",
       frame("", 2),
       {},
       trailers_only("13",
                     "protocol%20error:%20received%20message%20with%20invalid%20"
                     "compression%20flag:%202%20(valid%20flags%20are%200%20and%201),%20"
                     "while%20sending%20request")},
      {"grpc-encoding gzip",
       good,
       {{"grpc-encoding", "gzip"}},
       {{":status", "200"},
        {"content-type", "application/grpc"},
        {"grpc-accept-encoding", "identity"},
        {"grpc-status", "12"},
        {"grpc-message",
         "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20"
         "supported"}}},
      {"grpc-encoding empty",
       good,
       {{"grpc-encoding", ""}},
       {{":status", "200"},
        {"content-type", "application/grpc"},
        {"grpc-accept-encoding", "identity"},
        {"grpc-status", "12"},
        {"grpc-message",
         "Content%20is%20compressed%20with%20%60%60%20which%20isn't%20"
         "supported"}}},
      {"grpc-encoding identity",
       good,
       {{"grpc-encoding", "identity"}},
       trailers_only("5", "Namespace%20not%20found")},
      {"empty body", "", {}, trailers_only("13", "Missing%20request%20message.")},
      {"truncated prefix",
       std::string("\0\0\0", 3),
       {},
       trailers_only("13", "Unexpected%20EOF%20decoding%20stream.")},
      {"truncated message",
       frame("0123456789").substr(0, 9),
       {},
       trailers_only("13", "Unexpected%20EOF%20decoding%20stream.")},
      {"bad second message",
       good + frame("\x0a\x02\xff\xfe"),
       {},
       trailers_only("13",
                     "failed%20to%20decode%20Protobuf%20message:%20GetNamespaceRequest.name:"
                     "%20invalid%20string%20value:%20data%20is%20not%20UTF-8%20encoded")},
  };
  // The cases share one client, so a refusal that harmed more than its own stream would make the
  // cases after it fail.
  H2Client client(server_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const H2Client::Stream& stream = call(client, kGetNamespace, c.body, c.extra);
    // The header block itself must end the stream, with no data frame and no separate trailers
    // after it.
    EXPECT_TRUE(stream.headers_ended_stream);
    EXPECT_EQ(without_cors(stream.headers), c.expected);
    EXPECT_EQ(stream.data, "");
  }
}

TEST_F(GatewayWire, AnOverLimitLengthIsAnsweredBeforeThePayloadArrives) {
  H2Client client(server_->port());
  const std::int32_t id = client.start_request(
      H2Client::post(kGetNamespace, {{"content-type", "application/grpc"}}), false);
  // Takes just the flag byte, 0, of an empty frame; the length is put behind it by hand.
  std::string prefix = frame("").substr(0, 1);
  // Big-endian 00 40 00 01 is 4 * 1024 * 1024 + 1, one byte over the limit. The explicit count of
  // 4 is needed because the text starts with a NUL.
  prefix += std::string("\x00\x40\x00\x01", 4);  // 4194305
  client.send_data(id, prefix, /*end_stream=*/false);
  // Waits for headers rather than for the stream to close, because the request is still open: only
  // its five prefix bytes were sent.
  ASSERT_TRUE(client.wait_until([&] { return !client.stream(id).headers.empty(); }, "the refusal"));
  EXPECT_EQ(without_cors(client.stream(id).headers),
            trailers_only("11",
                          "Error,%20decoded%20message%20length%20too%20large:%20found%20"
                          "4194305%20bytes,%20the%20limit%20is:%204194304%20bytes"));
}

// The trailers replace the header of the same name: "header" is missing from the answer, while
// both trailer values survive in their order.
TEST_F(GatewayWire, RequestTrailersAreMergedIntoTheCallsMetadata) {
  H2Client client(server_->port());
  const std::int32_t id = client.start_request(
      H2Client::post(kEcho, {{"content-type", "application/grpc"}, {"x-probe", "header"}}), false);
  // An empty message is a valid request, five zero bytes on the wire. The stream stays open so
  // that the trailers can end it.
  client.send_data(id, frame(""), false);
  client.send_trailers(id, {{"x-probe", "trailer-1"}, {"x-probe", "trailer-2"}});
  ASSERT_TRUE(client.wait_closed(id));
  const H2Client::Stream& stream = client.stream(id);
  gateway::ListNamespacesResponse response;
  // Stops the test before substr(5), which throws on a shorter text. The five bytes skipped are
  // the frame prefix.
  ASSERT_GE(stream.data.size(), 5u);
  codec::decode(std::string_view(stream.data).substr(5), response);
  ASSERT_EQ(response.namespaces_size(), 2);
  EXPECT_EQ(response.namespaces(0).name(), "trailer-1");
  EXPECT_EQ(response.namespaces(1).name(), "trailer-2");
  EXPECT_EQ(stream.trailers, (Fields{{"grpc-status", "0"}}));
}

// The client offers gzip, yet the reply must come uncompressed: a flag byte of 0 and no
// grpc-encoding value.
TEST_F(GatewayWire, ASuccessIsHeadOneFrameAndStatusTrailers) {
  H2Client client(server_->port());
  gateway::CreateNamespaceRequest request;
  request.set_name("wire");
  const H2Client::Stream& stream =
      call(client, "/kovra.gateway.GatewayService/CreateNamespace",
           frame(codec::encode_to_vec(request)), {{"grpc-accept-encoding", "gzip"}});
  EXPECT_EQ(without_cors(stream.headers),
            (Fields{{":status", "200"}, {"content-type", "application/grpc"}}));
  ASSERT_GE(stream.data.size(), 5u);
  EXPECT_EQ(stream.data[0], '\0');
  EXPECT_EQ(stream.trailers, (Fields{{"grpc-status", "0"}}));
  EXPECT_EQ(stream.header("grpc-encoding"), "");
}

TEST_F(GatewayWire, UnknownMethodsGetTheUnimplementedReply) {
  H2Client client(server_->port());
  // The paths cover a method left out of the fixture's table, a wrong letter case, a trailing
  // slash, an escaped letter (%4E is "N") and another service. Each must miss, so paths are
  // matched as written. This reply has no message, and its status comes before the content type,
  // unlike the refusals above.
  for (const std::string path :
       {"/kovra.gateway.GatewayService/GetAgent", "/kovra.gateway.GatewayService/getNamespace",
        "/kovra.gateway.GatewayService/GetNamespace/",
        "/kovra.gateway.GatewayService/Get%4Eamespace", "/other.Service/GetNamespace"}) {
    SCOPED_TRACE(path);
    const H2Client::Stream& stream = call(client, path, get_namespace("x"));
    EXPECT_EQ(
        without_cors(stream.headers),
        (Fields{{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}}));
    EXPECT_TRUE(stream.headers_ended_stream);
  }
  // A query string takes no part in routing.
  const H2Client::Stream& routed =
      call(client, std::string(kGetNamespace) + "?trace=1", get_namespace("nobody"));
  // Status 5 instead of 12 shows that the call reached GetNamespace, which then did not find
  // "nobody".
  EXPECT_EQ(routed.header("grpc-status"), "5");
}

// The response head of an HTTP/1.1 reply as fields: ":status" first, then each header with its
// name in lower case.
Fields http1_head(std::string_view reply) {
  Fields fields;
  const std::size_t end = reply.find("\r\n\r\n");
  // A reply without a complete head gives an empty list, so the caller's checks fail on empty
  // values.
  if (end == std::string_view::npos) return fields;
  // Keeps the line break of the last header, so each line the loop takes ends in one and the loop
  // stops exactly when `head` is empty.
  std::string_view head = reply.substr(0, end + 2);
  const std::size_t status_line = head.find("\r\n");
  fields.emplace_back(":status", std::string(head.substr(9, 3)));  // after "HTTP/1.1 "
  head.remove_prefix(status_line + 2);
  while (!head.empty()) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(':');
    // HTTP/2 field names are lower case on the wire, so lowering these lets both transports share
    // the same lookups. The split is at the first colon; later ones stay in the value.
    std::string name = util::ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    fields.emplace_back(std::move(name), std::string(value));
    head.remove_prefix(line_end + 2);
  }
  return fields;
}

// Returns the first match. A missing field and an empty one both give an empty text, so this
// cannot tell them apart.
std::string field_value(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

// A status text echoes what the caller sent, here a 70,000-byte agent name. Whole, it would make
// a header block past the 64 KiB that HTTP/2 sends at most; it is cut to 2048 bytes before
// percent-encoding, and every transport gets its answer.
TEST_F(GatewayWire, AStatusEchoingAHugeNameIsCutAndAnsweredOnEveryTransport) {
  gateway::GetAgentRequest request;
  request.set_ns("sales");
  request.set_name(std::string(70'000, 'a'));
  const std::string body = frame(codec::encode_to_vec(request));
  const std::string text =
      "Agent '" + std::string(70'000, 'a') + "' not found in namespace 'sales'";
  const std::string cut = text.substr(0, 2048);
  // "Agent '" is 7 bytes, so 2041 of the 2048 kept bytes are "a". The space is the one character
  // that needs escaping, which gives 9 + 2041 = 2050 bytes on the wire; the end of the sentence is
  // lost in the cut.
  const std::string sent = "Agent%20'" + cut.substr(7);
  constexpr std::string_view kGetAgent = "/kovra.gateway.GatewayService/GetAgent";
  // Every method of the service, GetAgent among them.
  testing::RpcServerFixture server(runtime_, gateway::gateway_method_table(state_));

  const struct {
    const char* name;
    const char* content_type;
    bool http2;
  } cases[] = {
      {"gRPC over HTTP/2", "application/grpc", true},
      {"gRPC-web over HTTP/2", "application/grpc-web+proto", true},
      {"gRPC-web over HTTP/1.1", "application/grpc-web+proto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields head;
    if (c.http2) {
      H2Client client(server.port());
      const std::int32_t id = client.start_request(
          H2Client::post(kGetAgent, {{"content-type", c.content_type}}), false);
      client.send_data(id, body, true);
      if (!client.wait_closed(id)) continue;  // a failure already: the next transport
      EXPECT_EQ(client.stream(id).reset_code, std::nullopt);
      EXPECT_TRUE(client.stream(id).headers_ended_stream);
      head = client.stream(id).headers;
    } else {
      testing::RawTcpClient peer(server.port());
      ASSERT_TRUE(peer.send(fmt::format(
          "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n",
          kGetAgent, c.content_type, body.size())));
      ASSERT_TRUE(peer.send(body));
      // The request asks for "Connection: close", so the end of the connection marks the end of
      // the reply.
      const std::optional<std::string> reply = peer.read_until_closed();
      if (!reply) continue;  // a failure already
      head = http1_head(*reply);
    }
    EXPECT_EQ(field_value(head, ":status"), "200");
    EXPECT_EQ(field_value(head, "grpc-status"), "5");
    const std::string message = field_value(head, "grpc-message");
    EXPECT_EQ(message.size(), sent.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints 64 bytes of the message instead of two
    // texts of about 2 KB.
    EXPECT_TRUE(message == sent) << message.substr(0, 64);
  }
}

}  // namespace
}  // namespace kovra
