// Checks, through the descriptors, the facts of the schema that the codec and the gateway rely
// on and that a slip in a .proto file would change silently: method names and order, request and
// response types, streaming flags, field numbers, types and presence, gaps, oneofs.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "schema/gateway_service.h"

namespace kovra::schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Returns null when the pool has no message of that name, so callers assert on the result before
// they use it. The descriptor belongs to the pool and must not be deleted. The name has to be
// fully qualified, package included, such as "kovra.records.Agent".
const Descriptor* find_message(std::string_view full_name) {
  gateway_service();  // keeps every schema file linked
  // The generated pool knows only the .proto files whose generated code is in this binary. A file
  // the linker dropped would make its messages look missing even though the schema is right.
  return DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
}

// Every file of the schema: the service's file and what it imports, transitively, without the
// well-known types.
std::vector<const FileDescriptor*> schema_files() {
  // Filled in the order the walk reaches the files, which follows the import lists. Callers should
  // not depend on that order.
  std::vector<const FileDescriptor*> files;
  // Pointers are enough to tell files apart, because a pool holds one descriptor per file. The set
  // keeps a file that several others import from being listed twice.
  std::set<const FileDescriptor*> seen;
  std::vector<const FileDescriptor*> todo = {gateway_service().file()};
  while (!todo.empty()) {
    const FileDescriptor* file = todo.back();
    todo.pop_back();
    // The insert comes first, so a well-known file is marked as seen too and is dropped at once if
    // another import leads to it. Since `continue` also skips the loop below, the imports of a
    // google.protobuf file are not followed.
    if (!seen.insert(file).second || file->package() == "google.protobuf") continue;
    files.push_back(file);
    // Only direct imports are added here. Indirect ones follow when their importer is popped in a
    // later round.
    for (int i = 0; i < file->dependency_count(); ++i) todo.push_back(file->dependency(i));
  }
  return files;
}

// Every message of the schema, map entries left out.
std::vector<const Descriptor*> schema_messages() {
  std::vector<const Descriptor*> messages;
  // Reads the messages declared at file level. That is how map entries drop out: protoc turns each
  // map field into a nested entry type inside the message that holds it.
  for (const FileDescriptor* file : schema_files()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages.push_back(file->message_type(i));
    }
  }
  return messages;
}

// One expected row of the service. The views point at string literals, which lets the table be
// constexpr. There is no column for client streaming, because the test expects it to be false for
// every row.
struct Method {
  std::string_view name;
  std::string_view request;
  std::string_view response;
  bool server_streaming;
};

