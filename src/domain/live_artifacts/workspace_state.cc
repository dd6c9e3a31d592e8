// Workspace state reads, writes and exports. Updates read, change and write the whole
// document, so each runs under "state/artifact-workspace-state/<id>.lock" (waiting, exclusive,
// cross-process): two updates at once would otherwise each keep only their own interaction.
#include "domain/live_artifacts/workspace_state.h"


#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/payload.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "platform/locked_file.h"
#include "storage_plane/roots.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Keeps one JSON state document per artifact and hands callers a typed copy of it. The state calls
// first resolve the id to a record, folder and state path, and an unknown artifact gives an empty
// optional, not an error. A read without a stored file answers with the default document and does
// not save it; reset and update hold the artifact's lock until their write is done and answer from
// the document just written. Bridge events take another path: under a lock of their own they are
// appended to provenance and metadata, which go through the revision refresh.
bj::value default_document(std::string_view artifact_id, const fs::path& state_path,
                           std::string_view at) {
  return bj::object{{"artifactId", artifact_id},
                    {"interactionHistoryJson", bj::array()},
                    {"localStateJson", bj::object()},
                    {"pinnedPanelsJson", bj::array()},
                    {"schemaVersion", 1},
                    {"statePath", state_path.string()},
                    {"updatedAt", at},
                    {"userPreferencesJson", bj::object()}};
}

// Never fails: a document that is not an object is read as an empty one, and a scalar that is
// absent or of the wrong type gets a fallback. The identifiers and times stored in the document
// win over those of the record.
LiveArtifactWorkspaceState state_from_document(const LiveArtifactRecord& record,
                                               const fs::path& state_path, const bj::value& doc) {
  LiveArtifactWorkspaceState s;
  const bj::object empty;
  const bj::object& o = doc.is_object() ? doc.get_object() : empty;
  const bj::value* v = o.if_contains("schemaVersion");
  // Accepts either integer kind as long as it fits in int64. 2 gives 2, while 1.5, "2" and
  // 9223372036854775808 all give 1.
  s.schema_version = v && v->is_int64() ? v->get_int64()
                     : v && v->is_uint64() && v->get_uint64() <= 9223372036854775807ull
                         ? static_cast<std::int64_t>(v->get_uint64())
                         : 1;
  v = o.if_contains("artifactId");
  s.artifact_id = v && v->is_string() ? std::string(v->get_string()) : record.artifact_id;
  // The fallback applies only when the key is absent. A stored null, or a value of another type,
  // is passed on unchanged.
  auto json_member = [&](std::string_view key, bj::value fallback) {
    const bj::value* m = o.if_contains(key);
    return m ? *m : fallback;
  };
  s.local_state_json = json_member("localStateJson", bj::object());
  s.user_preferences_json = json_member("userPreferencesJson", bj::object());
  s.pinned_panels_json = json_member("pinnedPanelsJson", bj::array());
  s.interaction_history_json = json_member("interactionHistoryJson", bj::array());
  v = o.if_contains("statePath");
  s.state_path = v && v->is_string() ? std::string(v->get_string()) : state_path.string();
  v = o.if_contains("updatedAt");
  s.updated_at = v && v->is_string() ? std::string(v->get_string()) : record.updated_at;
  return s;
}

struct Located {
  LiveArtifactRecord record;
  fs::path folder;
  fs::path state_path;
};

// An invalid id or a failed load is an error; a valid id without a record is an empty optional,
// and callers pass that on.
Result<std::optional<Located>> locate(std::string_view artifact_id) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(artifact_id, "artifactId"));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return std::optional<Located>();
  // Worked out before the record is moved into the result below.
  NUVRA_TRY_LET(fs::path folder, live_artifact_dir(*record));
  return std::optional<Located>(
      Located{std::move(*record), folder, folder / "workspace-state.json"});
}

// The kind is part of the file name, such as "a1.workspace-state.lock" and
// "a1.bridge-events.lock", so state updates and bridge events of one artifact do not wait for each
// other. The caller must keep the returned object alive for as long as it needs the lock.
Result<platform::LockedFile> lock_for(std::string_view kind, std::string_view artifact_id) {
  const fs::path path = storage_plane::state_dir() / "artifact-workspace-state" /
                        (std::string(artifact_id) + "." + std::string(kind) + ".lock");
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, opening the lock file
  // reports the failure.
  fs::create_directories(path.parent_path(), ec);
  auto lock = platform::LockedFile::open_exclusive(path);
  if (!lock) return fail("live artifact {} lock unavailable: {}", kind, lock.error());
  return std::move(*lock);
}

