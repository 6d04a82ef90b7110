/*
 * Keeps a namespace's knowledge resource as two records: a manifest under the resource's name and
 * an artifact under its spec path. Create validates the manifest, checks who holds the path and
 * whether the limits allow the write, then clears an old path and writes the artifact and the
 * manifest. Get and list read manifests and overlay each with its artifact's path and content, and
 * delete removes both records. Each record is written or removed by its own store call, so the
 * order of the calls decides what a failure leaves behind.
 */
#include "gateway/handlers/knowledge_resources.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "control/keys/resource_key.h"
#include "gateway/grpc/status.h"
#include "knowledge/kv_knowledge_book.h"
#include "util/text.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using control::kv::KeyValueStore;
using grpc::Code;
using knowledge::KnowledgeEntry;
using knowledge::KvKnowledgeBook;
using manifests::Knowledge;

constexpr std::string_view kKnowledgeKind = "Knowledge";

constexpr std::string_view kMissingManifest = "Knowledge manifest missing";
constexpr std::string_view kMissingMetadata = "Knowledge missing metadata";
constexpr std::string_view kMissingName = "Knowledge metadata.name is required";
constexpr std::string_view kNamespaceMismatch =
    "Knowledge metadata.namespace must match request namespace";
constexpr std::string_view kMissingSpec = "Knowledge missing spec";
constexpr std::string_view kMissingPath = "Knowledge spec.path is required";
constexpr std::string_view kNotFound = "Knowledge not found";

// Prefixes handed to internal_status with the underlying error, so the answer tells which step
// failed.
constexpr std::string_view kReadPathFailed = "Failed to read knowledge path";
constexpr std::string_view kReadResourceFailed = "Failed to read knowledge resource";
constexpr std::string_view kDeletePreviousFailed = "Failed to delete previous knowledge artifact";
constexpr std::string_view kSerializeFailed = "Failed to serialize knowledge artifact";
constexpr std::string_view kWriteArtifactFailed = "Failed to write knowledge";
constexpr std::string_view kWriteResourceFailed = "Failed to write knowledge resource";
constexpr std::string_view kReadArtifactFailed = "Failed to read knowledge artifact";
constexpr std::string_view kListFailed = "Failed to list knowledge resources";
constexpr std::string_view kFetchFailed = "Failed to fetch knowledge resource";
constexpr std::string_view kDeleteArtifactFailed = "Failed to delete knowledge";
constexpr std::string_view kDeleteResourceFailed = "Failed to delete knowledge resource";

// Key of the manifest record. It is built from the resource's name, while the artifact's key is
// built from the path, so one resource can change its path and keep this key.
keys::ResourceKey resource_key(std::string_view ns, std::string_view name) {
  return keys::ResourceKey::make(ns, {}, keys::kKnowledgeResource, name);
}

// The stored JSON of `entry`, or the encoder's error (a text that is not UTF-8).
StoreResult<std::string> encode_artifact(KnowledgeEntry entry) {
  // The throw becomes a failed result, which lets the create handler answer it with a status like
  // its other failures.
  try {
    return StoreResult<std::string>::success(KvKnowledgeBook::encode_entry(entry));
  } catch (const Error& error) {
    return StoreResult<std::string>::failure(error);
  }
}

}  // namespace

// Overlays the stored artifact on the manifest, so readers see the artifact's content even where
// the manifest's own copy differs. A manifest without a spec, or one whose artifact is absent,
// comes back unchanged and is no error; only a failed read is.
boost::asio::awaitable<grpc::Result<Knowledge>> hydrate_knowledge_manifest(
    control::kv::KeyValueStorePtr store, std::string ns, Knowledge manifest) {
  if (!manifest.has_spec()) co_return std::move(manifest);
  // A copy, because the spec's path field is overwritten further down.
  const std::string path = manifest.spec().path();
  auto stored = co_await attempt(store->get(KvKnowledgeBook::artifact_key(ns, path)));
  if (!stored.ok()) co_return internal_status(kReadArtifactFailed, stored.error());
  if (!stored.value()) co_return std::move(manifest);
  KnowledgeEntry entry = KvKnowledgeBook::normalize_entry(ns, path, *stored.value());
  // The effective path is read while the entry is whole, before its content is moved out.
  manifest.mutable_spec()->set_path(entry.effective_path());
  manifest.mutable_spec()->set_content(std::move(entry.content));
  co_return std::move(manifest);
}