// Rows stand in the order in which the service declares its methods, since the test pairs them by
// index. A new method needs its row at the same position. Type names without a dot are completed
// by qualified(), and types from another package, such as the event messages that the streams
// return, are written in full.
constexpr Method kMethods[] = {
    {"CreateAgent", "CreateAgentRequest", "AgentResponse", false},
    {"GetAgent", "GetAgentRequest", "GetAgentResponse", false},
    {"ModifyAgent", "ModifyAgentRequest", "AgentResponse", false},
    {"ListAgents", "ListAgentsRequest", "ListAgentsResponse", false},
    {"GetKnowledge", "GetKnowledgeRequest", "KnowledgeResponse", false},
    {"SearchKnowledge", "SearchKnowledgeRequest", "SearchKnowledgeResponse", false},
    {"CreateNamespaceKnowledge", "CreateNamespaceKnowledgeRequest", "NamespaceKnowledgeResponse",
     false},
    {"GetNamespaceKnowledge", "GetNamespaceKnowledgeRequest", "NamespaceKnowledgeResponse", false},
    {"ListNamespaceKnowledge", "ListNamespaceKnowledgeRequest", "ListNamespaceKnowledgeResponse",
     false},
    {"DeleteNamespaceKnowledge", "DeleteNamespaceKnowledgeRequest",
     "DeleteNamespaceKnowledgeResponse", false},
    {"CreateSession", "CreateSessionRequest", "SessionResponse", false},
    {"GetSession", "GetSessionRequest", "SessionResponse", false},
    {"ListSessionMessages", "ListSessionMessagesRequest", "ListSessionMessagesResponse", false},
    {"ListSessions", "ListSessionsRequest", "ListSessionsResponse", false},
    {"DeleteSession", "DeleteSessionRequest", "DeleteSessionResponse", false},
    {"SendMessage", "SendMessageRequest", "SendMessageResponse", false},
    {"StopSessionGeneration", "StopSessionGenerationRequest", "StopSessionGenerationResponse",
     false},
    {"StreamSessionParts", "StreamSessionPartsRequest", "kovra.events.SessionMessagePartEvent",
     true},
    {"StreamSessionPartsBatch", "StreamSessionPartsBatchRequest",
     "kovra.events.SessionMessagePartEvent", true},
    {"CreateChannel", "CreateChannelRequest", "ChannelResponse", false},
    {"GetChannel", "GetChannelRequest", "ChannelResponse", false},
    {"ModifyChannel", "ModifyChannelRequest", "ChannelResponse", false},
    {"ListChannels", "ListChannelsRequest", "ListChannelsResponse", false},
    {"DeleteChannel", "DeleteChannelRequest", "DeleteChannelResponse", false},
    {"PostChannelMessage", "PostChannelMessageRequest", "PostChannelMessageResponse", false},
    {"GetChannelMessage", "GetChannelMessageRequest", "ChannelMessageResponse", false},
    {"ListChannelMessages", "ListChannelMessagesRequest", "ListChannelMessagesResponse", false},
    {"CreateChannelSubscription", "CreateChannelSubscriptionRequest", "ChannelSubscriptionResponse",
     false},
    {"GetChannelSubscription", "GetChannelSubscriptionRequest", "ChannelSubscriptionResponse",
     false},
    {"ModifyChannelSubscription", "ModifyChannelSubscriptionRequest", "ChannelSubscriptionResponse",
     false},
    {"ListChannelSubscriptions", "ListChannelSubscriptionsRequest",
     "ListChannelSubscriptionsResponse", false},
    {"DeleteChannelSubscription", "DeleteChannelSubscriptionRequest",
     "DeleteChannelSubscriptionResponse", false},
    {"StreamChannelEvents", "StreamChannelEventsRequest", "kovra.events.ChannelEvent", true},
    {"CreateSchedule", "CreateScheduleRequest", "ScheduleResponse", false},
    {"GetSchedule", "GetScheduleRequest", "ScheduleResponse", false},
    {"ModifySchedule", "ModifyScheduleRequest", "ScheduleResponse", false},
    {"ListSchedules", "ListSchedulesRequest", "ListSchedulesResponse", false},
    {"DeleteSchedule", "DeleteScheduleRequest", "DeleteScheduleResponse", false},
    {"CreateNamespace", "CreateNamespaceRequest", "NamespaceResponse", false},
    {"GetNamespace", "GetNamespaceRequest", "NamespaceResponse", false},
    {"DeleteNamespace", "DeleteNamespaceRequest", "NamespaceResponse", false},
    {"ListNamespaces", "ListNamespacesRequest", "ListNamespacesResponse", false},
    {"CreateAgentTemplate", "CreateAgentTemplateRequest", "AgentTemplateResponse", false},
    {"GetAgentTemplate", "GetAgentTemplateRequest", "AgentTemplateResponse", false},
    {"ListAgentTemplates", "ListAgentTemplatesRequest", "ListAgentTemplatesResponse", false},
    {"DeleteAgentTemplate", "DeleteAgentTemplateRequest", "DeleteAgentTemplateResponse", false},
    {"CreateMcpServer", "CreateMcpServerRequest", "McpServerResponse", false},
    {"GetMcpServer", "GetMcpServerRequest", "McpServerResponse", false},
    {"ListMcpServers", "ListMcpServersRequest", "ListMcpServersResponse", false},
    {"DeleteMcpServer", "DeleteMcpServerRequest", "DeleteMcpServerResponse", false},
    {"CreateMcpServerBinding", "CreateMcpServerBindingRequest", "McpServerBindingResponse", false},
    {"GetMcpServerBinding", "GetMcpServerBindingRequest", "McpServerBindingResponse", false},
    {"ListMcpServerBindings", "ListMcpServerBindingsRequest", "ListMcpServerBindingsResponse",
     false},
    {"DeleteMcpServerBinding", "DeleteMcpServerBindingRequest", "DeleteMcpServerBindingResponse",
     false},
};

