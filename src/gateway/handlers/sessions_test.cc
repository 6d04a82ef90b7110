// The session operations, called directly with CallRequest values, over the in-memory store and
// the fake publisher.

#include "gateway/handlers/sessions.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "control/pubsub/topics.h"
#include "gateway/filters/auth.h"
#include "gateway/handlers/handler_test_support.h"
#include "gateway/streaming/session_stream_hub.h"
#include "security/jwt.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"
#include "util/uuid.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using records::Session;
using records::SessionMessage;
using ::testing::HasSubstr;
using testing::ScriptedStore;
using testing::StoreOp;

// The scope that the request helpers and the stored keys below share. A test that needs a mismatch
// passes another agent or session explicitly, so changing these two values moves requests and
// records together, but not the expected texts that spell out "ghost not found in ns team".
constexpr std::string_view kNs = "team";
constexpr std::string_view kAgent = "helper";

// A JWT of `secret` for the claims given (namespace, and agent and session when present).
std::string token(std::string_view secret, std::string_view ns,
                  std::optional<std::string_view> agent = std::nullopt,
                  std::optional<std::string_view> session = std::nullopt) {
  // The doubled brace is fmt's escape for one literal brace, so this step leaves the JSON object
  // open: the optional claims are appended and the closing brace comes last. The expiry is in
  // whole seconds, one hour ahead (microseconds / 1,000,000 + 3600). Names are inserted without
  // JSON escaping, so a name with a quote in it would break the claims.
  std::string claims = fmt::format(R"({{"sub":"tester","aud":"kovra","exp":{},"kovra:ns":"{}")",
                                   util::now_micros() / 1'000'000 + 3600, ns);
  // An absent agent or session leaves its claim out altogether instead of sending an empty one;
  // that is how a test gets a token that covers all sessions of an agent.
  if (agent) claims += fmt::format(R"(,"kovra:agent":"{}")", *agent);
  if (session) claims += fmt::format(R"(,"kovra:session":"{}")", *session);
  claims += "}";
  return security::jwt::sign_hs256(claims, secret);
}

// What decoding the bytes FF FF FF as a Session throws: the text of a record that does not decode.
std::string undecodable_session_error() {
  // The expected text is taken from the codec itself, so the tests do not depend on its wording.
  // Should the bytes ever decode, "decoded" comes back, and an expectation built on it fails
  // instead of passing unnoticed.
  try {
    codec::decode<Session>(std::string("\xff\xff\xff", 3));
  } catch (const Error& error) {
    return error.message();
  }
  return "decoded";
}

// One gateway over fakes, rebuilt for each test. The put_ helpers write straight into inner_, so
// they neither meet the failures scripted on store_ nor show up among its recorded calls; the
// request helpers go through the operation's row by name, so the caller check runs before the
// handler. A test that replaces store_ or hub_ must build gateway_ again, because the gateway
// holds the objects it was constructed with.
class SessionHandlers : public ::testing::Test {
 protected:
  // The shard tasks wait on streams of the fake publisher: they end here, before the runtime,
  // or they would stay parked there for good.
  ~SessionHandlers() override { run(hub_->close()); }

  // Builds a new gateway from whatever store_, publisher_ and hub_ are at this moment. It
  // therefore also serves, with nullopt, to make a replaced store take effect.
  void use_auth(std::optional<filters::AuthConfig> auth) {
    gateway_ = std::make_shared<const Gateway>(std::move(auth), store_, publisher_, hub_);
  }

  // Blocks the test's thread until the coroutine has finished on the fixture's runtime, and
  // returns its result. The operations are thus tested as plain sequential calls, although their
  // work runs on other threads.
  template <typename T>
  T run(boost::asio::awaitable<T> call) {
    return kovra::testing::run_bounded(runtime_, std::move(call));
  }

  // A stored agent, so that CreateSession finds it.
  void put_agent(std::string_view agent = kAgent) {
    // Only the name is set: creating a session needs the agent's record to exist and to be
    // readable, which is all the tests ask of it.
    records::Agent record;
    record.set_name(std::string(agent));
    inner_->put(keys::agent(kNs, agent), codec::encode_to_vec(record));
  }

  // A stored session record with `last_active`.
  void put_session(std::string_view id, std::int64_t last_active = 1,
                   std::string_view status = "IDLE") {
    // The label "k" repeats the id, so a test can tell from an answer which record its labels came
    // from. Putting the same id again replaces the record, which the table of failures uses to set
    // a session back to "IDLE".
    Session record;
    record.set_id(std::string(id));
    record.set_agent(std::string(kAgent));
    record.set_ns(std::string(kNs));
    record.set_status(std::string(status));
    record.set_last_active(last_active);
    (*record.mutable_labels())["k"] = std::string(id);
    inner_->put(keys::session(kNs, kAgent, id), codec::encode_to_vec(record));
  }

  // A stored user message with `id` and the text `text`.
  void put_message(std::string_view session, std::string_view id, std::string text = "hi") {
    // The id in the record and the name in the key are the same text. The listing orders by key
    // name while the tests compare the ids in the records, so the two must agree for the order
    // checks to mean anything.
    SessionMessage message;
    message.set_id(std::string(id));
    message.set_role(1);
    message.add_parts()->set_content(std::move(text));
    inner_->put(keys::session_message(kNs, kAgent, session, id), codec::encode_to_vec(message));
  }

  // The default limit of 0 asks for all messages; a positive limit takes the paged listing and a
  // negative one skips the listing, so the limit also decides which store operation a scripted
  // failure has to name.
  Answer<SessionResponse> get_session(std::string_view id, std::int32_t limit = 0) {
    GetSessionRequest request;
    request.set_ns(std::string(kNs));
    request.set_agent(std::string(kAgent));
    request.set_session_id(std::string(id));
    request.set_message_limit(limit);
    return run(call_row<SessionResponse>("GetSession", gateway_, request_of(std::move(request))));
  }

  Answer<ListSessionMessagesResponse> list_messages(std::string_view id, std::int32_t page_size,
                                                    std::optional<std::string> before = {}) {
    ListSessionMessagesRequest request;
    request.set_ns(std::string(kNs));
    request.set_agent(std::string(kAgent));
    request.set_session_id(std::string(id));
    request.set_page_size(page_size);
    // The cursor field is set whenever a value is given, also an empty one, so that "absent" and
    // "present but empty" reach the handler as two different requests.
    if (before) request.set_before_message_id(*before);
    return run(call_row<ListSessionMessagesResponse>("ListSessionMessages", gateway_,
                                                     request_of(std::move(request))));
  }

  // The metadata carries the caller's token where a test turns authentication on; without it the
  // call is anonymous, which the default gateway accepts.
  Answer<SendMessageResponse> send(std::string_view id, std::string text,
                                   grpc::Metadata metadata = {}) {
    SendMessageRequest request;
    request.set_ns(std::string(kNs));
    request.set_agent(std::string(kAgent));
    request.set_session_id(std::string(id));
    request.set_message(std::move(text));
    return run(call_row<SendMessageResponse>("SendMessage", gateway_,
                                             request_of(std::move(request), std::move(metadata))));
  }