// Creates or replaces: a second create with the same name and path passes the claim check and
// overwrites both records. Validation, the claim and the limits all come before the first removal
// or write, so a request they refuse leaves the store as it was.
boost::asio::awaitable<Answer<NamespaceKnowledgeResponse>> handle_create_namespace_knowledge(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<CreateNamespaceKnowledgeRequest> request) {
  CreateNamespaceKnowledgeRequest message = take_message(std::move(request));
  // A reference into message, which stays valid because only the knowledge submessage is moved out
  // below.
  const std::string& ns = message.ns();
  if (!message.has_knowledge()) co_return fixed_status(Code::invalid_argument, kMissingManifest);
  Knowledge manifest = std::move(*message.mutable_knowledge());
  if (manifest.kind().empty()) manifest.set_kind(std::string(kKnowledgeKind));
  if (!manifest.has_metadata()) co_return fixed_status(Code::invalid_argument, kMissingMetadata);
  // A blank name is refused as well as an empty one, but an accepted name is used as sent, without
  // trimming.
  if (util::is_blank(manifest.metadata().name())) {
    co_return fixed_status(Code::invalid_argument, kMissingName);
  }
  // An empty namespace takes the request's. Any other must equal it exactly: "team-b" in a request
  // for "team" is refused.
  if (manifest.metadata().namespace_().empty()) {
    manifest.mutable_metadata()->set_namespace_(ns);
  } else if (manifest.metadata().namespace_() != ns) {
    co_return fixed_status(Code::invalid_argument, kNamespaceMismatch);
  }
  if (!manifest.has_spec()) co_return fixed_status(Code::invalid_argument, kMissingSpec);
  if (util::is_blank(manifest.spec().path())) {
    co_return fixed_status(Code::invalid_argument, kMissingPath);
  }
  const std::string name = manifest.metadata().name();
  const std::string path = manifest.spec().path();
  KeyValueStore& store = *gateway->kv;

  // The claim: the artifact at the path names the resource that owns it.
  auto claimed = co_await attempt(store.get(KvKnowledgeBook::artifact_key(ns, path)));
  if (!claimed.ok()) co_return internal_status(kReadPathFailed, claimed.error());
  // No artifact means the path is free. If the one stored names "guide", a create of "guide" goes
  // on as an update, while a create of "faq" gets ALREADY_EXISTS.
  if (claimed.value()) {
    const KnowledgeEntry owner = KvKnowledgeBook::normalize_entry(ns, path, *claimed.value());
    if (owner.name != name) {
      co_return fixed_status(
          Code::already_exists,
          fmt::format("Knowledge path '{}' is already claimed by resource '{}'", path, owner.name));
    }
  }

  // The bounds of the namespace's knowledge, before anything is removed or written.
  try {
    // The content is measured in bytes, as size() counts them, not in characters.
    co_await KvKnowledgeBook::check_write(gateway->kv, gateway->limits.knowledge, ns, path,
                                          manifest.spec().content().size());
  } catch (const knowledge::KnowledgeLimitError& refused) {
    // An artifact too large is the request's own fault, hence INVALID_ARGUMENT; the other bounds
    // answer RESOURCE_EXHAUSTED.
    co_return fixed_status(refused.bound == knowledge::KnowledgeLimitError::Bound::kArtifactBytes
                               ? Code::invalid_argument
                               : Code::resource_exhausted,
                           refused.message());
  } catch (const Error& error) {
    co_return internal_status(kReadPathFailed, error);
  }

  // The manifest stored under this name is the only record here of the path the resource used
  // before, so it must be read before the write below replaces it.
  auto previous = co_await read_record<Knowledge>(store, resource_key(ns, name));
  if (!previous.ok()) co_return internal_status(kReadResourceFailed, previous.error());
  // If "guide" moves from path "a" to "b", the artifact at "a" is removed here. With an unchanged
  // path nothing is removed, since the write below overwrites it in place.
  if (previous.value() && previous.value()->has_spec()) {
    const std::string& old_path = previous.value()->spec().path();
    // The old artifact goes whoever it names: the resource is moving off that path.
    if (!old_path.empty() && old_path != path) {
      auto removed = co_await attempt(store.remove(KvKnowledgeBook::artifact_key(ns, old_path)));
      if (!removed.ok()) co_return internal_status(kDeletePreviousFailed, removed.error());
    }
  }

  // Integer division drops the fraction: 1'999'999 microseconds become 1 second.
  const std::int64_t now_seconds = util::now_micros() / 1'000'000;
  // The content is copied, not moved, because the manifest is stored with its content too, and
  // hydration falls back on that copy when the artifact is absent.
  auto encoded =
      encode_artifact(KnowledgeEntry{ns, name, path, manifest.spec().content(), now_seconds});
  if (!encoded.ok()) co_return internal_status(kSerializeFailed, encoded.error());
  // The artifact goes before the manifest. If the manifest write then fails, the artifact already
  // names this resource, so a retry under the same name passes the claim check.
  auto artifact = co_await attempt(
      store.set(KvKnowledgeBook::artifact_key(ns, path), std::move(encoded.value())));
  if (!artifact.ok()) co_return internal_status(kWriteArtifactFailed, artifact.error());
  auto written = co_await write_record(store, resource_key(ns, name), manifest);
  if (!written.ok()) co_return internal_status(kWriteResourceFailed, written.error());

  // The answer is the manifest as written, including a kind and namespace filled in above.
  NamespaceKnowledgeResponse response;
  *response.mutable_knowledge() = std::move(manifest);
  co_return respond(std::move(response));
}