// Unqualified names are in the service's own package.
std::string qualified(std::string_view name) {
  // A single dot is enough for a name to count as complete. "GetAgentRequest" becomes
  // "kovra.gateway.GetAgentRequest", while "kovra.events.ChannelEvent" is returned as it stands.
  if (name.find('.') != std::string_view::npos) return std::string(name);
  return "kovra.gateway." + std::string(name);
}

// Walks the service and the table side by side. A method inserted into the .proto without a row
// stops at the count; a swap of two methods keeps the count and shows up as name mismatches at
// both positions.
TEST(SchemaTest, GatewayServiceDeclaresEveryMethodInOrder) {
  const ServiceDescriptor& service = gateway_service();
  EXPECT_EQ(service.full_name(), "kovra.gateway.GatewayService");
  // This has to be an ASSERT: with more methods in the service than rows in the table, the loop
  // would read past the end of kMethods. The cast gives both sides the same signedness.
  ASSERT_EQ(service.method_count(), static_cast<int>(std::size(kMethods)));
  for (int i = 0; i < service.method_count(); ++i) {
    const MethodDescriptor* method = service.method(i);
    const Method& expected = kMethods[i];
    // The position is printed counting from 1, so index 0 is reported as "method 1". The later
    // checks print the expected name instead.
    EXPECT_EQ(method->name(), expected.name) << "method " << i + 1;
    // Full names are compared, so a type with the same short name in another package does not
    // pass.
    EXPECT_EQ(method->input_type()->full_name(), qualified(expected.request)) << expected.name;
    EXPECT_EQ(method->output_type()->full_name(), qualified(expected.response)) << expected.name;
    EXPECT_FALSE(method->client_streaming()) << expected.name;
    EXPECT_EQ(method->server_streaming(), expected.server_streaming) << expected.name;
  }
}

// Repeats part of the table check on purpose with its own list: changing a method to streaming in
// both the .proto and kMethods still fails here. The vector comparison also fixes the order in
// which the three are declared.
TEST(SchemaTest, ExactlyThreeMethodsStream) {
  const ServiceDescriptor& service = gateway_service();
  std::vector<std::string> streaming;
  for (int i = 0; i < service.method_count(); ++i) {
    if (service.method(i)->server_streaming()) streaming.push_back(service.method(i)->name());
  }
  EXPECT_EQ(streaming, (std::vector<std::string>{"StreamSessionParts", "StreamSessionPartsBatch",
                                                 "StreamChannelEvents"}));
}

// How a field is declared, as far as the tests tell it apart. kPlain means singular without the
// `optional` keyword, and that includes message fields, although those track presence anyway. A
// map is a repeated field to the descriptors, but gets a value of its own here.
enum class Shape { kPlain, kOptional, kRepeated, kMap };

// One expected field. The message name is fully qualified and the field name is spelled as in the
// .proto. For a map, the type is that of the generated entry, so such rows say TYPE_MESSAGE.
struct Field {
  std::string_view message;
  std::string_view name;
  int number;
  FieldDescriptor::Type type;
  Shape shape;
};