  // The agent can differ from the one that the session is stored under, which lets a test ask for
  // an existing session by the wrong path.
  Answer<StopSessionGenerationResponse> stop(std::string_view id, std::string_view agent = kAgent) {
    StopSessionGenerationRequest request;
    request.set_ns(std::string(kNs));
    request.set_agent(std::string(agent));
    request.set_session_id(std::string(id));
    return run(call_row<StopSessionGenerationResponse>("StopSessionGeneration", gateway_,
                                                       request_of(std::move(request))));
  }

  // The default label gives a plain create something to check in the answer. Tests of reserved
  // labels pass their own map, which replaces the default and does not add to it.
  Answer<SessionResponse> create(std::string_view agent = kAgent,
                                 const std::map<std::string, std::string>& labels = {
                                     {"origin", "test"}}) {
    CreateSessionRequest request;
    request.set_ns(std::string(kNs));
    request.set_agent(std::string(agent));
    request.mutable_labels()->insert(labels.begin(), labels.end());
    return run(
        call_row<SessionResponse>("CreateSession", gateway_, request_of(std::move(request))));
  }

  Answer<DeleteSessionResponse> remove(std::string_view id) {
    DeleteSessionRequest request;
    request.set_ns(std::string(kNs));
    request.set_agent(std::string(kAgent));
    request.set_session_id(std::string(id));
    return run(
        call_row<DeleteSessionResponse>("DeleteSession", gateway_, request_of(std::move(request))));
  }

  Answer<ListSessionsResponse> list_sessions() {
    ListSessionsRequest request;
    request.set_ns(std::string(kNs));
    request.set_agent(std::string(kAgent));
    return run(
        call_row<ListSessionsResponse>("ListSessions", gateway_, request_of(std::move(request))));
  }

  StreamAnswer<events::SessionMessagePartEvent> batch(std::vector<std::string> names,
                                                      grpc::Metadata metadata = {}) {
    StreamSessionPartsBatchRequest request;
    // The names go into the request exactly as given, valid or not: parsing them is the job of the
    // row under test. They are moved out because one test sends the full ten thousand.
    for (std::string& name : names) request.add_session_names(std::move(name));
    return run(call_stream_row<events::SessionMessagePartEvent>(
        "StreamSessionPartsBatch", gateway_, request_of(std::move(request), std::move(metadata))));
  }

  // Adds up the sessions being listened to over all shards of the hub. It counts distinct sessions
  // and not names: a batch that repeats seven sessions ten thousand times counts 7. Zero means
  // that nothing was left behind by a refused or dropped stream.
  std::size_t registered_keys() const {
    std::size_t total = 0;
    for (std::uint32_t shard = 0; shard < hub_->shard_count(); ++shard) {
      total += hub_->listener_key_count(shard);
    }
    return total;
  }

  // The canonical key text is the form in which a batch names a session, so the tests build names
  // with the same key code that the store keys come from.
  static std::string session_name(std::string_view id, std::string_view agent = kAgent) {
    return keys::session(kNs, agent, id).canonical();
  }

  // Members are built in this order and destroyed in reverse. The runtime comes first because the
  // hub takes an executor from it, and so it also goes last, after the hub and the gateway that
  // depend on it.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<kovra::testing::FakeStore> inner_ = std::make_shared<kovra::testing::FakeStore>();
  // Wraps inner_: the gateway sees this store, where failures can be scripted and calls are
  // recorded, while the tests can still read and write the rows beneath without disturbing either.
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>(inner_);
  std::shared_ptr<kovra::testing::FakePublisher> publisher_ =
      std::make_shared<kovra::testing::FakePublisher>();
  std::shared_ptr<streaming::SessionStreamHub> hub_ =
      std::make_shared<streaming::SessionStreamHub>(publisher_, runtime_.loop_executor(0));
  // No authentication by default, so requests without a token are accepted. It must stay the last
  // member, as its initialiser reads the store, the publisher and the hub declared above.
  std::shared_ptr<const Gateway> gateway_ =
      std::make_shared<const Gateway>(std::nullopt, store_, publisher_, hub_);
};

// --- Lifecycle ---

TEST_F(SessionHandlers, CreateStoresAnIdleRecordAnswersActiveAndAnnouncesIt) {
  // Without a stored agent the create would be refused as NOT_FOUND. No namespace record is
  // written here, and the create still succeeds: an absent namespace record does not refuse a
  // session, a deleted one does.
  put_agent();
  const SessionResponse first = expect_ok(create());
  const SessionResponse second = expect_ok(create());
  EXPECT_NE(first.session_id(), second.session_id());
  EXPECT_EQ(first.status(), "ACTIVE");
  EXPECT_EQ(first.agent(), kAgent);
  EXPECT_EQ(first.messages_size(), 0);
  EXPECT_EQ(first.labels().at("origin"), "test");

  // Reading the session back shows the stored status, which differs from the "ACTIVE" that the
  // create answered. A client that compares the two must not take the difference for a change of
  // state.
  EXPECT_EQ(expect_ok(get_session(first.session_id())).status(), "IDLE");
  const std::vector<std::string> events = publisher_->payloads("kovra.resource.lifecycle");
  // One event per create, in the order of the calls, so the first payload belongs to the first
  // session.
  ASSERT_EQ(events.size(), 2u);
  const auto event = codec::decode<events::LifecycleEvent>(events[0]);
  EXPECT_EQ(event.resource_type(), "Session");
  EXPECT_EQ(event.name(), first.session_id());
  EXPECT_EQ(event.ns(), kNs);
  EXPECT_EQ(event.action(), 1);
}

