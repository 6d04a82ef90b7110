/*
 * Answers the gateway's session calls: creating, listing, deleting and reading sessions, sending
 * to them, stopping them and streaming their message parts. A handler takes the request message
 * into its own coroutine frame, works through the gateway's key-value store, publisher or stream
 * hub, and turns failures into a call status. Message reads share decode_message, which drops a
 * value that does not decode, while ListSessions fails as a whole on such a record. ListSessions
 * also skips building its response: it encodes runs of rows, possibly on a work pool, and joins
 * the bytes at the end. Both stream handlers end in subscribe, which wraps the hub's receiver in a
 * RelayStream.
 */
#include "gateway/handlers/sessions.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/codec.h"
#include "control/pubsub/topics.h"
#include "gateway/grpc/status.h"
#include "gateway/handlers/namespaces.h"
#include "kovra/records/records.pb.h"
#include "schema/vocabulary.h"
#include "sessions/send_path.h"
#include "sessions/session_creation.h"
#include "sessions/session_labels.h"
#include "telemetry/log.h"
#include "util/quote.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/time.h"
#include "util/uuid.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using control::kv::KeyValueStore;
using grpc::CallStatus;
using grpc::Code;
using records::Session;
using records::SessionMessage;
using telemetry::field;

// constinit makes the target ready at compile time, so an event logged during static
// initialization cannot find it unconstructed.
constinit telemetry::LogTarget kLog{"kovra::gateway::rpc::sessions"};

// What CreateSession answers; no record ever holds it.
constexpr std::string_view kActive = "ACTIVE";

// Get, list messages, send and stop share this text for a missing session, so a caller sees one
// answer whichever call met it.
constexpr std::string_view kSessionNotFound = "Session not found";
constexpr std::string_view kFetchFailed = "Failed to fetch session metadata";
constexpr std::string_view kListMessagesFailed = "Failed to list session messages";
constexpr std::string_view kPublishFailed = "Failed to publish event";
constexpr std::string_view kSubscribeFailed = "Failed to subscribe to session stream";

// The answer to a failed step of creating a session.
CallStatus creation_status(const sessions::SessionCreationError& error) {
  // There is no default case, so a compiler can warn when a new Step is added. The announce step
  // breaks out to the return below, which also gives the function an answer for a value outside
  // the enumeration.
  switch (error.step()) {
    case sessions::SessionCreationError::Step::read_agent:
      return internal_status("Failed to verify agent", error);
    case sessions::SessionCreationError::Step::read_namespace:
      return namespace_read_status(error);
    case sessions::SessionCreationError::Step::write:
      return internal_status("Failed to save session state", error);
    case sessions::SessionCreationError::Step::announce:
      break;
  }
  return internal_status(kPublishFailed, error);
}

// The identifying fields that every log event of a session read carries first.
struct SessionFields {
  // These are views, not copies: they point into the request message, so the handler must keep
  // that message alive and unchanged across every await that uses them.
  std::string_view ns;
  std::string_view agent;
  std::string_view session_id;
};

template <typename... Extra>
void log_event(telemetry::Level level, std::string_view message, const SessionFields& ids,
               Extra&&... extra) {
  KOVRA_EVENT(kLog, level, message, field("ns", ids.ns), field("agent", ids.agent),
              field("session_id", ids.session_id), std::forward<Extra>(extra)...);
}

// Decodes one stored message value; logs and answers nothing for one that does not decode.
// A value above kLargeMessageBytes is logged first and still used.
std::optional<SessionMessage> decode_message(const SessionFields& ids, const keys::ResourceKey& key,
                                             const std::string& value) {
  // The size is tested before decoding, so an oversized value that also fails to decode leaves
  // both events in the log. The events carry the key and the byte count, not the payload.
  if (value.size() > kLargeMessageBytes) {
    log_event(telemetry::Level::warn, "session message payload is unusually large", ids,
              field("key", key.canonical()), field("payload_bytes", value.size()));
  }
  // Only an Error counts as an undecodable message; another exception, such as a failed
  // allocation, passes through to the caller.
  try {
    return codec::decode<SessionMessage>(value);
  } catch (const Error& error) {
    log_event(telemetry::Level::error, "failed to decode session message", ids,
              field("key", key.canonical()), field("payload_bytes", value.size()),
              field("error", error.message()));
    return std::nullopt;
  }
}