using T = FieldDescriptor::Type;
// A selection, not the full schema: ScheduleStatus.last_run_at, for one, appears in the presence
// test below but has no row here. A field without a row can change its number or type without
// failing the table test.
constexpr Field kFields[] = {
    // Records.
    {"kovra.records.Namespace", "deleted_at", 4, T::TYPE_INT64, Shape::kPlain},
    {"kovra.records.Agent", "effective_spec", 4, T::TYPE_MESSAGE, Shape::kPlain},
    {"kovra.records.Agent", "labels", 7, T::TYPE_MESSAGE, Shape::kMap},
    {"kovra.records.Session", "last_active", 6, T::TYPE_INT64, Shape::kPlain},
    {"kovra.records.SessionMessage", "role", 2, T::TYPE_INT32, Shape::kPlain},
    {"kovra.records.SessionMessage", "parts", 6, T::TYPE_MESSAGE, Shape::kRepeated},
    {"kovra.records.SessionMessagePart", "payload_json", 5, T::TYPE_STRING, Shape::kPlain},
    {"kovra.records.Channel", "updated_at", 6, T::TYPE_INT64, Shape::kPlain},
    {"kovra.records.ChannelMessage", "labels", 10, T::TYPE_MESSAGE, Shape::kMap},
    {"kovra.records.ChannelSubscription", "context_policy", 7, T::TYPE_MESSAGE, Shape::kPlain},
    {"kovra.records.ChannelSubscription", "reply_mode", 10, T::TYPE_STRING, Shape::kPlain},
    {"kovra.records.ChannelContextPolicy", "max_messages", 2, T::TYPE_UINT32, Shape::kPlain},
    {"kovra.records.ScheduleSpec", "interval_seconds", 3, T::TYPE_UINT32, Shape::kPlain},
    {"kovra.records.ScheduleStatus", "revision", 1, T::TYPE_UINT64, Shape::kPlain},
    {"kovra.records.ScheduleStatus", "next_run_at", 2, T::TYPE_INT64, Shape::kOptional},
    {"kovra.records.ScheduleStatus", "backend_handle", 3, T::TYPE_STRING, Shape::kOptional},
    {"kovra.records.ScheduleStatus", "backend_armed", 4, T::TYPE_BOOL, Shape::kPlain},
    {"kovra.records.ScheduleStatus", "recent_events", 10, T::TYPE_MESSAGE, Shape::kRepeated},
    {"kovra.records.Knowledge", "updated_at", 3, T::TYPE_INT64, Shape::kPlain},
    // Manifests.
    {"kovra.manifests.ObjectMeta", "namespace", 2, T::TYPE_STRING, Shape::kPlain},
    {"kovra.manifests.AgentSpec", "capabilities", 6, T::TYPE_MESSAGE, Shape::kMap},
    {"kovra.manifests.AgentSpecDelta", "model_policy", 1, T::TYPE_MESSAGE, Shape::kPlain},
    {"kovra.manifests.AgentSpecDelta", "features", 3, T::TYPE_MESSAGE, Shape::kPlain},
    {"kovra.manifests.CapabilitiesPolicyDelta", "replace", 1, T::TYPE_MESSAGE, Shape::kMap},
    {"kovra.manifests.Model", "temperature", 3, T::TYPE_FLOAT, Shape::kPlain},
    {"kovra.manifests.ThinkingConfig", "budget_tokens", 2, T::TYPE_UINT32, Shape::kOptional},
    {"kovra.manifests.McpServerBindingSpec", "auth_broker", 5, T::TYPE_MESSAGE, Shape::kPlain},
    {"kovra.manifests.McpServerBindingSpec", "allowed_tool_names", 6, T::TYPE_STRING,
     Shape::kRepeated},
    {"kovra.manifests.McpAuthBrokerSpec", "cache_ttl_seconds", 3, T::TYPE_INT32, Shape::kPlain},
    {"kovra.manifests.Knowledge", "spec", 4, T::TYPE_MESSAGE, Shape::kPlain},
    // Events.
    {"kovra.events.SessionMessageEvent", "direction", 3, T::TYPE_INT32, Shape::kPlain},
    {"kovra.events.LifecycleEvent", "action", 4, T::TYPE_INT32, Shape::kPlain},
    {"kovra.events.SessionMessagePartEvent", "part", 3, T::TYPE_MESSAGE, Shape::kPlain},
    {"kovra.events.SessionMessagePartEvent", "message_id", 7, T::TYPE_STRING, Shape::kPlain},
    {"kovra.events.ChannelEvent", "message", 4, T::TYPE_MESSAGE, Shape::kPlain},
    {"kovra.events.ChannelEvent", "timestamp", 9, T::TYPE_INT64, Shape::kPlain},
    // Gateway requests and responses.
    {"kovra.gateway.CreateAgentRequest", "name", 2, T::TYPE_STRING, Shape::kOptional},
    {"kovra.gateway.GetSessionRequest", "message_limit", 4, T::TYPE_INT32, Shape::kPlain},
    {"kovra.gateway.ListSessionMessagesRequest", "before_message_id", 5, T::TYPE_STRING,
     Shape::kOptional},
    {"kovra.gateway.StreamSessionPartsBatchRequest", "session_names", 1, T::TYPE_STRING,
     Shape::kRepeated},
    {"kovra.gateway.ListChannelMessagesRequest", "page_size", 4, T::TYPE_INT32, Shape::kPlain},
    {"kovra.gateway.CreateNamespaceRequest", "recursive", 2, T::TYPE_BOOL, Shape::kPlain},
    {"kovra.gateway.SendMessageResponse", "session_id", 4, T::TYPE_STRING, Shape::kPlain},
    {"kovra.gateway.SessionResponse", "labels", 6, T::TYPE_MESSAGE, Shape::kMap},
    {"kovra.gateway.ListSessionMessagesResponse", "has_more", 5, T::TYPE_BOOL, Shape::kPlain},
    {"kovra.gateway.ListChannelMessagesResponse", "next_before_message_id", 3, T::TYPE_STRING,
     Shape::kOptional},
    {"kovra.gateway.NamespaceResponse", "parent", 2, T::TYPE_STRING, Shape::kOptional},
    {"kovra.gateway.KnowledgeSearchHit", "score", 3, T::TYPE_FLOAT, Shape::kPlain},
    {"kovra.gateway.DeleteMcpServerBindingResponse", "success", 1, T::TYPE_BOOL, Shape::kPlain},
};