// Runs one table of failures against a single store. Each row scripts one fault, makes one call
// and compares code and full text, so the table also pins how a lower error is wrapped, for
// example "disk gone" from the agent's read becoming "Failed to verify agent: disk gone".
TEST_F(SessionHandlers, FailuresMapToTheirStatuses) {
  put_agent();
  put_session("s1");
  const std::string session_key = keys::session(kNs, kAgent, "s1").canonical();
  const std::string agent_key = keys::agent(kNs, kAgent).canonical();
  struct Case {
    const char* what;
    // Runs after the common reset and just before the call, so it may overwrite the fresh "s1"
    // record, as the busy case does with a "PROCESSING" one.
    std::function<void()> arrange;
    std::function<grpc::CallStatus()> call;
    Code code;
    std::string message;
  };
  // The operations answer with different response types. Reducing each answer to its status lets
  // one table hold them all; a success becomes an ok status with no text, so a call that should
  // have failed shows up as a wrong code.
  const auto status_of = [](const auto& answer) {
    return answer.ok() ? grpc::CallStatus(Code::ok, "") : answer.status();
  };
  // A fault given a key hits that key alone, which is how the agent's read can fail apart from the
  // namespace's; nullopt stands for whatever key the operation touches. The rows share their
  // store: the undecodable "s0" stays behind once its row has run, so a new row that needs
  // ListSessions to succeed has to go before it. GetSession appears with limit 0 and limit 3
  // because these use different listing operations.
  const std::vector<Case> cases = {
      {"create: agent absent", [] {}, [&] { return status_of(create("ghost")); }, Code::not_found,
       "Agent ghost not found in ns team"},
      {"create: agent read fails",
       [&] { store_->fail(StoreOp::get, agent_key, Error("disk gone")); },
       [&] { return status_of(create()); }, Code::internal, "Failed to verify agent: disk gone"},
      {"create: namespace read fails",
       [&] { store_->fail(StoreOp::get, keys::namespace_metadata(kNs).canonical(), Error("io")); },
       [&] { return status_of(create()); }, Code::internal,
       "Failed to read namespace metadata: io"},
      {"create: record write fails",
       [&] { store_->fail(StoreOp::set, std::nullopt, Error("full")); },
       [&] { return status_of(create()); }, Code::internal, "Failed to save session state: full"},
      {"create: publish fails", [&] { publisher_->fail_with("broker down"); },
       [&] { return status_of(create()); }, Code::internal, "Failed to publish event: broker down"},
      {"list: key listing fails",
       [&] { store_->fail(StoreOp::list_entries, std::nullopt, Error("no listing")); },
       [&] { return status_of(list_sessions()); }, Code::internal,
       "Failed to list sessions: no listing"},
      {"list: one record does not decode",
       [&] { inner_->put(keys::session(kNs, kAgent, "s0"), std::string("\xff\xff\xff", 3)); },
       [&] { return status_of(list_sessions()); }, Code::internal,
       "Failed to fetch session metadata: " + undecodable_session_error()},
      {"delete: below the session fails",
       [&] { store_->fail(StoreOp::list_keys, std::nullopt, Error("no listing")); },
       [&] { return status_of(remove("s1")); }, Code::internal,
       "Failed to delete session descendants: no listing"},
      {"delete: the session key fails",
       [&] { store_->fail(StoreOp::remove, session_key, Error("locked")); },
       [&] { return status_of(remove("s1")); }, Code::internal, "Failed to delete session: locked"},
      {"delete: publish fails", [&] { publisher_->fail_with("broker down"); },
       [&] { return status_of(remove("never-created")); }, Code::internal,
       "Failed to publish event: broker down"},
      {"get: record read fails", [&] { store_->fail(StoreOp::get, session_key, Error("bad row")); },
       [&] { return status_of(get_session("s1")); }, Code::internal,
       "Failed to fetch session metadata: bad row"},
      {"get: absent", [] {}, [&] { return status_of(get_session("nope")); }, Code::not_found,
       "Session not found"},
      {"get: listing fails",
       [&] { store_->fail(StoreOp::list_entries, std::nullopt, Error("no listing")); },
       [&] { return status_of(get_session("s1")); }, Code::internal,
       "Failed to list session messages: no listing"},
      {"get: paging fails",
       [&] { store_->fail(StoreOp::list_entries_page, std::nullopt, Error("no page")); },
       [&] { return status_of(get_session("s1", 3)); }, Code::internal,
       "Failed to list session messages: no page"},
      {"messages: negative page", [] {}, [&] { return status_of(list_messages("s1", -1)); },
       Code::invalid_argument, "page_size must be non-negative"},
      {"messages: record read fails",
       [&] { store_->fail(StoreOp::get, session_key, Error("bad row")); },
       [&] { return status_of(list_messages("s1", 5)); }, Code::internal,
       "Failed to fetch session metadata: bad row"},
      {"messages: absent", [] {}, [&] { return status_of(list_messages("nope", 5)); },
       Code::not_found, "Session not found"},
      {"messages: page fails",
       [&] { store_->fail(StoreOp::list_entries_page, std::nullopt, Error("no page")); },
       [&] { return status_of(list_messages("s1", 5)); }, Code::internal,
       "Failed to list session messages: no page"},
      {"send: blank", [] {}, [&] { return status_of(send("s1", " \n\t")); }, Code::invalid_argument,
       "message content is required"},
      {"send: absent", [] {}, [&] { return status_of(send("nope", "hello")); }, Code::not_found,
       "Session not found"},
      {"send: busy", [&] { put_session("s1", util::now_micros(), "PROCESSING"); },
       [&] { return status_of(send("s1", "hello")); }, Code::resource_exhausted,
       "Session is currently generating a response."},
      {"send: store fails", [&] { store_->fail(StoreOp::get, session_key, Error("bad row")); },
       [&] { return status_of(send("s1", "hello")); }, Code::internal,
       "Failed to send message: bad row"},
      {"stop: absent", [] {}, [&] { return status_of(stop("nope")); }, Code::not_found,
       "Session not found"},
      {"stop: another agent", [] {}, [&] { return status_of(stop("s1", "other")); },
       Code::not_found, "Session not found"},
      {"stop: read fails", [&] { store_->fail(StoreOp::get, session_key, Error("bad row")); },
       [&] { return status_of(stop("s1")); }, Code::internal, "Failed to fetch session: bad row"},
      {"stop: publish fails", [&] { publisher_->fail_with("broker down"); },
       [&] { return status_of(stop("s1")); }, Code::internal,
       "Failed to publish stop event: broker down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults outlive the row that set them, so both the store's and the publisher's are cleared
    // first. Then "s1" is written anew, since an earlier row may have deleted parts of it or left
    // it "PROCESSING", and only then is the row's own fault arranged.
    store_->clear_failures();
    publisher_->fail_with(std::nullopt);
    put_session("s1");
    c.arrange();
    ::testing::internal::CaptureStdout();
    // Standard output is captured around the call because SendMessage prints its notice there,
    // also when the send then fails. The status is kept and checked after the capture has ended,
    // so that test failures are still printed.
    const grpc::CallStatus got = c.call();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.code, c.code) << got.message;
    EXPECT_EQ(got.message, c.message);
  }
  // The last row leaves the publisher failing; clear it so that the fixture's remaining work does
  // not meet that fault.
  store_->clear_failures();
  publisher_->fail_with(std::nullopt);
  // Nothing of the refused stops went out.
  EXPECT_TRUE(publisher_->payloads("kovra.session.control").empty());
}

// The labels under the node's own prefix link a session to the channel that routed it, and the
// channel tools of its turns answer that channel; a caller cannot set them. Other labels, also
// ones that only look alike, are kept as sent.
TEST_F(SessionHandlers, CreateRefusesTheLabelsThatChannelRoutingSets) {
  put_agent();
  // Two labels that a channel sets and a third, made-up one: the refusal goes by the prefix
  // "kovra.io/" and not by a list of known names. The harmless "origin" label beside it does not
  // save the request.
  for (const char* key : {"kovra.io/channel", "kovra.io/channel-reply-mode", "kovra.io/other"}) {
    expect_status(
        create(kAgent, {{"origin", "test"}, {key, "ops"}}), Code::invalid_argument,
        fmt::format("session label '{}' is reserved for sessions that a channel routes", key));
  }
  // Neither an event nor a record came of the three refusals, so the labels are tested before
  // anything is written.
  EXPECT_TRUE(publisher_->published().empty());
  EXPECT_EQ(expect_ok(list_sessions()).session_ids_size(), 0);

  // "kovra.iox/channel" shares the letters of the prefix but not its slash, and "channel" has no
  // prefix at all. Both pass, which shows that the slash is part of what is compared.
  const SessionResponse created =
      expect_ok(create(kAgent, {{"kovra.iox/channel", "ops"}, {"channel", "ops"}}));
  EXPECT_EQ(created.labels().size(), 2u);
}