// A template because the GetSession and ListSessionMessages responses are separate types with the
// same setters. CreateSession does not use it, since it answers kActive in place of the record's
// own status.
template <typename Response>
void copy_session_head(const Session& record, Response& response) {
  response.set_session_id(record.id());
  response.set_agent(record.agent());
  response.set_status(record.status());
}

// The part stream of one subscribe_many call: the receiver's items unchanged, in order.
class RelayStream final : public grpc::ItemStream<events::SessionMessagePartEvent> {
 public:
  explicit RelayStream(streaming::SessionStreamReceiver receiver)
      : receiver_(std::move(receiver)) {}

  // Waits for the receiver's next item and hands it on as a result: an event as a value, a
  // CallStatus as an error. Passing on a status does not release the receiver, so a later call
  // asks it again; once it has ended, each further call answers nullopt.
  boost::asio::awaitable<std::optional<grpc::Result<events::SessionMessagePartEvent>>> next()
      override {
    if (!receiver_) co_return std::nullopt;
    std::optional<streaming::SessionStreamItem> item = co_await receiver_->next();
    if (!item) {
      receiver_.reset();  // the end: release the registrations at once
      co_return std::nullopt;
    }
    if (auto* event = std::get_if<streaming::SessionStreamEvent>(&*item)) {
      // The variant holds a pointer-like handle, so the first star reaches the handle and the
      // second the event. The event is copied, not moved, into the result.
      co_return grpc::Result<events::SessionMessagePartEvent>(**event);
    }
    co_return grpc::Result<events::SessionMessagePartEvent>(std::get<CallStatus>(std::move(*item)));
  }

 private:
  // Empty once the stream has ended, which is how next() knows not to ask the receiver again.
  std::optional<streaming::SessionStreamReceiver> receiver_;
};

// Registers `targets` in the gateway's hub and answers the relay stream over them.
boost::asio::awaitable<StreamAnswer<events::SessionMessagePartEvent>> subscribe(
    std::shared_ptr<const Gateway> gateway, std::vector<streaming::SessionStreamTarget> targets) {
  std::optional<Error> failure;
  try {
    // Thrown rather than returned, so that a missing hub takes the same path as a failed
    // subscription and gets the same kSubscribeFailed answer.
    if (!gateway->session_streams) throw Error("no session stream hub is configured");
    streaming::SessionStreamReceiver receiver =
        co_await gateway->session_streams->subscribe_many(std::move(targets));
    grpc::CallResponse<PartStream> response;
    response.message = std::make_unique<RelayStream>(std::move(receiver));
    co_return StreamAnswer<events::SessionMessagePartEvent>(std::move(response));
  } catch (const streaming::ListenersExhausted& error) {
    co_return CallStatus(Code::resource_exhausted, error.message());
  } catch (const Error& error) {
    failure.emplace(error);
  }
  co_return internal_status(kSubscribeFailed, *failure);
}

// How many messages GetSession answers with: nullopt for every one (message_limit 0), 0 for none
// (a negative message_limit), else message_limit.
std::optional<std::uint64_t> message_limit(const GetSessionRequest& request) {
  if (request.message_limit() == 0) return std::nullopt;
  // The clamp has to come before the cast: -1 cast directly would become 2^64 - 1 and ask for
  // practically everything, while clamped it becomes 0 and asks for nothing.
  return static_cast<std::uint64_t>(std::max(request.message_limit(), 0));
}

// Every message entry of the session, keys and values from one query.
boost::asio::awaitable<grpc::Result<std::vector<control::kv::Entry>>> list_every_message(
    KeyValueStore& store, const SessionFields& ids, const keys::ResourceList& listing) {
  auto listed = co_await attempt(store.list_entries(listing));
  if (!listed.ok()) {
    log_event(telemetry::Level::error, "failed to list session messages", ids,
              field("prefix", listing.canonical_prefix()),
              field("error", listed.error().message()));
    co_return internal_status(kListMessagesFailed, listed.error());
  }
  co_return std::move(listed.value());
}