// Reads the manifest by name, then its artifact. Only a missing manifest is NOT_FOUND; with the
// artifact missing, the manifest's own content is answered.
boost::asio::awaitable<Answer<NamespaceKnowledgeResponse>> handle_get_namespace_knowledge(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<GetNamespaceKnowledgeRequest> request) {
  GetNamespaceKnowledgeRequest message = take_message(std::move(request));
  auto stored =
      co_await read_record<Knowledge>(*gateway->kv, resource_key(message.ns(), message.name()));
  if (!stored.ok()) co_return internal_status(kReadResourceFailed, stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  auto hydrated =
      co_await hydrate_knowledge_manifest(gateway->kv, message.ns(), std::move(*stored.value()));
  if (!hydrated.ok()) co_return std::move(hydrated.status());
  NamespaceKnowledgeResponse response;
  *response.mutable_knowledge() = std::move(hydrated.value());
  co_return respond(std::move(response));
}

// Costs one listing plus one artifact read for each manifest with a spec, made one after another.
// The first record that fails to decode or hydrate ends the call with its status, so a partial
// list is not returned.
boost::asio::awaitable<Answer<ListNamespaceKnowledgeResponse>> handle_list_namespace_knowledge(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<ListNamespaceKnowledgeRequest> request) {
  ListNamespaceKnowledgeRequest message = take_message(std::move(request));
  auto listed =
      co_await list_resource_entries(*gateway->kv, message.ns(), keys::kKnowledgeResource);
  if (!listed.ok()) co_return internal_status(kListFailed, listed.error());
  ListNamespaceKnowledgeResponse response;
  for (const control::kv::Entry& entry : listed.value()) {
    auto stored = decode_record<Knowledge>(entry.value);
    if (!stored.ok()) co_return internal_status(kFetchFailed, stored.error());
    // The artifact is a record of its own, read for each manifest that names one.
    auto hydrated =
        co_await hydrate_knowledge_manifest(gateway->kv, message.ns(), std::move(stored.value()));
    if (!hydrated.ok()) co_return std::move(hydrated.status());
    *response.add_knowledge() = std::move(hydrated.value());
  }
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<DeleteNamespaceKnowledgeResponse>> handle_delete_namespace_knowledge(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<DeleteNamespaceKnowledgeRequest> request) {
  DeleteNamespaceKnowledgeRequest message = take_message(std::move(request));
  KeyValueStore& store = *gateway->kv;
  const keys::ResourceKey key = resource_key(message.ns(), message.name());
  // Read before anything is removed, because the artifact's path is known only from the manifest.
  auto stored = co_await read_record<Knowledge>(store, key);
  if (!stored.ok()) co_return internal_status(kReadResourceFailed, stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  if (stored.value()->has_spec()) {
    // The artifact goes first: if its removal fails, the manifest remains and still holds the path
    // needed to find it.
    auto removed = co_await attempt(
        store.remove(KvKnowledgeBook::artifact_key(message.ns(), stored.value()->spec().path())));
    if (!removed.ok()) co_return internal_status(kDeleteArtifactFailed, removed.error());
  }
  // For a manifest without a spec this is the only record to remove.
  auto removed = co_await attempt(store.remove(key));
  if (!removed.ok()) co_return internal_status(kDeleteResourceFailed, removed.error());
  DeleteNamespaceKnowledgeResponse response;
  // Reached only after the removals went through; an unknown name or a failed step answers with a
  // status instead of success false.
  response.set_success(true);
  co_return respond(std::move(response));
}

}  // namespace kovra::gateway::handlers