// A deleted namespace takes no new session and no message: nothing is stored or published.
// Created anew it takes both again; a record that cannot be read refuses with the store's error.
TEST_F(SessionHandlers, ADeletedNamespaceTakesNoSessionAndNoMessage) {
  put_agent();
  put_session("s1");
  // The session is stored before the namespace is marked deleted, so the refused send below fails
  // on the namespace and not on a missing session: both would be NOT_FOUND, and only the text
  // tells them apart.
  inner_->put(keys::namespace_metadata(kNs), namespace_record_bytes(kNs, /*deleted=*/true));
  ::testing::internal::CaptureStdout();
  expect_status(create(), Code::not_found, "Namespace not found");
  expect_status(send("s1", "hello"), Code::not_found, "Namespace not found");
  EXPECT_TRUE(publisher_->published().empty());
  // Reading still works in a deleted namespace. The one id is "s1", so the refused create stored
  // nothing, and its status is still "IDLE", so the refused send did not take the session for a
  // turn.
  EXPECT_EQ(expect_ok(list_sessions()).session_ids_size(), 1);
  EXPECT_EQ(expect_ok(get_session("s1")).status(), "IDLE");

  // Overwrites the same metadata key with a record that is not deleted; the very next calls
  // succeed, so the deleted state is read per call and not remembered.
  inner_->put(keys::namespace_metadata(kNs), namespace_record_bytes(kNs, /*deleted=*/false));
  expect_ok(create());
  expect_ok(send("s1", "hello"));

  // A namespace whose state cannot be read is not taken for a live one: the create is refused as
  // INTERNAL, not let through.
  store_->fail(StoreOp::get, keys::namespace_metadata(kNs).canonical(), Error("disk gone"));
  expect_status(create(), Code::internal, "Failed to read namespace metadata: disk gone");
  ::testing::internal::GetCapturedStdout();
}

// B and C share the time 30, so the tie falls back to name order and the items come as B, C, A,
// while the plain id list stays A, B, C. Clients may not assume that the two lists of the answer
// run in parallel.
TEST_F(SessionHandlers, ListSessionsOrdersItemsByLastActivityAndKeepsIdsInNameOrder) {
  put_session("A", 10);
  put_session("B", 30);
  put_session("C", 30);
  // Forget earlier calls, so that the check for single reads below sees this listing alone.
  store_->clear_calls();
  const ListSessionsResponse listed = expect_ok(list_sessions());
  EXPECT_TRUE(store_->targets(StoreOp::get).empty());  // the records come with their listing
  EXPECT_THAT(listed.session_ids(), ::testing::ElementsAre("A", "B", "C"));
  std::vector<std::string> items;
  for (const SessionListItem& item : listed.sessions()) items.push_back(item.session_id());
  EXPECT_THAT(items, ::testing::ElementsAre("B", "C", "A"));
  EXPECT_EQ(listed.sessions(2).last_active(), 10);
  EXPECT_EQ(listed.sessions(2).labels().at("k"), "A");

  // No sessions, or no agent at all: two empty lists.
  inner_ = std::make_shared<kovra::testing::FakeStore>();
  // A new inner_ is not enough: the old wrapper still points at the old rows and the old gateway
  // at the old wrapper, so both are built again.
  store_ = std::make_shared<ScriptedStore>(inner_);
  use_auth(std::nullopt);
  const ListSessionsResponse empty = expect_ok(list_sessions());
  EXPECT_EQ(empty.session_ids_size(), 0);
  EXPECT_EQ(empty.sessions_size(), 0);
}

// SQLite hands the listing's rows over as it reads them: the answer is the one the fake's
// gathered listing gives, and a record that does not decode still ends the call.
TEST_F(SessionHandlers, ListSessionsOverSqliteAnswersAsOverTheFake) {
  control::kv::sqlite::testing::TempDir dir;
  std::shared_ptr<control::kv::KeyValueStore> sqlite =
      run(control::kv::sqlite::SqliteKvStore::create(
          runtime_, control::kv::sqlite_url_for_path(dir.path() / "kv.db"), "kv_store"));
  // B and C tie at 30 to exercise the order among equals, and D has the oldest time as well as the
  // last name. The items should come as B, C, A, D and the ids as A, B, C, D.
  for (const auto& [id, last_active] : std::vector<std::pair<std::string, std::int64_t>>{
           {"A", 10}, {"B", 30}, {"C", 30}, {"D", 5}}) {
    put_session(id, last_active);
  }
  // Copies the stored bytes as they are, so that both stores hold identical records and a
  // difference between the answers can only come from the way the listing is read.
  for (const auto& entry : run(inner_->list_entries(
           keys::direct_child_prefix(kNs, {{keys::kAgent, kAgent}}, keys::kSession)))) {
    run(sqlite->set(entry.key, entry.value));
  }
  // Not the agent's sessions: left out by both.
  for (const keys::ResourceKey& key :
       {keys::session_message(kNs, kAgent, "A", "m1"), keys::session(kNs, "other", "E")}) {
    // A message below session A and a session of another agent: one lies too deep and one beside
    // the listed prefix. Their value is no session record, so a listing that took them in would
    // show an extra id or fail.
    inner_->put(key, "not listed");
    run(sqlite->set(key, "not listed"));
  }
  // The fake's answer must be taken before gateway_ is pointed at SQLite, since the request helper
  // uses whichever gateway is current.
  const ListSessionsResponse fake = expect_ok(list_sessions());
  gateway_ = std::make_shared<const Gateway>(std::nullopt, sqlite, publisher_, hub_);
  const ListSessionsResponse listed = expect_ok(list_sessions());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(listed, fake))
      << listed.DebugString() << fake.DebugString();
  EXPECT_THAT(listed.session_ids(), ::testing::ElementsAre("A", "B", "C", "D"));

  // A record fails the call whichever of its fields does not decode, shown in the answer or not.
  const std::string bad_status = "\x22\x01\xff";            // status: not UTF-8
  const std::string bad_metadata = "\x3a\x03\x0a\x01\xff";  // a metadata key: not UTF-8
  const std::string bad_label = "\x42\x03\x12\x01\xff";     // a label value: not UTF-8
  // All four records go to the same key in turn, so there is one bad record at a time. "B0" sorts
  // between B and C: rows that decode have been read before it, and the call must still fail as a
  // whole instead of answering what it had so far.
  for (const std::string& record :
       {std::string("\xff\xff\xff", 3), bad_status, bad_metadata, bad_label}) {
    SCOPED_TRACE(::testing::PrintToString(record));
    run(sqlite->set(keys::session(kNs, kAgent, "B0"), record));
    // The expected text comes from decoding the same bytes directly, so the listing must report
    // the codec's own error. If the codec accepted the bytes, "decoded" would remain and the
    // expectation would fail.
    std::string error = "decoded";
    try {
      codec::decode<Session>(record);
    } catch (const Error& e) {
      error = e.message();
    }
    expect_status(list_sessions(), Code::internal, "Failed to fetch session metadata: " + error);
  }
}