// The first `limit` message entries in the store's paging order, a page of kMessagePageSize at a
// time, so that a small limit reads no more than one page.
boost::asio::awaitable<grpc::Result<std::vector<control::kv::Entry>>> list_first_messages(
    KeyValueStore& store, const SessionFields& ids, const keys::ResourceList& listing,
    std::uint64_t limit) {
  std::vector<control::kv::Entry> chosen;
  std::optional<std::string> cursor;
  // Each round asks for the entries after the cursor, which starts unset for the first page. The
  // loop ends when the limit is reached or a page comes back empty, so a limit above the number of
  // stored messages returns what there is.
  while (chosen.size() < limit) {
    auto page = co_await attempt(store.list_entries_page(listing, cursor, kMessagePageSize));
    if (!page.ok()) {
      log_event(telemetry::Level::error, "failed to page session message keys", ids,
                field("prefix", listing.canonical_prefix()),
                field("error", page.error().message()));
      co_return internal_status(kListMessagesFailed, page.error());
    }
    if (page.value().empty()) break;
    // Copied before the loop below moves the entries out, because the last entry of the page may
    // be among those moved and its key name would then be unspecified.
    cursor = page.value().back().key.name;
    for (control::kv::Entry& entry : page.value()) {
      // A page can hold more than is still wanted; the surplus is dropped. With a limit of 5 and 3
      // already chosen, two more entries of this page are taken.
      if (chosen.size() == limit) break;
      chosen.push_back(std::move(entry));
    }
  }
  co_return std::move(chosen);
}

// The session's messages that GetSession answers with, `limit` as message_limit gives it, in key
// order; a message that does not decode is logged and left out (decode_message).
boost::asio::awaitable<grpc::Result<std::vector<SessionMessage>>> read_messages(
    KeyValueStore& store, SessionFields ids, std::optional<std::uint64_t> limit) {
  std::vector<SessionMessage> messages;
  // An empty optional does not compare equal to 0, so "every message" passes this test and "none"
  // returns here without touching the store.
  if (limit == 0u) co_return std::move(messages);
  const keys::ResourceList listing =
      keys::session_message_prefix(ids.ns, ids.agent, ids.session_id);
  // Wrapped in an optional so that either branch can fill it in place; after the branch it always
  // holds a result.
  std::optional<grpc::Result<std::vector<control::kv::Entry>>> chosen;
  if (limit) {
    chosen.emplace(co_await list_first_messages(store, ids, listing, *limit));
  } else {
    chosen.emplace(co_await list_every_message(store, ids, listing));
  }
  if (!chosen->ok()) co_return std::move(*chosen).status();
  std::vector<control::kv::Entry>& entries = chosen->value();
  // The limit has picked entries by paging order, which need not be key order, so they are sorted
  // here for the answer. Both ways of listing then give the same order.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const control::kv::Entry& a, const control::kv::Entry& b) { return a.key < b.key; });
  log_event(telemetry::Level::info, "loaded session message keys", ids,
            field("message_key_count", entries.size()));
  messages.reserve(entries.size());
  // The limit was applied to stored entries, not to decoded ones: a limit of 3 with one
  // undecodable entry among the three answers 2 messages, and no further entry is fetched to fill
  // the gap.
  for (control::kv::Entry& entry : entries) {
    if (auto decoded = decode_message(ids, entry.key, entry.value)) {
      messages.push_back(std::move(*decoded));
    }
    // Swapping with an empty string gives the memory back at once, where clear() may keep the
    // capacity. The encoded values thus shrink away as the decoded messages grow, instead of both
    // being held in full.
    std::string().swap(entry.value);
  }
  co_return std::move(messages);
}

// ListSessions reads the rows of its listing in runs of this many.
constexpr std::size_t kSessionRunRows = 4096;

// A run of ListSessions' rows, copied out of the listing, and the part of the answer that
// reading them wrote: their ids and their items, in listing order.
struct SessionRun {
  // Stores sizes rather than views, because appending can reallocate `bytes` and leave earlier
  // views dangling. read_session_run finds the rows again by walking the sizes in the same order.
  void add(std::string_view name, std::string_view value) {
    bytes.append(name);
    bytes.append(value);
    rows.emplace_back(name.size(), value.size());
  }

  std::string bytes;                                      // each row's name, then its value
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // the sizes of each name and value
  bool started = false;  // its reading began (set by the listing's loop only)
  codec::Buffer ids;     // the session_ids fields
  codec::Buffer items;   // the sessions fields
  // The size is that of the whole encoded field, tag and length included, so that the handler can
  // cut `items` back into separate pieces and reorder them without decoding.
  std::vector<std::pair<std::int64_t, std::size_t>> item_sizes;  // each item's time and size
  std::optional<Error> unreadable;  // the first record that did not decode; it ends the run
  // Kept here so that nothing is thrown out of the reading itself; the handler rethrows it on its
  // own coroutine after all runs are done.
  std::exception_ptr failure;       // what else reading threw
};