TEST(SchemaTest, FieldsHaveTheirNumbersTypesAndPresence) {
  for (const Field& expected : kFields) {
    // Adds the field's full name to any failure in this round, which is why the checks below print
    // nothing themselves.
    SCOPED_TRACE(std::string(expected.message) + "." + std::string(expected.name));
    const Descriptor* message = find_message(expected.message);
    // A failed ASSERT leaves the whole test, so after one missing message or field the remaining
    // rows are not checked. The EXPECT lines further down let the loop go on.
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByName(std::string(expected.name));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), expected.number);
    EXPECT_EQ(field->type(), expected.type);
    EXPECT_EQ(field->is_map(), expected.shape == Shape::kMap);
    // Descriptors report a map as repeated as well, so the labels row of Agent, with kMap, must
    // see true here. Asking the field instead of the row about maps means that a plain field
    // turned into a map fails only the line above, not this one too.
    EXPECT_EQ(field->is_repeated(), expected.shape == Shape::kRepeated || field->is_map());
    // The keyword is tested rather than has_presence(), which is true for singular message fields
    // as well. With has_presence(), a row such as Agent.effective_spec, a message marked kPlain,
    // would fail.
    EXPECT_EQ(field->has_optional_keyword(), expected.shape == Shape::kOptional);
  }
}

// The field table sees these two only as maps of TYPE_MESSAGE, so a different key or value type
// would get past it. Protobuf does not allow a repeated map value, and a list per key therefore
// has to be wrapped in a message, here ListValue.
TEST(SchemaTest, MapValuesOfTheCapabilitiesAreListValues) {
  for (std::string_view name : {"kovra.manifests.AgentSpec.capabilities",
                                "kovra.manifests.CapabilitiesPolicyDelta.replace"}) {
    // This lookup takes the message's full name and the field name joined by a dot, so no message
    // has to be found first.
    const FieldDescriptor* field =
        DescriptorPool::generated_pool()->FindFieldByName(std::string(name));
    ASSERT_NE(field, nullptr) << name;
    // Must stop the test, because the lines below go through message_type(), which is null for a
    // scalar field.
    ASSERT_TRUE(field->is_map()) << name;
    EXPECT_EQ(field->message_type()->map_key()->type(), T::TYPE_STRING) << name;
    EXPECT_EQ(field->message_type()->map_value()->message_type()->full_name(),
              "google.protobuf.ListValue")
        << name;
  }
}

// Giving an unused number to a new field changes how existing bytes are read: data that carries
// the old number would be decoded into the new field.
TEST(SchemaTest, SkippedNumbersStayUnused) {
  struct Gap {
    std::string_view message;
    int number;
  };
  // One row per number, so a message with two gaps has two rows. SendMessageResponse skips 2 and
  // 3, while its session_id sits at 4 in kFields.
  constexpr Gap kGaps[] = {
      {"kovra.records.SessionMessage", 3},      {"kovra.records.Agent", 6},
      {"kovra.manifests.AgentSpec", 5},         {"kovra.manifests.AgentSpecDelta", 5},
      {"kovra.gateway.AgentResponse", 3},       {"kovra.gateway.SessionResponse", 5},
      {"kovra.gateway.SendMessageResponse", 2}, {"kovra.gateway.SendMessageResponse", 3},
  };
  for (const Gap& gap : kGaps) {
    const Descriptor* message = find_message(gap.message);
    ASSERT_NE(message, nullptr) << gap.message;
    // The lookup finds declared fields only. A number listed as `reserved` in the .proto also
    // gives null, so reserving a gap keeps this test passing.
    EXPECT_EQ(message->FindFieldByNumber(gap.number), nullptr) << gap.message << " " << gap.number;
  }
}