// On a work pool the records are read in runs side by side: the answer is the one the call's
// loop gives, and of several records that do not decode, the first listed fails the call.
TEST_F(SessionHandlers, ListSessionsReadOnAWorkPoolAnswersAsOnTheLoop) {
  // More rows than one run holds, so that runs end at and between its bounds; times repeat, so
  // that the order among equals shows.
  for (int i = 0; i < 9000; ++i) put_session(fmt::format("s{:05}", i), (i * 7919) % 500);
  // With 9000 records and times taken modulo 500, each time is shared by 18 sessions: s00000 and
  // s00500 are both at 0, for example. Putting separately read runs back together must keep such
  // equals in name order. This answer, from a gateway without a pool, is the reference.
  const ListSessionsResponse on_the_loop = expect_ok(list_sessions());
  ASSERT_EQ(on_the_loop.sessions_size(), 9000);

  boost::asio::thread_pool pool(3);
  // Held as non-const until the pool is set, because gateway_ is a pointer to const and would not
  // allow the assignment.
  auto with_pool = std::make_shared<Gateway>(std::nullopt, store_, publisher_, hub_);
  // The gateway keeps a plain pointer to a pool that is local to this test, so no listing may go
  // through it once the test has returned.
  with_pool->work_pool = &pool;
  gateway_ = with_pool;
  const ListSessionsResponse on_the_pool = expect_ok(list_sessions());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(on_the_pool, on_the_loop));
  // The bytes are compared too, after decoding and encoding again. Each record has a single label,
  // so the order of map entries cannot make equal answers encode differently.
  EXPECT_EQ(codec::encode_to_vec(on_the_pool), codec::encode_to_vec(on_the_loop));

  const std::string not_utf8 = "\x22\x01\xff";  // status: not UTF-8
  std::string first_error;
  try {
    codec::decode<Session>(not_utf8);
  } catch (const Error& e) {
    first_error = e.message();
  }
  // The later row is written first and breaks in another way, so the two errors can be told apart.
  // The call must answer with the error of s01000, which comes first in the listing, whichever run
  // happens to fail first.
  inner_->put(keys::session(kNs, kAgent, "s07000"), "\xff\xff\xff");  // in a later run
  inner_->put(keys::session(kNs, kAgent, "s01000"), not_utf8);
  expect_status(list_sessions(), Code::internal,
                "Failed to fetch session metadata: " + first_error);
  // Waits for the pool's threads to finish what they were given before the pool and the other
  // locals are destroyed.
  pool.join();
}

TEST_F(SessionHandlers, DeleteRemovesTheWholeSubtreeAndTheSessionKeyLast) {
  put_session("s1");
  put_session("s2");
  put_message("s1", "m1");
  put_message("s1", "m2");
  put_message("s2", "other");
  // A step below a message, and a record of another kind below the session.
  const keys::ResourceKey step = keys::ResourceKey::make(
      kNs, {{keys::kAgent, kAgent}, {keys::kSession, "s1"}, {keys::kSessionMessage, "m1"}},
      keys::kSessionStep, "step-1");
  // These two rows are neither sessions nor messages. They prove that the delete clears whatever
  // lies below the session, at any depth and of any kind, and not just the kinds it knows.
  inner_->put(step, "x");
  inner_->put(
      keys::ResourceKey::make(kNs, {{keys::kAgent, kAgent}, {keys::kSession, "s1"}}, "Note", "n"),
      "y");
  // The removals counted below must be those of the delete alone.
  store_->clear_calls();

  EXPECT_TRUE(expect_ok(remove("s1")).success());
  // Looks at the rows themselves instead of asking the handlers, so that leftovers which no
  // operation would list are found as well.
  for (const control::kv::Entry& row : inner_->rows()) {
    EXPECT_THAT(row.key.canonical(), ::testing::Not(HasSubstr("Session/s1"))) << row.key;
    EXPECT_NE(row.key, keys::session(kNs, kAgent, "s1"));
  }
  EXPECT_TRUE(inner_->peek(keys::session(kNs, kAgent, "s2")));
  EXPECT_TRUE(inner_->peek(keys::session_message(kNs, kAgent, "s2", "other")));
  const std::vector<std::string> removed = store_->targets(StoreOp::remove);
  // Two messages, the step, the note and the session key make five. The session key comes last so
  // that a failure halfway still leaves the session in place, and the delete can be repeated to
  // finish the job.
  ASSERT_EQ(removed.size(), 5u);
  EXPECT_EQ(removed.back(), keys::session(kNs, kAgent, "s1").canonical());

  const auto event =
      codec::decode<events::LifecycleEvent>(publisher_->payloads("kovra.resource.lifecycle")[0]);
  EXPECT_EQ(event.action(), 3);
  EXPECT_EQ(event.name(), "s1");
}

TEST_F(SessionHandlers, AFailedFirstDeleteBelowTheSessionLeavesTheSessionKey) {
  put_session("s1");
  put_message("s1", "m1");
  // The fault sits on the message's key alone, so the session key could have been removed. That it
  // is still there, and that no event went out, shows that the delete stops at the first failure.
  store_->fail(StoreOp::remove, keys::session_message(kNs, kAgent, "s1", "m1").canonical(),
               Error("locked"));
  expect_status(remove("s1"), Code::internal, "Failed to delete session descendants: locked");
  EXPECT_TRUE(inner_->peek(keys::session(kNs, kAgent, "s1")));
  EXPECT_TRUE(publisher_->payloads("kovra.resource.lifecycle").empty());
}

// --- Reading ---

std::vector<std::string> ids_of(const SessionResponse& response) {
  // Keeps the order of the answer, so that comparing the ids checks the order of the messages
  // along with their presence.
  std::vector<std::string> ids;
  for (const SessionMessage& message : response.messages()) ids.push_back(message.id());
  return ids;
}

std::vector<std::string> ids_of(const ListSessionMessagesResponse& response) {
  std::vector<std::string> ids;
  for (const auto& item : response.items()) ids.push_back(item.message().id());
  return ids;
}