// Reads `run`'s records, each into an item that every row reuses: the record is checked whole,
// only the fields the item shows are built, and the item is encoded at once. Then the copies
// of the rows go.
void read_session_run(SessionRun& run) {
  // Built on first use and shared by all runs. C++ makes the initialization of a local static
  // thread-safe, which matters because several pool threads can arrive here together; afterwards
  // it is const.
  static const codec::Projection as_item(
      Session::descriptor(), SessionListItem::descriptor(),
      {{Session::kLastActiveFieldNumber, SessionListItem::kLastActiveFieldNumber},
       {Session::kLabelsFieldNumber, SessionListItem::kLabelsFieldNumber}});
  // Reused for each row, so that Clear() empties the fields while protobuf can keep their memory
  // for the next record.
  SessionListItem item;
  std::string_view rows = run.bytes;
  try {
    for (const auto& [name_size, value_size] : run.rows) {
      // Rows lie end to end. With a name of 2 bytes and a value of 30, the name is bytes 0 to 1,
      // the value bytes 2 to 31, and the view then moves on by 32 to the next name.
      const std::string_view name = rows.substr(0, name_size);
      const std::string_view value = rows.substr(name_size, value_size);
      rows.remove_prefix(name_size + value_size);
      item.Clear();
      try {
        codec::decode_projected(value, as_item, item);
      } catch (const Error& error) {
        // Ends this run at its first bad record. What earlier rows wrote stays in the buffers but
        // is not sent, because the handler answers with the error instead.
        run.unreadable.emplace(error);
        break;
      }
      // The id comes from the row's key name, not from the record: the projection carries over
      // just the last active time and the labels.
      item.set_session_id(name.data(), name.size());
      codec::encode_delimited(ListSessionsResponse::kSessionIdsFieldNumber, name, run.ids);
      // The buffer's growth over the call is the item's encoded size. If it stands at 100 bytes
      // before and 148 after, 48 is recorded and the item's bytes are 100 to 147.
      const std::size_t before = run.items.bytes().size();
      codec::encode_nested(ListSessionsResponse::kSessionsFieldNumber, item, run.items);
      run.item_sizes.emplace_back(item.last_active(), run.items.bytes().size() - before);
    }
  } catch (...) {
    run.failure = std::current_exception();
  }
  std::string().swap(run.bytes);
}

// read_session_run on `pool`.
boost::asio::awaitable<void> read_session_run_on(boost::asio::thread_pool& pool, SessionRun& run) {
  co_await util::run_blocking(pool, [&run] { read_session_run(run); });
}

}  // namespace

// --- Lifecycle ---