// Presence is where a schema slips most easily, so the whole set of fields with explicit
// presence is pinned down.
TEST(SchemaTest, OnlyTheseFieldsHaveExplicitPresence) {
  // Lists the fields declared with the `optional` keyword. Singular message fields and oneof
  // members track presence too, but they do not belong here.
  const std::set<std::string> expected = {
      "kovra.manifests.ThinkingConfig.budget_tokens",
      "kovra.records.ScheduleStatus.next_run_at",
      "kovra.records.ScheduleStatus.backend_handle",
      "kovra.records.ScheduleStatus.last_run_at",
      "kovra.records.ScheduleStatus.last_session_id",
      "kovra.records.ScheduleStatus.last_error",
      "kovra.records.ScheduleStatus.claimed_run_at",
      "kovra.records.ScheduleStatus.claim_expires_at",
      "kovra.gateway.CreateAgentRequest.name",
      "kovra.gateway.GetKnowledgeRequest.path",
      "kovra.gateway.ListNamespacesRequest.parent",
      "kovra.gateway.NamespaceResponse.parent",
      "kovra.gateway.ListSessionMessagesRequest.before_message_id",
      "kovra.gateway.ListSessionMessagesResponse.next_before_message_id",
      "kovra.gateway.ListChannelMessagesRequest.before_message_id",
      "kovra.gateway.ListChannelMessagesResponse.next_before_message_id",
  };
  // A set, so the order in which files and messages are visited has no effect on the comparison.
  std::set<std::string> found;
  for (const Descriptor* message : schema_messages()) {
    for (int i = 0; i < message->field_count(); ++i) {
      if (message->field(i)->has_optional_keyword()) found.insert(message->field(i)->full_name());
    }
  }
  // Equality works in both directions: a field that gains `optional` fails as an extra name, and
  // one that loses it or is renamed fails as a missing one.
  EXPECT_EQ(found, expected);
}

TEST(SchemaTest, OnlyTheTwoManifestOneofsExist) {
  std::set<std::string> found;
  for (const Descriptor* message : schema_messages()) {
    // In proto3 each `optional` field gets a synthetic oneof of its own, and the plain count would
    // include those. The real ones come first in the declaration list, so indexes below this count
    // reach just them.
    for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
      const auto* oneof = message->oneof_decl(i);
      // Builds one line per oneof from its name, its members and their numbers, so a single string
      // comparison covers them all. PromptDelta.operation starts as
      // "kovra.manifests.PromptDelta.operation:" and grows by " replace=1", " prepend=2" and "
      // append=3".
      std::string entry = oneof->full_name() + ":";
      for (int j = 0; j < oneof->field_count(); ++j) {
        entry += " " + oneof->field(j)->name() + "=" + std::to_string(oneof->field(j)->number());
      }
      found.insert(entry);
    }
  }
  // Members must be listed in declaration order, since each entry is compared as text. The first
  // entry is split over two literals that the compiler joins, so the space at the end of the first
  // one is part of the value.
  EXPECT_EQ(found, (std::set<std::string>{
                       "kovra.manifests.AgentDefinition.source: agent_spec=1 "
                       "templated_agent_spec=2",
                       "kovra.manifests.PromptDelta.operation: replace=1 prepend=2 append=3",
                   }));
}

// Enumerated fields are open int32 numbers; a proto enum would close them in generated code.
TEST(SchemaTest, DeclaresNoEnums) {
  for (const FileDescriptor* file : schema_files()) {
    EXPECT_EQ(file->enum_type_count(), 0) << file->name();
  }
  for (const Descriptor* message : schema_messages()) {
    // Enums declared inside a message are not counted by the file, so they need this second check.
    EXPECT_EQ(message->enum_type_count(), 0) << message->full_name();
    for (int i = 0; i < message->field_count(); ++i) {
      // Catches a field whose enum is declared elsewhere, such as NullValue from google.protobuf,
      // whose files schema_files() leaves out. The two counts above would stay at 0 in that case.
      EXPECT_NE(message->field(i)->type(), T::TYPE_ENUM) << message->field(i)->full_name();
    }
  }
}

}  // namespace
}  // namespace kovra::schema