// The messages are stored as m3, m1, m2 to show that the order of the answer comes from the key
// names and not from the order of writing.
TEST_F(SessionHandlers, GetSessionAnswersAllOrTheNewestMessagesOldestFirst) {
  put_session("s1");
  put_message("s1", "m3");
  put_message("s1", "m1");
  put_message("s1", "m2");
  struct Case {
    std::int32_t limit;
    std::vector<std::string> ids;
  };
  // Of three messages, limit 2 drops m1, the oldest, and still answers m2 before m3. Limit 3 is
  // the exact count and 9 is more than there are; both answer everything. A limit of -1 answers
  // the record without messages.
  const Case cases[] = {
      {0, {"m1", "m2", "m3"}}, {2, {"m2", "m3"}}, {3, {"m1", "m2", "m3"}},
      {9, {"m1", "m2", "m3"}}, {-1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Cleared for each limit, so that the single read counted below is this call's read of the
    // session record.
    store_->clear_calls();
    const SessionResponse response = expect_ok(get_session("s1", c.limit));
    EXPECT_EQ(ids_of(response), c.ids);
    EXPECT_EQ(response.session_id(), "s1");
    EXPECT_EQ(response.status(), "IDLE");
    EXPECT_EQ(response.labels().at("k"), "s1");
    // The messages come with their listing: no read per message.
    EXPECT_EQ(store_->targets(StoreOp::get).size(), 1u);
    // A negative limit must not even start a listing, so all four listing operations are checked:
    // with or without values, whole or paged.
    if (c.limit < 0) {
      EXPECT_TRUE(store_->targets(StoreOp::list_keys).empty());
      EXPECT_TRUE(store_->targets(StoreOp::list_keys_page).empty());
      EXPECT_TRUE(store_->targets(StoreOp::list_entries).empty());
      EXPECT_TRUE(store_->targets(StoreOp::list_entries_page).empty());
    }
  }
}

TEST_F(SessionHandlers, UnreadableMessagesAreLoggedAndLeftOut) {
  put_session("s1");
  put_message("s1", "m1");
  inner_->put(keys::session_message(kNs, kAgent, "s1", "m2"), std::string("\xff\xff\xff", 3));
  put_message("s1", "m3", std::string(kLargeMessageBytes, 'a'));  // the value is larger still
  // m4's value is exactly at the bound: its text sized so that the whole value is 131072 bytes.
  SessionMessage exact;
  exact.set_id("m4");
  exact.add_parts()->set_content(std::string(kLargeMessageBytes - 16, 'b'));
  // Everything in the value that is not text: the id, the tags and the length prefixes. The trial
  // text is 16 bytes short of the bound so that its length needs as many prefix bytes as the final
  // one. The overhead measured here therefore still holds when the text grows to 131072 minus that
  // overhead.
  const std::size_t overhead = codec::encode_to_vec(exact).size() - (kLargeMessageBytes - 16);
  exact.mutable_parts(0)->set_content(std::string(kLargeMessageBytes - overhead, 'b'));
  const std::string value = codec::encode_to_vec(exact);
  // Guards the arithmetic above: one byte more or less would leave the bound itself untested.
  ASSERT_EQ(value.size(), kLargeMessageBytes);
  inner_->put(keys::session_message(kNs, kAgent, "s1", "m4"), value);

  // Must exist before the calls, as it collects what is logged from here on. The trace level lets
  // the summary line through as well as the warnings.
  kovra::testing::CapturedLog log("kovra::gateway::rpc::sessions=trace");
  EXPECT_THAT(ids_of(expect_ok(get_session("s1"))), ::testing::ElementsAre("m1", "m3", "m4"));
  EXPECT_THAT(ids_of(expect_ok(list_messages("s1", 10))), ::testing::ElementsAre("m1", "m3", "m4"));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("failed to decode session message"));
  // The logged size is that of the three undecodable bytes of m2, and the count is 3 although four
  // messages are stored: the one left out is not counted as loaded.
  EXPECT_THAT(text, HasSubstr("payload_bytes=3"));
  EXPECT_THAT(text, HasSubstr("loaded session message keys"));
  EXPECT_THAT(text, HasSubstr("message_count=3"));
  // Only the value above the bound is reported as large, once per operation.
  int large = 0;
  // Both operations read all four messages, and each reports m3 once, which makes two lines. m4 is
  // exactly 131072 bytes long and is not reported, so the test is for longer than the bound, not
  // for reaching it.
  for (const std::string& line : log.lines()) {
    if (line.find("session message payload is unusually large") == std::string::npos) continue;
    ++large;
    EXPECT_THAT(line, HasSubstr("SessionMessage/m3"));
  }
  EXPECT_EQ(large, 2);
}

TEST_F(SessionHandlers, ListSessionMessagesPagesBackwardsFromTheNewest) {
  put_session("s1");
  put_session("empty");
  for (const char* id : {"m1", "m2", "m3"}) put_message("s1", id);

  // A page of 2 out of three takes the newest two, oldest first. The next cursor is the oldest id
  // on the page, m2, and a cursor is exclusive, so the following page begins below m2 and repeats
  // nothing.
  const ListSessionMessagesResponse first = expect_ok(list_messages("s1", 2));
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(first.has_more());
  ASSERT_TRUE(first.has_next_before_message_id());
  EXPECT_EQ(first.next_before_message_id(), "m2");

  const ListSessionMessagesResponse second =
      expect_ok(list_messages("s1", 2, first.next_before_message_id()));
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{"m1"}));
  // The last page has no cursor at all, not an empty one. An empty cursor sent back would start
  // again from the newest message, and a client that looped on it would never end.
  EXPECT_FALSE(second.has_more());
  EXPECT_FALSE(second.has_next_before_message_id());

  // An empty cursor is no cursor; a cursor that names no message is still a position.
  EXPECT_EQ(ids_of(expect_ok(list_messages("s1", 2, ""))), ids_of(first));
  // "m25" is no stored message but sorts between m2 and m3, so the messages below it are m1 and
  // m2. A cursor thus stays usable when the message it names is gone.
  EXPECT_EQ(ids_of(expect_ok(list_messages("s1", 5, "m25"))),
            (std::vector<std::string>{"m1", "m2"}));

  // The session exists and has no messages: an empty page, not NOT_FOUND. The size 0 means the
  // default here, not a page of nothing.
  const ListSessionMessagesResponse none = expect_ok(list_messages("empty", 0));
  EXPECT_EQ(none.items_size(), 0);
  EXPECT_FALSE(none.has_more());

  // A negative size is refused before the store is touched.
  store_->clear_calls();
  expect_status(list_messages("s1", -1), Code::invalid_argument, "page_size must be non-negative");
  // Not even the session record was read, so a negative size gets the same answer whether or not
  // the session exists.
  EXPECT_TRUE(store_->calls().empty());
}

