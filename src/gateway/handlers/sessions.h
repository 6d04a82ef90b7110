#pragma once

// The session operations: CreateSession, ListSessions, DeleteSession, GetSession,
// ListSessionMessages, SendMessage, StopSessionGeneration, and the two part streams
// StreamSessionParts and StreamSessionPartsBatch.
//
// A session's record (records::Session) lives under its agent at (ns, [Agent/agent], "Session",
// id); its messages, one records::SessionMessage per user message and per assistant reply, live
// under the session with their version 7 ids as names, so name order is time order. The texts
// of the request (ns, agent, session id) are used as received, without validation.
//
// Every operation's row guards it with the caller's scope over the namespace, the agent and,
// where the request names one, the session (policy.h); a refusal is the answer, before anything
// else happens. None takes a lock: SendMessage's send path serialises senders through the
// session record itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/policy.h"
#include "gateway/handlers/resource_frame.h"
#include "gateway/streaming/session_stream_hub.h"
#include "kovra/events/events.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"

namespace kovra::gateway::handlers {

// Message pages of GetSession (keys) and ListSessionMessages (entries).
inline constexpr std::uint64_t kMessagePageSize = 512;
// A stored message longer than this is logged as unusually large, and used all the same.
inline constexpr std::size_t kLargeMessageBytes = 131072;
inline constexpr std::int32_t kDefaultMessagePage = 50;
inline constexpr std::int32_t kMaxMessagePage = 200;

using PartStream = grpc::ItemStreamPtr<events::SessionMessagePartEvent>;
template <typename Item>
using StreamAnswer = grpc::Result<grpc::CallResponse<grpc::ItemStreamPtr<Item>>>;

// --- Lifecycle ---

// Creates a session of the request's agent: INVALID_ARGUMENT "session label '{}' is reserved for
// sessions that a channel routes" for a label under the node's own prefix (session_labels.h),
// which only channel routing sets; NOT_FOUND "Agent {agent} not found in ns {ns}" when
// the agent has no record and NOT_FOUND "Namespace not found" when its namespace is deleted
// (nothing is written either way), else a new record (version 7 id, "IDLE", now as
// creation and last activity, the request's labels), then its created event on
// "kovra.resource.lifecycle". Answers "ACTIVE" although the record says "IDLE". A failed publish
// answers INTERNAL "Failed to publish event: {}" and leaves the session stored.
boost::asio::awaitable<Answer<SessionResponse>> handle_create_session(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateSessionRequest> request);

// The agent's session ids in name order, and one item per session, most recently active first
// (equal times keep name order), from one listing of the records. A record that does not decode
// fails the call. The answer is written as its encoding, as it is read.
boost::asio::awaitable<Answer<grpc::Encoded<ListSessionsResponse>>> handle_list_sessions(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListSessionsRequest> request);

// Deletes everything stored below the session, then the session key, then publishes the deleted
// event; the session need not exist. Nothing is rolled back after a failure.
boost::asio::awaitable<Answer<DeleteSessionResponse>> handle_delete_session(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteSessionRequest> request);

// --- Reading ---

// The session's record with its messages, oldest first: all of them for `message_limit` 0, the
// newest N for N above 0, none (and no listing) for a negative limit, listed with their values
// (one query, or one per page of kMessagePageSize). A message that does not decode is logged
// and left out; a listing that fails answers INTERNAL "Failed to list session messages: {}".
boost::asio::awaitable<Answer<SessionResponse>> handle_get_session(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetSessionRequest> request);

// One page of the session's messages, paging backwards from `before_message_id` (absent or
// empty: from the newest): the newest `page_size` messages below the cursor (0: 50; at most
// 200), oldest first, with `has_more` and the cursor of the next page. INVALID_ARGUMENT
// "page_size must be non-negative" for a negative size, before the store is touched.
boost::asio::awaitable<Answer<ListSessionMessagesResponse>> handle_list_session_messages(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListSessionMessagesRequest> request);

// --- Sending and stopping ---

// Prints "!! Gateway received SendMessage request: session_id={}, message={}" (after the caller
// check, before the send, also when the send then fails) and runs the send path. Answers the
// session id in field 4; a busy session is RESOURCE_EXHAUSTED, a blank message INVALID_ARGUMENT,
// a missing session NOT_FOUND, a deleted namespace NOT_FOUND "Namespace not found", anything else
// INTERNAL "Failed to send message: {}".
boost::asio::awaitable<Answer<SendMessageResponse>> handle_send_message(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<SendMessageRequest> request);

// Publishes a "stop_generation" SessionControlEvent on "kovra.session.control" once the session
// record is found under the request's agent; it neither waits for the worker nor learns
// whether a turn was running.
boost::asio::awaitable<Answer<StopSessionGenerationResponse>> handle_stop_session_generation(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<StopSessionGenerationRequest> request);

// --- Part streams ---

// Registers the one session (which need not exist) in the gateway's hub and answers its relay
// stream; the registration is complete when this returns. INTERNAL "Failed to subscribe to
// session stream: {}" when the hub cannot subscribe, RESOURCE_EXHAUSTED with the hub's text when
// the streams of the node already watch as many sessions as they may. Dropping the stream removes
// the listener.
boost::asio::awaitable<StreamAnswer<events::SessionMessagePartEvent>> handle_stream_session_parts(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<StreamSessionPartsRequest> request);

// The same for a list of session resource names, registered with one listener: the sessions
// that the row's batch rule read (session_batch_scopes) and attached to the call, having checked
// the caller's scope on every one of them (namespace, agent and session) when it has claims: a
// token scoped to one session must not watch its neighbours by naming them in a batch. A refusal
// leaves nothing registered.
boost::asio::awaitable<StreamAnswer<events::SessionMessagePartEvent>>
handle_stream_session_parts_batch(std::shared_ptr<const Gateway> gateway,
                                  grpc::CallRequest<StreamSessionPartsBatchRequest> request);

// The sessions a batch names, as the scopes of the batch rule: refuses an empty list and one
// longer than the gateway's max_stream_session_batch before parsing anything, then parses every
// name in order (parse_session_stream_target), the first failure answering.
grpc::Result<std::vector<Scope>> session_batch_scopes(
    const Gateway& gateway, const StreamSessionPartsBatchRequest& request);

// The session named by its canonical key text: a key of kind "Session" under exactly one
// "Agent" parent. Anything else is an INVALID_ARGUMENT status naming what was wrong.
grpc::Result<streaming::SessionStreamTarget> parse_session_stream_target(std::string_view name);

}  // namespace kovra::gateway::handlers