// Replaces a holder that is not an object, or a list that is not an array, with an empty one,
// since get_object() and get_array() require the right kind.
void append_bounded(bj::value& holder, std::string_view key, const bj::value& item,
                    std::size_t keep) {
  if (!holder.is_object()) holder = bj::object();
  auto& o = holder.get_object();
  if (!o.if_contains(key) || !o[key].is_array()) o[key] = bj::array();
  auto& list = o[key].get_array();
  list.push_back(item);
  // Drops from the front, where the oldest items are. With keep at 100, a full list grows to 101
  // and loses 1; a stored list of 130 grows to 131 and loses 31 at once.
  if (list.size() > keep) list.erase(list.begin(), list.begin() + (list.size() - keep));
}

}  // namespace

Result<std::optional<LiveArtifactWorkspaceState>> get_live_artifact_workspace_state(
    std::string_view artifact_id) {
  using Out = std::optional<LiveArtifactWorkspaceState>;
  NUVRA_TRY_LET(auto located, locate(artifact_id));
  if (!located) return Out();
  bj::value doc;
  // No lock is taken for reading. Without a stored file the default carries the time of this call,
  // so two such reads can show different "updatedAt" values.
  if (!path_inspectable(located->state_path)) {
    doc = default_document(located->record.artifact_id, located->state_path,
                           live_artifact_timestamp(now()));
  } else {
    NUVRA_TRY_ASSIGN(doc, read_live_artifact_json_file(located->state_path));
  }
  return Out(state_from_document(located->record, located->state_path, doc));
}

Result<std::optional<LiveArtifactWorkspaceState>> reset_live_artifact_workspace_state(
    std::string_view artifact_id) {
  using Out = std::optional<LiveArtifactWorkspaceState>;
  NUVRA_TRY_LET(auto located, locate(artifact_id));
  if (!located) return Out();
  // Without the lock, an update that had read the old document could write it back after the
  // reset. The old file is not read here, so its content cannot make the reset fail.
  NUVRA_TRY_LET(platform::LockedFile lock,
                lock_for("workspace-state", located->record.artifact_id));
  const bj::value doc = default_document(located->record.artifact_id, located->state_path,
                                         live_artifact_timestamp(now()));
  NUVRA_TRY(write_live_artifact_json(located->state_path, doc));
  return Out(state_from_document(located->record, located->state_path, doc));
}

Result<std::optional<LiveArtifactWorkspaceState>> update_live_artifact_workspace_state(
    const LiveArtifactWorkspaceStateUpdateInput& input) {
  using Out = std::optional<LiveArtifactWorkspaceState>;
  NUVRA_TRY_LET(auto located, locate(input.artifact_id));
  if (!located) return Out();
  // Must be held before the file is read; taken later, the change could be built on a document
  // another writer has since replaced.
  NUVRA_TRY_LET(platform::LockedFile lock,
                lock_for("workspace-state", located->record.artifact_id));
  // One time serves the default document, "recordedAt" and "updatedAt", so they agree within an
  // update.
  const std::string at = live_artifact_timestamp(now());
  bj::value doc;
  if (!path_inspectable(located->state_path)) {
    doc = default_document(located->record.artifact_id, located->state_path, at);
  } else {
    NUVRA_TRY_ASSIGN(doc, read_live_artifact_json_file(located->state_path));
    // Needed for get_object() below. The members start out absent, not as defaults;
    // state_from_document fills them in for the caller.
    if (!doc.is_object()) doc = bj::object();
  }
  auto& o = doc.get_object();
  // Each member given replaces the stored one whole, without merging; one not given stays as it
  // is. Changes are made in memory only, so a later member failing validation leaves the file
  // untouched.
  if (input.local_state_json) {
    NUVRA_TRY(validate_live_artifact_payload(*input.local_state_json, "workspaceLocalStateJson"));
    o["localStateJson"] = *input.local_state_json;
  }
  if (input.user_preferences_json) {
    NUVRA_TRY(validate_live_artifact_payload(*input.user_preferences_json,
                                             "workspaceUserPreferencesJson"));
    o["userPreferencesJson"] = *input.user_preferences_json;
  }
  if (input.pinned_panels_json) {
    NUVRA_TRY(
        validate_live_artifact_payload(*input.pinned_panels_json, "workspacePinnedPanelsJson"));
    o["pinnedPanelsJson"] = *input.pinned_panels_json;
  }
  if (input.interaction_json) {
    NUVRA_TRY(validate_live_artifact_payload(*input.interaction_json, "workspaceInteractionJson"));
    bj::value interaction = *input.interaction_json;
    // A time supplied by the caller is kept. An interaction that is not an object has nowhere to
    // hold one and is appended as it is.
    if (auto* io = interaction.if_object(); io && !io->if_contains("recordedAt")) {
      (*io)["recordedAt"] = at;
    }
    append_bounded(doc, "interactionHistoryJson", interaction, kMaxInteractions);
  }
  doc.get_object()["updatedAt"] = at;
  NUVRA_TRY(write_live_artifact_json(located->state_path, doc));
  return Out(state_from_document(located->record, located->state_path, doc));
}

