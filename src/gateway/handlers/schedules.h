#pragma once

// The schedule operations: CreateSchedule, GetSchedule, ModifySchedule, ListSchedules,
// DeleteSchedule.
//
// A schedule (records::Schedule at (ns, "Schedule", name)) sends an input message to an agent
// once, at a fixed interval or by a cron expression. What a valid schedule is and when it runs
// next belongs to the schedule model (scheduling/schedule_model.h); these operations own the
// request checks, the existence rules, the merge of a modification, the loading of lists and the
// cancellation on delete. A create or modify runs, in order: initialize_schedule (its failure is
// INVALID_ARGUMENT with the model's text), arm_schedule through the gateway's scheduler backend,
// persist_schedule. When the write fails after arming, the wake-up just armed is cancelled
// (best effort, with a warning), so that no wake-up runs for a record that was never stored.
//
// Every operation's row (policy.h) checks the caller's scope over the request's namespace, which
// need not exist. A token confined to an agent then reaches only the schedules that target that
// agent (PERMISSION_DENIED "Token scope restricted to agent: {}"): create checks the new target
// before the store is read, modify the stored target and then the new one, get and delete the
// stored target (a delete of a missing schedule still succeeds); a listing shows it only those
// schedules (reaches_agent), the others left out without a refusal. The caller never sets the
// status: a new record starts without one, a modified one carries the stored one forward. Nothing
// is published. No lock, no compare-and-swap: of two concurrent changes the later write wins, and
// the loser's wake-up stays registered.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/resources.pb.h"

namespace kovra::gateway::handlers {

// Stores a new schedule under the request's namespace (ALREADY_EXISTS "schedule already exists"
// when one is there; NOT_FOUND "Namespace not found" when the namespace is deleted), armed for
// its first run; answers the record as written.
boost::asio::awaitable<Answer<ScheduleResponse>> handle_create_schedule(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateScheduleRequest> request);

// The stored record; NOT_FOUND "schedule not found".
boost::asio::awaitable<Answer<ScheduleResponse>> handle_get_schedule(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetScheduleRequest> request);

// Replaces the definition and labels of a stored schedule (NOT_FOUND first, then INVALID_ARGUMENT
// "schedule is required"), carrying its status forward, and re-arms it.
boost::asio::awaitable<Answer<ScheduleResponse>> handle_modify_schedule(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ModifyScheduleRequest> request);

// Every schedule of the namespace that the caller reaches, unpaged, in name order, read with
// their listing (one query); a record that does not decode fails the whole call.
boost::asio::awaitable<Answer<ListSchedulesResponse>> handle_list_schedules(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListSchedulesRequest> request);

// Cancels the stored wake-up (a refusal is a warning only) and deletes the record; a missing
// schedule is no error.
boost::asio::awaitable<Answer<DeleteScheduleResponse>> handle_delete_schedule(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteScheduleRequest> request);

}  // namespace kovra::gateway::handlers