TEST_F(SessionHandlers, ListSessionMessagesPageSizesDefaultTo50AndStopAt200) {
  put_session("s1");
  // More than one store page of 512, with ids that sort in time order.
  for (int i = 0; i < 600; ++i) put_message("s1", fmt::format("m{:04}", i));
  struct Case {
    std::int32_t page_size;
    int answered;
  };
  // The newest message is m0599 in each case. The cursor is the oldest id answered, 600 minus the
  // page's length: m0550 for the default of 50, m0400 for 200 (also when 500 was asked for) and
  // m0593 for 7.
  for (const Case c : {Case{0, 50}, Case{500, 200}, Case{200, 200}, Case{7, 7}}) {
    SCOPED_TRACE(c.page_size);
    const ListSessionMessagesResponse page = expect_ok(list_messages("s1", c.page_size));
    // Asserted, not merely expected, because the next line uses the count as an index.
    ASSERT_EQ(page.items_size(), c.answered);
    EXPECT_EQ(page.items(c.answered - 1).message().id(), "m0599");
    EXPECT_EQ(page.next_before_message_id(), fmt::format("m{:04}", 600 - c.answered));
    EXPECT_TRUE(page.has_more());
  }
  // Paging through all of it in pages of 200 crosses the store's pages of 512.
  std::optional<std::string> cursor;
  std::vector<std::string> all;
  // 600 messages in pages of 200 need three rounds. The bound of ten ends the test with a failure,
  // instead of hanging it, should the cursor stop moving.
  for (int round = 0; round < 10; ++round) {
    const ListSessionMessagesResponse page = expect_ok(list_messages("s1", 200, cursor));
    std::vector<std::string> ids = ids_of(page);
    // Each page is older than the ones before it but ordered oldest first within itself, so it
    // goes in front as a whole and the collected list ends up in time order.
    all.insert(all.begin(), ids.begin(), ids.end());
    // Leave before the cursor is read, because the last page does not carry one.
    if (!page.has_more()) break;
    cursor = page.next_before_message_id();
  }
  ASSERT_EQ(all.size(), 600u);
  EXPECT_EQ(all.front(), "m0000");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

// --- Sending and stopping ---

TEST_F(SessionHandlers, SendPrintsItsLineBeforeTheSendAndAnswersTheSessionId) {
  put_session("s1");
  ::testing::internal::CaptureStdout();
  const SendMessageResponse sent = expect_ok(send("s1", "two\nlines "));
  // Sent inside the same capture and judged after it: the notice must also appear for a send that
  // fails because the session is missing.
  const Answer<SendMessageResponse> missing = send("nope", "hello");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent.session_id(), "s1");
  EXPECT_EQ(sent.reserved_text(), "");
  expect_status(missing, Code::not_found, "Session not found");
  // The caller's newline is shown escaped: the notice stays one line.
  EXPECT_THAT(printed, HasSubstr("!! Gateway received SendMessage request: session_id=s1, "
                                 "message=two\\nlines \n"));
  EXPECT_THAT(printed, HasSubstr("!! Gateway received SendMessage request: session_id=nope, "
                                 "message=hello\n"));
  // Two sends were made and one was dispatched, so the refused one gave the workers nothing to do.
  // The session now counts as busy, since nothing in this test finishes the turn; the next send
  // relies on that.
  EXPECT_EQ(publisher_->payloads("kovra.session.dispatch").size(), 1u);

  // The second send while the first still holds the lock.
  expect_status(send("s1", "again"), Code::resource_exhausted,
                "Session is currently generating a response.");
}

TEST_F(SessionHandlers, ARefusedCallerPrintsNothing) {
  put_session("s1");
  filters::AuthConfig config;
  config.mode = filters::AuthMode::kJwt;
  config.jwt_secret = "secret";
  use_auth(config);
  ::testing::internal::CaptureStdout();
  // The token is valid and covers the right namespace and agent, but another session. Only the
  // session part of the scope can refuse this call.
  const Answer<SendMessageResponse> refused =
      send("s1", "hello", bearer(token("secret", kNs, kAgent, "other")));
  // An empty output shows that the caller check runs before the notice is printed, so a refused
  // caller cannot put text into the node's output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code, Code::permission_denied);
  EXPECT_TRUE(publisher_->published().empty());
}

TEST_F(SessionHandlers, StopPublishesTheControlEventForAnIdleSession) {
  put_session("s1");
  // The session is idle and no turn is running, yet the stop succeeds. A worker that receives the
  // event must therefore expect that there is nothing to stop.
  EXPECT_TRUE(expect_ok(stop("s1")).success());
  const std::vector<std::string> sent = publisher_->payloads("kovra.session.control");
  ASSERT_EQ(sent.size(), 1u);
  const auto event = codec::decode<events::SessionControlEvent>(sent[0]);
  EXPECT_EQ(event.session_id(), "s1");
  EXPECT_EQ(event.agent(), kAgent);
  EXPECT_EQ(event.ns(), kNs);
  EXPECT_EQ(event.action(), "stop_generation");
  EXPECT_GT(event.timestamp(), 0);
}

// --- Part streams ---

TEST(SessionStreamTargets, NamesParseOrAreRefusedWithTheirTexts) {
  // The names contain a colon, a space and a slash, which could clash with the key syntax.
  // Building the canonical text and parsing it back must return them unchanged.
  const std::string good = keys::session("team:dev", "bot one", "s/1").canonical();
  const grpc::Result<streaming::SessionStreamTarget> parsed = parse_session_stream_target(good);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message;
  EXPECT_EQ(parsed.value().ns, "team:dev");
  EXPECT_EQ(parsed.value().agent, "bot one");
  EXPECT_EQ(parsed.value().session_id, "s/1");

  // Three session keys with the wrong place in the tree: no parent, two parents with the agent
  // first, and a single parent of another kind. All three are well-formed keys, so they get past
  // the key parser and must be refused by the check of the parent.
  const std::string top = keys::ResourceKey::make("team", {}, "Session", "s").canonical();
  const std::string two =
      keys::ResourceKey::make("team", {{"Agent", "a"}, {"Folder", "f"}}, "Session", "s")
          .canonical();
  const std::string other =
      keys::ResourceKey::make("team", {{"Channel", "c"}}, "Session", "s").canonical();
  // The texts show the order of the checks. A name that is no key, or whose parent path is broken,
  // is quoted together with the parser's own error. The Channel key has a correct Agent parent and
  // is refused for its kind, before the parent is looked at.
  const struct {
    std::string name;
    std::string message;
  } refused[] = {
      {"not a key",
       "invalid session resource name \"not a key\": key does not start with "
       "@Namespace: not a key"},
      {"@Namespace/team/Agent/a/@/Channel/c",
       "session resource name must identify a Session, got Channel"},
      {"@Namespace/team/Agent/@/Session/s",
       "invalid session parent in \"@Namespace/team/Agent/@/Session/s\": resource path must "
       "contain kind/name pairs: Agent"},
      {top, "session resource name must be under an Agent parent: " + top},
      {two, "session resource name must be under an Agent parent: " + two},
      {other, "session resource name must be under an Agent parent: " + other},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const grpc::Result<streaming::SessionStreamTarget> result = parse_session_stream_target(c.name);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code, Code::invalid_argument);
    EXPECT_EQ(result.status().message, c.message);
  }
  // The quoting of a name with a quote and a control character in it.
  const grpc::Result<streaming::SessionStreamTarget> quoted = parse_session_stream_target("a\"b\n");
  ASSERT_FALSE(quoted.ok());
  EXPECT_THAT(quoted.status().message,
              ::testing::StartsWith(R"(invalid session resource name "a\"b\n": )"));
}