Result<std::optional<LiveArtifactWorkspaceStateExport>> export_live_artifact_workspace_state(
    const LiveArtifactWorkspaceStateExportInput& input) {
  using Out = std::optional<LiveArtifactWorkspaceStateExport>;
  NUVRA_TRY_LET(auto located, locate(input.artifact_id));
  if (!located) return Out();
  // Goes through the normal read, so an artifact that has no stored state yet exports the
  // defaults.
  NUVRA_TRY_LET(auto state, get_live_artifact_workspace_state(located->record.artifact_id));
  if (!state) return fail("live artifact workspace state is missing");
  const Timestamp t = now();
  const std::string at = live_artifact_timestamp(t);
  // The same instant names the file and becomes the export's creation time: at 1000 ms the name is
  // "workspace-state-1000.json". A path from the caller is used as given.
  const fs::path target =
      input.output_path ? fs::path(*input.output_path)
                        : located->folder / "exports" /
                              ("workspace-state-" + std::to_string(epoch_millis(t)) + ".json");
  NUVRA_TRY(write_live_artifact_json(target, to_json_value(*state)));
  std::error_code ec;
  // The size is taken from the file on disk, so it matches the text as written.
  const auto bytes = fs::file_size(target, ec);
  if (ec) return fail("read workspace state export metadata failed: {}", ec.message());
  return Out(LiveArtifactWorkspaceStateExport{located->record.artifact_id, target.string(),
                                              static_cast<std::uint64_t>(bytes), at});
}

Result<std::optional<LiveArtifactRecord>> record_live_artifact_bridge_event(
    const LiveArtifactRecord& record, const bj::value& event) {
  NUVRA_TRY_LET(fs::path folder, live_artifact_dir(record));
  NUVRA_TRY_LET(platform::LockedFile lock, lock_for("bridge-events", record.artifact_id));
  bj::value manifest = bj::object();
  if (auto m = read_live_artifact_json_file(*record.manifest_path)) manifest = std::move(*m);
  bj::value provenance = bj::object();
  if (auto p = read_live_artifact_json_file(folder / "provenance.json")) provenance = std::move(*p);
  bj::value metadata = bj::object();
  if (const auto* o = manifest.if_object()) {
    if (const bj::value* m = o->if_contains("metadata")) metadata = *m;
  }
  // Each list is trimmed by itself: with 50 events stored, the new one makes 51 and the oldest
  // goes.
  append_bounded(provenance, "capabilityBridgeEvents", event, kMaxBridgeEvents);
  append_bounded(metadata, "capabilityBridgeEvents", event, kMaxBridgeEvents);
  // Carries the id and the two changed documents; the other fields keep their initial values.
  LiveArtifactUpdateInput update;
  update.artifact_id = record.artifact_id;
  update.provenance_json = std::move(provenance);
  update.metadata_json = std::move(metadata);
  // The lock is a local, released only after the refresh has returned, so the next recording reads
  // lists that already hold this event.
  return refresh_live_artifact_revision(update);
}

}  // namespace nuvra::domain::live_artifacts
