// Live artifact bodies: thin calls into the store; inputs built through the store's own
// record codec so the CLI reads arguments exactly as the invoke commands do.
#include "aux_bins/cli/live_artifact_commands.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/gates.h"
#include "commands/live_artifacts/office_repair.h"
#include "domain/live_artifacts/connection_sources.h"
#include "domain/live_artifacts/deletion.h"
#include "domain/live_artifacts/maintenance.h"
#include "domain/live_artifacts/preview_export.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/share.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "domain/live_artifacts/workspace_state.h"
#include "storage/atomic_file.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace la = domain::live_artifacts;
using V = LiveArtifactsCommand::Variant;

namespace {

// Carries out one live-artifacts command. run_live_artifacts_command picks the case by variant,
// calls the store, and passes a JSON result or an error to emit, whose return value becomes the
// exit code. Store queries are often built as JSON objects, where put leaves out options that were
// not given, and decoded by input. Cancelling, repairing and deleting ask for confirmation before
// they touch the store. Refresh is the one flow with several steps: it takes a lock, resolves
// sources, commits, and gives the lock back when resolving or committing fails.
void put(bj::object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

// Decodes the object into a store input type. Field checks and defaults are those of the record
// codec, and an object that does not decode comes back as an error, so callers test the result
// before using it.
template <class T>
Result<T> input(const bj::object& o) {
  return from_json_value<T>(bj::value(o));
}

// Shows the names of the metadata keys and none of their values, which is why redacted is true.
// Metadata {"b":1,"a":2} gives keys ["a","b"]; metadata that is not an object gives an empty list.
// An absent run id or label is written as null, so the output has the same keys for every version.
bj::value version_summary(const la::LiveArtifactVersion& v) {
  bj::array keys;
  if (const bj::object* metadata = v.metadata_json.if_object()) {
    // The names are copied out and sorted so that the output does not depend on the order in which
    // the metadata was stored.
    std::vector<std::string> names;
    for (const auto& m : *metadata) names.emplace_back(m.key());
    std::sort(names.begin(), names.end());
    for (auto& n : names) keys.emplace_back(n);
  }
  return bj::object{{"versionId", v.version_id},
                    {"artifactId", v.artifact_id},
                    {"workspaceId", v.workspace_id},
                    {"createdByRunId",
                     v.created_by_run_id ? bj::value(*v.created_by_run_id) : bj::value(nullptr)},
                    {"label", v.label ? bj::value(*v.label) : bj::value(nullptr)},
                    {"createdAt", v.created_at},
                    {"metadataSummary", bj::object{{"keys", std::move(keys)}, {"redacted", true}}}};
}

// `whole`, when given, receives the file's text.
Result<bj::value> read_json_file(const std::string& path, std::string_view label,
                                 std::string* whole = nullptr) {
  // Two layers to check: the result fails when the read fails, and the optional inside is empty
  // when there is no such file. Both end as an error here, since callers need the content.
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("Failed to read Live Artifact {} JSON: {}", label, text.error());
  if (!*text) return fail("Failed to read Live Artifact {} JSON: No such file or directory", label);
  auto parsed = json::parse(**text);
  if (!parsed) return fail("Failed to parse Live Artifact {} JSON: {}", label, parsed.error());
  // The text is moved out last, after parsing has used it. On any failure the caller's string is
  // left untouched.
  if (whole) *whole = std::move(**text);
  return parsed;
}

// A missing record is an error, but a missing workspace state is normal and shown as null. The
// commands are complete lines with the id filled in, and the delete line already carries
// --confirm.
Result<bj::value> inspect(const std::string& id) {
  NUVRA_TRY_LET(auto record, la::load_live_artifact_record(id));
  if (!record) return fail("Live Artifact not found: {}", id);
  NUVRA_TRY_LET(auto state, la::get_live_artifact_workspace_state(id));
  return bj::value(bj::object{
      {"ok", true},
      {"artifact", to_json_value(*record)},
      {"workspaceState", state ? to_json_value(*state) : bj::value(nullptr)},
      {"commands",
       bj::object{{"refresh", "nuvra live-artifacts refresh " + id + " --json --no-input"},
                  {"export", "nuvra live-artifacts export " + id + " --json"},
                  {"versions", "nuvra live-artifacts versions " + id + " --json"},
                  {"delete", "nuvra live-artifacts delete " + id + " --confirm --json"}}}});
}

// Answers with one version when a version id is given and with the whole list otherwise.
// c.artifact_id must hold a value, as it is dereferenced here and not defaulted like the id in
// run_live_artifacts_command.
Result<bj::value> versions(const LiveArtifactsCommand& c) {
  // Both forms of the answer carry this block, telling the reader that neither restore nor delete
  // is offered here.
  const bj::object write{{"restore", false}, {"delete", false}};
  if (c.version_id) {
    NUVRA_TRY_LET(auto version, la::load_live_artifact_version(*c.artifact_id, *c.version_id));
    if (!version) return fail("Live Artifact version not found: {}", *c.version_id);
    return bj::value(bj::object{{"ok", true},
                                {"artifact", *c.artifact_id},
                                {"version", version_summary(*version)},
                                {"write", write}});
  }
  NUVRA_TRY_LET(auto all, la::list_live_artifact_versions(*c.artifact_id));
  bj::array items;
  for (const auto& v : all) items.push_back(version_summary(v));
  // The size is taken before the list is moved into the result; initializers run left to right, so
  // a later items.size() would read a moved-from array.
  const std::size_t count = items.size();
  return bj::value(bj::object{{"ok", true},
                              {"artifact", *c.artifact_id},
                              {"items", std::move(items)},
                              {"count", count},
                              {"write", write}});
}

Result<bj::value> doctor(const LiveArtifactsCommand& c) {
  if (c.repair_index) {
    NUVRA_TRY_LET(auto report, la::reconcile_live_artifacts(c.workspace_id));
    bj::value out = to_json_value(report);
    // Errors met during the repair do not fail the command. With one error in the report, the
    // answer has ok false and repairApplied true, together with the report itself.
    out.as_object()["ok"] = report.errors.empty();
    out.as_object()["repairApplied"] = true;
    return out;
  }
  // The plain check is bounded at 200. Without a workspace the key is left out of the query and
  // not sent as null.
  bj::object query{{"limit", 200}};
  put(query, "workspaceId", c.workspace_id);
  NUVRA_TRY_LET(auto q, input<la::LiveArtifactDoctorQuery>(query));
  NUVRA_TRY_LET(auto report, la::run_live_artifact_doctor(q));
  bj::value out = to_json_value(report);
  out.as_object()["repairApplied"] = false;
  out.as_object()["hint"] =
      "Run `nuvra live-artifacts doctor --repair-index --json` to rebuild the SQLite index from "
      "manifest files.";
  return out;
}

// Works from the manifest file on disk and not from the stored record, so edits to its sources
// count. The order is: read and count the sources, stop here for a dry run, take the lock,
// resolve, commit, and load the record again for the answer.
Result<bj::value> refresh(const std::string& id, bool dry_run) {
  NUVRA_TRY_LET(auto record, la::load_live_artifact_record(id));
  if (!record) return fail("Live Artifact not found: {}", id);
  if (!record->manifest_path || record->manifest_path->empty()) {
    return fail("Live Artifact manifest path is missing");
  }
  auto text = storage::read_file_if_exists(*record->manifest_path);
  if (!text) return fail("Read Live Artifact manifest failed: {}", text.error());
  if (!*text) return fail("Read Live Artifact manifest failed: No such file or directory");
  auto manifest = json::parse(**text);
  if (!manifest) return fail("Parse Live Artifact manifest failed: {}", manifest.error());
  // Points into manifest, so manifest must stay alive and unchanged until the sources are copied
  // into the resolve input below.
  const bj::value* sources =
      manifest->is_object() ? manifest->as_object().if_contains("sources") : nullptr;
  // A manifest that is not an object, has no sources, or holds something other than an array there
  // counts as 0. The refresh then goes on and keeps the stored content.
  const std::size_t count = sources && sources->is_array() ? sources->as_array().size() : 0;
  // Must stay ahead of the lock: a dry run leaves no refresh directories and has nothing to
  // release.
  if (dry_run) {
    return bj::value(bj::object{{"ok", true},
                                {"dryRun", true},
                                {"artifactId", id},
                                {"sourceCount", count},
                                {"preservesStoredContent", count == 0}});
  }
  // From here on the artifact has a refresh under way. A failed resolve or commit must call
  // release before returning, which is why those two steps do not use NUVRA_TRY_LET.
  NUVRA_TRY_LET(auto lock, la::prepare_live_artifact_refresh_dirs(id));
  if (!lock) return fail("Live Artifact not found: {}", id);
  // Cancels by this refresh's own id. The outcome is dropped on purpose, so that the user sees the
  // error that stopped the refresh and not one from the clean-up.
  const auto release = [&] {
    (void)la::cancel_live_artifact_refresh(
        la::LiveArtifactCancelRefreshInput{id, lock->refresh_id});
  };
  // Starts without any content fields. They are added only when sources were resolved, so a commit
  // for 0 sources names no new data.
  bj::object commit{{"artifactId", id},
                    {"refreshId", lock->refresh_id},
                    {"status", "ready"},
                    {"refreshStatus", "succeeded"}};
  la::ResolvedLiveArtifactSources resolved;
  if (count > 0) {
    auto resolve =
        input<la::LiveArtifactResolveSourcesInput>(bj::object{{"sourcesJson", *sources}});
    // A descriptor that names a key twice in the manifest does not read.
    if (resolve) {
      // A parsed object holds each key once, so a doubled key can be seen only in the file's text.
      // That text is handed over for the store to judge the descriptor by.
      if (auto doubled = json::doubled_member_text(**text, "sources")) {
        resolve->sources_text = std::string(*doubled);
      }
    }
    // An input that did not decode is turned into the same result type as a failed resolve, so the
    // single check below releases the lock for both.
    Result<la::ResolvedLiveArtifactSources> done =
        resolve ? la::refresh_live_artifact_connection_source(*resolve)
                : Result<la::ResolvedLiveArtifactSources>(fail(resolve.error()));
    if (!done) {
      release();
      return fail(done.error());
    }
    // Kept beyond this block because its errors and resolved sources go into the answer. With 0
    // sources it stays empty and both lists come out empty.
    resolved = std::move(*done);
    commit["dataJson"] = resolved.data_json;
    commit["sourcesJson"] = resolved.sources_json;
    commit["provenanceJson"] = resolved.provenance_json;
  }
  auto commit_input = input<la::LiveArtifactCommitRefreshInput>(commit);
  // Same pattern as for the sources: a decoding failure and a failed commit meet in one check that
  // releases the lock.
  auto committed =
      commit_input
          ? la::commit_live_artifact_refresh(*commit_input)
          : Result<std::optional<la::LiveArtifactRefreshCommitResult>>(fail(commit_input.error()));
  if (!committed) {
    release();
    return fail(committed.error());
  }
  NUVRA_TRY_LET(auto after, la::load_live_artifact_record(id));
  // A commit may succeed and still hold nothing, and the record may be gone by the time it is
  // loaded again. Both are tested here because the answer below dereferences both.
  if (!after || !*committed) return fail("Live Artifact disappeared during refresh");
  bj::array errors, resolved_sources;
  // Errors listed here did not stop the refresh: the answer can say ok true and still name sources
  // that had trouble.
  for (const auto& e : resolved.errors) errors.push_back(to_json_value(e));
  for (const auto& s : resolved.resolved_sources) resolved_sources.push_back(to_json_value(s));
  return bj::value(bj::object{{"ok", true},
                              {"artifact", to_json_value(*after)},
                              {"refreshId", (*committed)->refresh_id},
                              {"trailPath", (*committed)->trail_path},
                              {"committedAt", (*committed)->committed_at},
                              {"errors", std::move(errors)},
                              {"resolvedSources", std::move(resolved_sources)},
                              {"preservedStoredContent", count == 0}});
}

int emit(const OutputContext& ctx, std::string_view title, const Result<bj::value>& result) {
  return emit_command_result(ctx, title, result);
}

// Turns a typed store result into JSON and carries an error over unchanged, so emit needs only one
// result type.
template <class T>
Result<bj::value> as_value(Result<T> r) {
  if (!r) return fail(r.error());
  return to_json_value(*r);
}

}  // namespace

// Each case returns its own exit code. An artifact id that was not given becomes an empty string,
// which the commands without an artifact, such as list, do not use.
int run_live_artifacts_command(const LiveArtifactsCommand& c, const OutputContext& ctx) {
  const std::string id = c.artifact_id.value_or("");
  switch (c.variant) {
    case V::kList: {
      bj::object query{{"includeArchived", c.include_archived}, {"limit", c.limit}};
      put(query, "workspaceId", c.workspace_id);
      put(query, "kind", c.kind);
      put(query, "status", c.status);
      auto q = input<la::LiveArtifactListQuery>(query);
      if (!q) return emit(ctx, "Live Artifacts", fail(q.error()));
      return emit(ctx, "Live Artifacts", as_value(la::list_live_artifacts(*q)));
    }
    case V::kInspect:
      return emit(ctx, "Live Artifact Inspection", inspect(id));
    case V::kVersions:
      return emit(ctx, "Live Artifact Versions", versions(c));
    case V::kDoctor:
      return emit(ctx, "Live Artifacts Doctor", doctor(c));
    case V::kCancelRefresh: {
      if (!c.confirm) {
        return require_confirm(
            ctx, "Live Artifact refresh cancellation",
            "nuvra live-artifacts cancel-refresh <artifact-id> --confirm --json");
      }
      auto r =
          la::cancel_live_artifact_refresh(la::LiveArtifactCancelRefreshInput{id, c.refresh_id});
      // Three outcomes are told apart: an error, success holding nothing, which means no such
      // artifact, and success with a value. r is tested before *r because a failed result has no
      // value to look at. The exports below follow the same pattern.
      if (r && !*r) return emit(ctx, "", fail("Live Artifact not found for refresh cancellation"));
      if (!r) return emit(ctx, "", fail(r.error()));
      return emit(ctx, "Live Artifact Refresh Cancellation", to_json_value(**r));
    }
    case V::kGcRefreshTrail: {
      // Either flag is enough. The suggested command is the dry run, so the user can see the
      // effect first; when both flags are given, dry_run still reaches the policy as true.
      if (!c.dry_run && !c.confirm) {
        return require_confirm(ctx, "Live Artifact refresh trail GC",
                               "nuvra live-artifacts gc-refresh-trail --dry-run --json");
      }
      la::LiveArtifactRefreshGcPolicy policy;
      policy.workspace_id = c.workspace_id;
      policy.keep_latest = c.keep_latest;
      policy.max_age_days = c.max_age_days;
      policy.max_bytes = c.max_bytes;
      policy.dry_run = c.dry_run;
      return emit(ctx, "Live Artifact Refresh Trail GC",
                  as_value(la::gc_live_artifact_refresh_trail(policy)));
    }
    // Fixed figures, with no call to the store. 12 runs an hour is one every five minutes on
    // average, and the waiting time ranges from a minute to an hour.
    case V::kBudget:
      return emit(
          ctx, "Live Artifact Scheduled Refresh Budget",
          bj::value(bj::object{
              {"maxRunsPerHour", 12}, {"minBackoffSeconds", 60}, {"maxBackoffSeconds", 3600}}));
    // The command chooses the workspace and the window; the limit of 500 is set here and cannot be
    // changed by an option.
    case V::kQuality: {
      la::LiveArtifactQualityReportQuery query;
      query.workspace_id = c.workspace_id;
      query.window_days = c.window_days;
      query.limit = 500;
      return emit(ctx, "Live Artifact Quality Report",
                  as_value(la::build_live_artifact_quality_report(query)));
    }
    case V::kResolveSources: {
      std::string sources_text;
      auto sources = read_json_file(c.sources.value_or(""), "sources", &sources_text);
      if (!sources) return emit(ctx, "", fail(sources.error()));
      bj::object in{{"sourcesJson", *sources}};
      if (c.context) {
        std::error_code ec;
        // A context file that does not exist is passed over without a word, and so is one whose
        // existence cannot be determined, since the call then returns false. A file that exists
        // but cannot be read or parsed ends the command.
        if (std::filesystem::exists(*c.context, ec)) {
          auto context = read_json_file(*c.context, "context");
          if (!context) return emit(ctx, "", fail(context.error()));
          in["contextJson"] = *context;
        }
      }
      auto parsed = input<la::LiveArtifactResolveSourcesInput>(in);
      if (!parsed) return emit(ctx, "", fail(parsed.error()));
      // A descriptor that names a key twice in the file does not read.
      if (json::names_a_key_twice(sources_text)) parsed->sources_text = std::move(sources_text);
      return emit(ctx, "Live Artifact Source Resolution",
                  as_value(la::refresh_live_artifact_connection_source(*parsed)));
    }
    case V::kRefresh:
      return emit(ctx, "Live Artifact Refresh", refresh(id, c.dry_run));
    case V::kRepairOffice: {
      // Asked before the record is loaded, so an unconfirmed call reads and changes nothing.
      if (!c.confirm) {
        return require_confirm(
            ctx, "Live Artifact Office package repair",
            "nuvra live-artifacts repair-office <artifact-id> <source-path> --confirm --json");
      }
      auto record = la::load_live_artifact_record(id);
      if (!record) return emit(ctx, "", fail(record.error()));
      // The record is needed in full by the repair, so an absent one is reported here before it is
      // dereferenced.
      if (!*record) return emit(ctx, "", fail("Live Artifact not found for Office package repair"));
      auto repaired = commands::live_artifacts::repair_live_artifact_office_package(
          **record, c.source_path.value_or(""));
      if (!repaired) return emit(ctx, "", fail(repaired.error()));
      bj::array warnings(repaired->warnings.begin(), repaired->warnings.end());
      return emit(ctx, "Live Artifact Office Package Repair",
                  bj::value(bj::object{{"ok", true},
                                       {"artifactId", (*record)->artifact_id},
                                       {"documentFormat", repaired->document_format},
                                       {"previewPath", repaired->preview_path},
                                       {"originalPath", repaired->original_path},
                                       {"manifestPath", repaired->manifest_path},
                                       {"renderStatus", repaired->render_status},
                                       {"warnings", bj::value(std::move(warnings))}}));
    }
    case V::kExport:
    case V::kExportPreview: {
      // A given output must be a new file: an earlier package is never replaced from here.
      if (c.output && !c.output->empty()) {
        std::error_code ec;
        // When the check itself fails, exists returns false, so ec is tested too. Without it, an
        // output whose state is unknown would go on to the export; instead it is refused with the
        // same message as an existing file.
        if (std::filesystem::exists(*c.output, ec) || ec) {
          return emit(ctx, "", fail("live artifact export output already exists: {}", *c.output));
        }
      }
      la::LiveArtifactExportPreviewInput in;
      in.artifact_id = id;
      in.output_path = c.output;
      auto r = la::export_live_artifact_preview(in);
      if (r && !*r) return emit(ctx, "", fail("Live Artifact not found for preview export"));
      if (!r) return emit(ctx, "", fail(r.error()));
      return emit(ctx, "Live Artifact Preview Export", to_json_value(**r));
    }
    case V::kShareExport: {
      // The data, redaction and provenance choices are handed on as given, with no check here on
      // how they combine.
      la::LiveArtifactExportShareInput in;
      in.artifact_id = id;
      in.output_path = c.output;
      in.include_data = c.include_data;
      in.redact_data = c.redact_data;
      in.include_provenance = c.include_provenance;
      auto r = la::export_live_artifact_share(in);
      if (r && !*r) return emit(ctx, "", fail("Live Artifact not found for share export"));
      if (!r) return emit(ctx, "", fail(r.error()));
      return emit(ctx, "Live Artifact Share Export", to_json_value(**r));
    }
    case V::kDelete: {
      if (!c.confirm) {
        return require_confirm(ctx, "Live Artifact deletion",
                               "nuvra live-artifacts delete <artifact-id> --confirm --json");
      }
      // Deleting an artifact that is not there counts as success: the answer has ok true, deleted
      // false and alreadyAbsent true, so a repeated delete does not fail. Only a store error does.
      auto deleted = la::delete_live_artifact(id);
      if (!deleted) return emit(ctx, "", fail(deleted.error()));
      return emit(ctx, "Live Artifact Deletion",
                  bj::value(bj::object{{"ok", true},
                                       {"artifactId", id},
                                       {"deleted", *deleted},
                                       {"alreadyAbsent", !*deleted}}));
    }
  }
  // Reached only when the variant matches none of the cases, which gives a failing exit code
  // without output.
  return 1;
}

}  // namespace nuvra::aux_bins::cli