TEST_F(SessionHandlers, BatchLimitsAndNameErrorsRegisterNothing) {
  expect_status(batch({}), Code::invalid_argument,
                "session_names must contain at least one session");
  const std::uint64_t max = gateway_->limits.max_stream_session_batch;
  ASSERT_EQ(max, 10000u);
  // The count is tested before any name is parsed.
  expect_status(batch(std::vector<std::string>(max + 1, "garbage")), Code::invalid_argument,
                fmt::format("session_names contains {} sessions, maximum is {}", max + 1, max));
  // The bad name stands between two good ones. All names are parsed before any is registered, so
  // s1 is not left behind, as the counts of registered sessions and subscriptions below confirm.
  expect_status(batch({session_name("s1"), "@Namespace/team/@/Session/s", session_name("s2")}),
                Code::invalid_argument,
                "session resource name must be under an Agent parent: @Namespace/team/@/Session/s");
  EXPECT_EQ(registered_keys(), 0u);
  EXPECT_EQ(publisher_->subscribe_calls(), 0u);

  // Exactly the maximum is accepted; repeated names count every time.
  std::vector<std::string> names;
  // The index modulo 7 names just s0 to s6, so the list has 10000 entries but seven sessions. The
  // limit applies to the entries, while the hub registers the distinct sessions.
  for (std::uint64_t i = 0; i < max; ++i) names.push_back(session_name(fmt::format("s{}", i % 7)));
  StreamAnswer<events::SessionMessagePartEvent> accepted = batch(std::move(names));
  ASSERT_TRUE(accepted.ok()) << accepted.status().message;
  EXPECT_EQ(registered_keys(), 7u);
  // Dropping the stream is what ends the registration. It takes effect before the reset returns,
  // since the next line checks the count without waiting.
  accepted.value().message.reset();
  EXPECT_EQ(registered_keys(), 0u);

  // The bound is the gateway's.
  gateway_ = std::make_shared<const Gateway>(std::nullopt, store_, publisher_, hub_, nullptr,
                                             HandlerLimits{.max_stream_session_batch = 2});
  expect_status(batch({session_name("s1"), session_name("s2"), session_name("s3")}),
                Code::invalid_argument, "session_names contains 3 sessions, maximum is 2");
  EXPECT_EQ(registered_keys(), 0u);
}

// Batches that together would watch more sessions than the node allows are refused as an
// exhausted resource, and nothing of theirs stays registered.
TEST_F(SessionHandlers, BatchesPastTheNodesListenerBoundAreRefused) {
  // The new hub goes into hub_ and not into a local, because the fixture's destructor closes the
  // hub it finds there. The gateway is then rebuilt, as it still refers to the first one.
  hub_ = std::make_shared<streaming::SessionStreamHub>(
      publisher_, runtime_.loop_executor(0),
      streaming::SessionStreamHubOptions{.stream_listeners_max = 4});
  gateway_ = std::make_shared<const Gateway>(std::nullopt, store_, publisher_, hub_);
  StreamAnswer<events::SessionMessagePartEvent> held =
      batch({session_name("s1"), session_name("s2"), session_name("s3")});
  ASSERT_TRUE(held.ok()) << held.status().message;
  // Three sessions are held and two more would make 5, above the bound of 4. The batch is refused
  // as a whole, although s4 alone would have fitted, and the count stays at 3.
  expect_status(batch({session_name("s4"), session_name("s5")}), Code::resource_exhausted,
                "Too many session stream listeners: the streams watch 3 sessions and the limit is "
                "4 (KOVRA_SESSION_STREAM_LISTENERS_MAX)");
  EXPECT_EQ(registered_keys(), 3u);
  held.value().message.reset();
  // With the first batch gone its three places are free again, and the batch that was just refused
  // fits. The bound limits what is watched now, not what has been watched in total.
  EXPECT_TRUE(batch({session_name("s4"), session_name("s5")}).ok());
}

TEST_F(SessionHandlers, BatchChecksTheScopeOfEveryTargetBeforeRegistering) {
  filters::AuthConfig config;
  config.mode = filters::AuthMode::kJwt;
  config.jwt_secret = "secret";
  use_auth(config);
  // Two tokens for the same agent: one limited to session s1, and one without a session claim,
  // which covers all sessions of the agent.
  const grpc::Metadata one_session = bearer(token("secret", kNs, kAgent, "s1"));
  const grpc::Metadata one_agent = bearer(token("secret", kNs, kAgent));
  struct Case {
    const char* what;
    const grpc::Metadata* metadata;
    std::vector<std::string> names;
    bool accepted;
  };
  // In the mixed batches the first name is allowed and the second is not. One such name refuses
  // the whole batch, so a permitted name cannot carry a neighbour in with it.
  const Case cases[] = {
      {"its own session", &one_session, {session_name("s1")}, true},
      {"a neighbour session", &one_session, {session_name("s1"), session_name("s2")}, false},
      {"another agent's session", &one_session, {session_name("s1", "other")}, false},
      {"any session of its agent", &one_agent, {session_name("s1"), session_name("s2")}, true},
      {"another agent", &one_agent, {session_name("s1"), session_name("s1", "other")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamAnswer<events::SessionMessagePartEvent> answer = batch(c.names, *c.metadata);
    EXPECT_EQ(answer.ok(), c.accepted);
    if (!answer.ok()) {
      EXPECT_EQ(answer.status().code, Code::permission_denied) << answer.status().message;
      // An accepted stream is dropped when its round of the loop ends, so the sessions counted
      // here cannot stem from an earlier case.
      EXPECT_EQ(registered_keys(), 0u);
    }
  }
}

TEST_F(SessionHandlers, ARepeatedSessionDeliversEachEventOnce) {
  StreamAnswer<events::SessionMessagePartEvent> answer =
      batch({session_name("s1"), session_name("s1"), session_name("s2")});
  ASSERT_TRUE(answer.ok()) << answer.status().message;
  // The stream is moved out and kept to the end of the test: dropping it would remove the listener
  // before the events arrive.
  PartStream stream = std::move(answer.value().message);

  for (const char* id : {"s1", "s2"}) {
    events::SessionMessagePartEvent event;
    event.set_session_id(id);
    event.set_agent(std::string(kAgent));
    event.set_ns(std::string(kNs));
    event.set_kind(2);
    // The topic is worked out from the session id and the default number of shards, the same way
    // the hub must have subscribed. An event published to another shard's topic would not reach
    // this stream, and the reads below would wait for it.
    run(publisher_->publish(control::topics::session_part_topic_for_session(
                                id, control::topics::kDefaultSessionPartShards),
                            codec::encode_to_vec(event)));
  }
  std::vector<std::string> seen;
  // Two events were published, so two reads are enough. If the repeated name had registered s1
  // twice, a second copy of its event could take the place of s2 in one of them.
  for (int i = 0; i < 2; ++i) {
    auto item = run(stream->next());
    ASSERT_TRUE(item && item->ok());
    seen.push_back(item->value().session_id());
  }
  // The two sessions may belong to different shards, whose events arrive in no fixed order, so the
  // ids are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_THAT(seen, ::testing::ElementsAre("s1", "s2"));
}

TEST_F(SessionHandlers, AFailedSubscriptionIsAnInternalStatus) {
  // Makes the next subscription fail. The hub's error must come back as the answer of the call
  // itself, so that the client does not receive a stream on which nothing would ever arrive.
  publisher_->fail_subscribes(1, "no such topic");
  StreamSessionPartsRequest request;
  request.set_ns(std::string(kNs));
  request.set_agent(std::string(kAgent));
  request.set_session_id("s1");
  expect_status(run(call_stream_row<events::SessionMessagePartEvent>(
                    "StreamSessionParts", gateway_, request_of(std::move(request)))),
                Code::internal, "Failed to subscribe to session stream: no such topic");
  // The listener must not outlast the failed subscription: it would occupy one of the node's
  // listener places with no stream left to release it.
  EXPECT_EQ(registered_keys(), 0u);
}

}  // namespace
}  // namespace kovra::gateway::handlers