boost::asio::awaitable<Answer<SessionResponse>> handle_create_session(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateSessionRequest> request) {
  // The references to ns and agent below point into this local, which the coroutine frame keeps
  // until the handler returns.
  CreateSessionRequest message = take_message(std::move(request));
  const std::string& ns = message.ns();
  const std::string& agent = message.agent();
  // The channel tools of a session's turns answer the channel its labels name, so a caller may
  // not name one: a session would otherwise post wherever its creator chose.
  for (const auto& [key, value] : message.labels()) {
    if (sessions::session_labels::is_node_label(key)) {
      co_return CallStatus(
          Code::invalid_argument,
          fmt::format("session label '{}' is reserved for sessions that a channel routes", key));
    }
  }

  std::optional<CallStatus> failure;
  Session record;
  // The clauses just choose the answer, which is returned once after the try. An exception of a
  // type not listed here leaves the handler.
  try {
    record = co_await sessions::create_session(
        gateway->kv, gateway->publisher, ns, agent,
        sessions::Labels(message.labels().begin(), message.labels().end()), util::now_micros());
  } catch (const sessions::AgentNotFoundError&) {
    failure = CallStatus(Code::not_found, fmt::format("Agent {} not found in ns {}", agent, ns));
  } catch (const sessions::NamespaceNotFoundError&) {
    failure = deleted_namespace_status();
  } catch (const sessions::SessionCreationError& error) {
    failure = creation_status(error);
  }
  if (failure) co_return std::move(*failure);

  SessionResponse response;
  response.set_session_id(record.id());
  response.set_agent(agent);
  response.set_status(std::string(kActive));
  *response.mutable_labels() = message.labels();
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<grpc::Encoded<ListSessionsResponse>>> handle_list_sessions(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListSessionsRequest> request) {
  ListSessionsRequest message = take_message(std::move(request));
  KeyValueStore& store = *gateway->kv;
  const keys::KindName parent{keys::kAgent, message.agent()};
  const keys::ResourceList listing =
      keys::direct_child_prefix(message.ns(), {parent}, keys::kSession);

  // One query for the keys and their records: a listed key always has its record, so no item
  // goes missing from the ids as one read per key could find. The rows are read in runs
  // (read_session_run): on the gateway's work pool while the listing goes on, else on this loop
  // as each run fills. The answer is written as the codec writes the message (the ids, then the
  // items), without building it: an agent's sessions can be a hundred thousand items, each
  // several allocations to build, count, write and free again.
  boost::asio::thread_pool* const pool = gateway->work_pool;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Held through unique_ptr because pool tasks keep references to their runs: when the vector
  // grows, it moves the pointers and the runs themselves stay where they are.
  std::vector<std::unique_ptr<SessionRun>> runs;
  std::vector<util::Task> reading;
  // Reads the last run, or starts reading it on the pool; false when it found a record that does
  // not decode, which on this loop ends the listing at once.
  const auto read_last_run = [&] {
    SessionRun& run = *runs.back();
    // Set before reading begins, so that the call after the listing does not read the same run
    // twice when the listing stopped on it.
    run.started = true;
    if (pool != nullptr) {
      reading.push_back(util::spawn(executor, read_session_run_on(*pool, run), "list sessions"));
      return true;
    }
    read_session_run(run);
    return !run.unreadable;
  };
  // Answers whether the listing should go on. A full run is handed over when the next row arrives,
  // not when its last row is added: 10,000 rows make runs of 4096, 4096 and 1808, the first two
  // read during the listing and the third after it.
  auto add_row = [&](const keys::ResourceKey& key, std::string_view value) {
    if (!listing.contains(key)) return true;
    if (runs.empty() || runs.back()->rows.size() == kSessionRunRows) {
      if (!runs.empty() && !read_last_run()) return false;
      runs.push_back(std::make_unique<SessionRun>());
    }
    runs.back()->add(key.name, value);
    return true;
  };
  auto listed = co_await attempt(store.visit_entries(listing, add_row));
  // Reads the final, usually partly filled run. The result is not needed here, because the loop
  // below looks at each run's `unreadable`. With no rows there is no run, and the answer is empty.
  if (!runs.empty() && !runs.back()->started) read_last_run();
  // Must come before any return below, even when the listing failed, since the tasks still use
  // runs that this frame owns. It also ensures that the runs' results are complete before they are
  // looked at.
  co_await util::join_all_or_abort(std::move(reading));
  if (!listed.ok()) co_return internal_status("Failed to list sessions", listed.error());
  // Goes through the runs in listing order, not in the order they finished, so the first failing
  // run decides the answer however the pool scheduled them.
  for (const std::unique_ptr<SessionRun>& run : runs) {
    if (run->failure) std::rethrow_exception(run->failure);
    if (run->unreadable) co_return internal_status(kFetchFailed, *run->unreadable);
  }

  // Each item's place in the answer's order: last active first, listing order among equals.
  struct Placed {
    std::int64_t last_active;
    // A view into a run's items buffer, so the runs must stay alive and unchanged until the answer
    // has been put together.
    std::string_view bytes;
  };
  std::vector<Placed> order;
  std::size_t size = 0;
  for (const std::unique_ptr<SessionRun>& run : runs) {
    size += run->ids.bytes().size() + run->items.bytes().size();
    std::string_view items = run->items.bytes();
    for (const auto& [last_active, item_size] : run->item_sizes) {
      order.push_back({last_active, items.substr(0, item_size)});
      items.remove_prefix(item_size);
    }
  }
  // Moves just times and views, not item bytes. Times 5, 9, 5 come out as 9, then the first 5,
  // then the second; stability is what keeps the two equal ones in listing order.
  std::stable_sort(order.begin(), order.end(),
                   [](const Placed& a, const Placed& b) { return a.last_active > b.last_active; });
  grpc::Encoded<ListSessionsResponse> answer;
  answer.bytes.reserve(size);
  // Protobuf reads repeated fields in the order they appear, so joining the runs' pieces gives the
  // same message as encoding it in one go. The ids keep listing order while the items follow
  // last_active, so the two need not match by position.
  for (const std::unique_ptr<SessionRun>& run : runs) answer.bytes.append(run->ids.bytes());
  for (const Placed& placed : order) answer.bytes.append(placed.bytes);
  co_return respond(std::move(answer));
}

boost::asio::awaitable<Answer<DeleteSessionResponse>> handle_delete_session(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteSessionRequest> request) {
  DeleteSessionRequest message = take_message(std::move(request));
  const std::string& ns = message.ns();
  const std::string& id = message.session_id();

  // What lies below the session goes before the session record itself. If this step fails the
  // record is still there, and the delete can be repeated. The session is not read first, so this
  // handler has no not-found answer of its own.
  auto below = co_await attempt(
      control::kv::delete_descendants(gateway->kv, keys::session_parent(ns, message.agent(), id)));
  if (!below.ok()) co_return internal_status("Failed to delete session descendants", below.error());
  auto removed = co_await attempt(gateway->kv->remove(keys::session(ns, message.agent(), id)));
  if (!removed.ok()) co_return internal_status("Failed to delete session", removed.error());

  // Announced after the removals, so listeners do not hear of a deletion that then fails. A
  // publishing failure is still answered as an error although the session's keys are already gone.
  auto published =
      co_await announce_change(gateway->publisher, std::string(schema::kSessionResourceType), ns,
                               id, schema::kLifecycleDeleted);
  if (!published.ok()) co_return internal_status(kPublishFailed, published.error());

  DeleteSessionResponse response;
  response.set_success(true);
  co_return respond(std::move(response));
}

// --- Reading ---

boost::asio::awaitable<Answer<SessionResponse>> handle_get_session(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetSessionRequest> request) {
  GetSessionRequest message = take_message(std::move(request));
  const SessionFields ids{message.ns(), message.agent(), message.session_id()};
  KeyValueStore& store = *gateway->kv;

  const keys::ResourceKey session_key = keys::session(ids.ns, ids.agent, ids.session_id);
  // Reading has three outcomes: a failed read, a successful read that found nothing, and a record.
  // The first two are kept apart so that a store failure is not reported as a missing session.
  auto record = co_await read_record<Session>(store, session_key);
  if (!record.ok()) {
    log_event(telemetry::Level::error, "failed to fetch session metadata", ids,
              field("key", session_key.canonical()), field("error", record.error().message()));
    co_return internal_status(kFetchFailed, record.error());
  }
  if (!record.value()) {
    log_event(telemetry::Level::warn, "session not found", ids,
              field("key", session_key.canonical()));
    co_return fixed_status(Code::not_found, kSessionNotFound);
  }

  // `ids` and the limit both come from `message`, which stays in this frame while the messages are
  // read. Undecodable messages do not fail the call; they are missing from the count logged below.
  grpc::Result<std::vector<SessionMessage>> messages =
      co_await read_messages(store, ids, message_limit(message));
  if (!messages.ok()) co_return std::move(messages).status();
  log_event(telemetry::Level::info, "loaded session messages", ids,
            field("message_count", messages.value().size()));

  SessionResponse response;
  copy_session_head(*record.value(), response);
  for (SessionMessage& item : messages.value()) *response.add_messages() = std::move(item);
  *response.mutable_labels() = record.value()->labels();
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<ListSessionMessagesResponse>> handle_list_session_messages(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListSessionMessagesRequest> request) {
  ListSessionMessagesRequest message = take_message(std::move(request));
  if (message.page_size() < 0) {
    co_return fixed_status(Code::invalid_argument, "page_size must be non-negative");
  }
  // Zero means the default page and a larger request is cut to kMaxMessagePage without an error.
  // Negative sizes were refused above, so the conversion to size_t cannot wrap.
  const std::size_t page = message.page_size() == 0
                               ? kDefaultMessagePage
                               : std::min(message.page_size(), kMaxMessagePage);
  const SessionFields ids{message.ns(), message.agent(), message.session_id()};
  KeyValueStore& store = *gateway->kv;

  auto record =
      co_await read_record<Session>(store, keys::session(ids.ns, ids.agent, ids.session_id));
  if (!record.ok()) co_return internal_status(kFetchFailed, record.error());
  if (!record.value()) co_return fixed_status(Code::not_found, kSessionNotFound);

  const keys::ResourceList listing =
      keys::session_message_prefix(ids.ns, ids.agent, ids.session_id);
  std::optional<std::string> cursor;
  // An empty id counts as no id, so reading starts at the newest end, as for a first page.
  if (message.has_before_message_id() && !message.before_message_id().empty()) {
    cursor = message.before_message_id();
  }
  // One more than the page, to learn whether older messages exist.
  const std::size_t target = page + 1;
  std::vector<SessionMessage> collected;
  // Counts decoded messages, so an undecodable one does not use up a place and further pages are
  // read to fill the answer. The cursor advances by the stored entries, so even a page with
  // nothing decodable moves the loop forward.
  while (collected.size() < target) {
    auto entries = co_await attempt(store.list_entries_page(listing, cursor, kMessagePageSize));
    if (!entries.ok()) co_return internal_status(kListMessagesFailed, entries.error());
    if (entries.value().empty()) break;
    cursor = entries.value().back().key.name;
    for (const control::kv::Entry& entry : entries.value()) {
      if (collected.size() == target) break;
      if (auto decoded = decode_message(ids, entry.key, entry.value)) {
        collected.push_back(std::move(*decoded));
      }
    }
  }

  // With a page of 2 and m5, m4, m3 collected newest first, has_more is true, m3 is dropped, and
  // the reversal gives m4, m5: the answer runs from oldest to newest.
  const bool has_more = collected.size() > page;
  if (has_more) collected.resize(page);
  std::reverse(collected.begin(), collected.end());

  ListSessionMessagesResponse response;
  copy_session_head(*record.value(), response);
  response.set_has_more(has_more);
  // After the reversal the front is the oldest message sent, so the next call goes on below it.
  // This relies on a message's id being its key's name, because the id comes back as the paging
  // cursor.
  if (has_more && !collected.empty()) response.set_next_before_message_id(collected.front().id());
  for (SessionMessage& item : collected) *response.add_items()->mutable_message() = std::move(item);
  co_return respond(std::move(response));
}

// --- Sending and stopping ---

boost::asio::awaitable<Answer<SendMessageResponse>> handle_send_message(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<SendMessageRequest> request) {
  SendMessageRequest message = take_message(std::move(request));
  telemetry::print_notice(
      fmt::format("!! Gateway received SendMessage request: session_id={}, message={}",
                  message.session_id(), message.message()));

  std::optional<CallStatus> failure;
  // The specific errors each get a status a caller can act on. The Error clause must stay last,
  // since clauses are tried in order and it would take any of them that derives from Error.
  try {
    co_await sessions::send_message(
        gateway->kv, gateway->publisher, message.ns(), message.agent(), message.session_id(),
        message.message(), sessions::Labels(message.labels().begin(), message.labels().end()),
        util::now_micros(), gateway->limits.session_processing_timeout_seconds, gateway->node_id);
  } catch (const sessions::SessionCurrentlyProcessingError&) {
    failure = fixed_status(Code::resource_exhausted, "Session is currently generating a response.");
  } catch (const sessions::EmptyMessageError&) {
    failure = fixed_status(Code::invalid_argument, "message content is required");
  } catch (const sessions::SessionNotFoundError&) {
    failure = fixed_status(Code::not_found, kSessionNotFound);
  } catch (const sessions::NamespaceNotFoundError&) {
    failure = deleted_namespace_status();
  } catch (const Error& error) {
    failure = internal_status("Failed to send message", error);
  }
  if (failure) co_return std::move(*failure);

  SendMessageResponse response;
  response.set_session_id(message.session_id());
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<StopSessionGenerationResponse>> handle_stop_session_generation(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<StopSessionGenerationRequest> request) {
  StopSessionGenerationRequest message = take_message(std::move(request));
  // The session is looked up first, so that a stop for one that does not exist is answered as
  // not_found and publishes nothing.
  auto record = co_await read_record<Session>(
      *gateway->kv, keys::session(message.ns(), message.agent(), message.session_id()));
  if (!record.ok()) co_return internal_status("Failed to fetch session", record.error());
  if (!record.value()) co_return fixed_status(Code::not_found, kSessionNotFound);

  events::SessionControlEvent event;
  event.set_session_id(message.session_id());
  event.set_agent(message.agent());
  event.set_ns(message.ns());
  event.set_action(std::string(schema::kStopGeneration));
  event.set_timestamp(util::now_micros());
  // Takes its arguments by value and captures nothing: parameters are kept in the coroutine frame,
  // whereas captures would live in the lambda object. Getting the publisher inside the coroutine
  // lets attempt turn an Error from that step into the same failed result as one from publishing.
  auto publish = [](std::shared_ptr<const Gateway> gateway,
                    std::string payload) -> boost::asio::awaitable<void> {
    co_await control::pubsub::require_publisher(gateway->publisher)
        .publish(control::topics::kSessionControlTopic, payload);
  };
  auto published = co_await attempt(publish(gateway, codec::encode_to_vec(event)));
  if (!published.ok()) co_return internal_status("Failed to publish stop event", published.error());

  StopSessionGenerationResponse response;
  // Success means that the stop event was published, not that generation has ended; nothing here
  // waits for that.
  response.set_success(true);
  co_return respond(std::move(response));
}

// --- Part streams ---

boost::asio::awaitable<StreamAnswer<events::SessionMessagePartEvent>> handle_stream_session_parts(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<StreamSessionPartsRequest> request) {
  StreamSessionPartsRequest message = take_message(std::move(request));
  std::vector<streaming::SessionStreamTarget> targets;
  // The strings are moved out, so `message` must not be read for them after this point. No session
  // record is looked up before subscribing.
  targets.emplace_back(std::move(*message.mutable_ns()), std::move(*message.mutable_agent()),
                       std::move(*message.mutable_session_id()));
  co_return co_await subscribe(std::move(gateway), std::move(targets));
}

// Checks the batch size, then parses the names into scopes in request order, duplicates included.
// The size checks come first so that an oversized batch is refused before any name is parsed. The
// limit itself is allowed: with a maximum of 50, 50 names pass and 51 are refused.
grpc::Result<std::vector<Scope>> session_batch_scopes(
    const Gateway& gateway, const StreamSessionPartsBatchRequest& request) {
  const auto& names = request.session_names();
  const auto count = static_cast<std::uint64_t>(names.size());
  if (count == 0) {
    return fixed_status(Code::invalid_argument, "session_names must contain at least one session");
  }
  const std::uint64_t max = gateway.limits.max_stream_session_batch;
  if (count > max) {
    return CallStatus(Code::invalid_argument,
                      fmt::format("session_names contains {} sessions, maximum is {}", count, max));
  }
  std::vector<Scope> scopes;
  scopes.reserve(names.size());
  for (const std::string& name : names) {
    grpc::Result<streaming::SessionStreamTarget> target = parse_session_stream_target(name);
    // One bad name refuses the whole batch with that name's own error, and the scopes gathered so
    // far are discarded.
    if (!target.ok()) return std::move(target).status();
    streaming::SessionStreamTarget& parsed = target.value();
    scopes.push_back(
        Scope{std::move(parsed.ns), std::move(parsed.agent), std::move(parsed.session_id)});
  }
  return scopes;
}

boost::asio::awaitable<StreamAnswer<events::SessionMessagePartEvent>>
handle_stream_session_parts_batch(std::shared_ptr<const Gateway> gateway,
                                  grpc::CallRequest<StreamSessionPartsBatchRequest> request) {
  // Uses the scopes already attached to the request instead of parsing the names again. They are
  // shared and const, so the targets below are built from copies.
  const std::shared_ptr<const BatchScopes> batch = batch_scopes_of(request);
  if (!batch) co_return fixed_status(Code::internal, "the batch rule read no session names");
  std::vector<streaming::SessionStreamTarget> targets;
  targets.reserve(batch->scopes.size());
  for (const Scope& scope : batch->scopes)
    targets.emplace_back(scope.ns, scope.agent, scope.session);
  co_return co_await subscribe(std::move(gateway), std::move(targets));
}

// Accepts a name in three steps: it must parse as a canonical key, be of the Session kind, and
// have exactly one parent, an Agent. Each failure is an invalid_argument that names what was
// wrong, and the parse errors are caught here, so callers get a result and not an exception.
grpc::Result<streaming::SessionStreamTarget> parse_session_stream_target(std::string_view name) {
  const auto invalid = [](std::string message) {
    return CallStatus(Code::invalid_argument, std::move(message));
  };
  keys::ResourceKey key;
  try {
    key = keys::ResourceKey::parse_canonical(name);
  } catch (const Error& error) {
    return invalid(fmt::format("invalid session resource name {}: {}", util::debug_quoted(name),
                               error.message()));
  }
  if (key.kind != keys::kSession) {
    return invalid(fmt::format("session resource name must identify a Session, got {}", key.kind));
  }
  std::vector<keys::ResourceSegment> parents;
  try {
    parents = keys::parse_path(key.path);
  } catch (const Error& error) {
    return invalid(
        fmt::format("invalid session parent in {}: {}", util::debug_quoted(name), error.message()));
  }
  // The size is tested first, so front() is not called on an empty path. A session nested deeper
  // is refused even if one of its parents is an Agent, because the target has room for a single
  // agent name.
  if (parents.size() != 1 || parents.front().kind != keys::kAgent) {
    return invalid(fmt::format("session resource name must be under an Agent parent: {}", name));
  }
  return streaming::SessionStreamTarget(std::move(key.ns), std::move(parents.front().name),
                                        std::move(key.name));
}

}  // namespace kovra::gateway::handlers
