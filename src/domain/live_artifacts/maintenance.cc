// Reconcile, trail clean-up, quality report, workspace index and doctor.
#include "domain/live_artifacts/maintenance.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/live_artifacts/payload.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Follows symbolic links, since stat does. Every stat failure, permission errors included, gives
// the same false as a path that isn't there, so callers can't tell the two apart.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A member of the wrong type reads just like an absent one, so the value_or defaults below cover
// both. The text is copied and so outlives the parsed document.
std::optional<std::string> string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::optional<std::string>(std::string(v->get_string()))
                             : std::nullopt;
}

// Archived artifacts are included because reconcile would otherwise take their folders for
// unindexed ones and the reports would pass over them. Callers validate the workspace id first.
Result<std::vector<LiveArtifactRecord>> workspace_artifacts(const std::string& workspace,
                                                            std::uint32_t limit) {
  LiveArtifactListQuery query;
  query.workspace_id = workspace;
  query.include_archived = true;
  query.limit = limit;
  return list_live_artifacts(query);
}

// The row reconcile inserts for a folder; an error text ends the work on that folder.
Result<LiveArtifactRecord> row_from_folder(const fs::path& folder, const std::string& name,
                                           const std::string& workspace) {
  const fs::path manifest_path = folder / "manifest.json";
  auto text = read_live_artifact_text_file(manifest_path);
  // Reading and parsing fail with separate texts, which reconcile copies into its errors list
  // before going on to the next folder.
  if (!text) return fail("read live artifact manifest failed: {}", text.error());
  auto manifest = json::parse(*text);
  if (!manifest) return fail("parse live artifact manifest failed: {}", manifest.error());
  const bj::object* m = manifest->if_object();
  // kind is the one manifest member without a default. A manifest that isn't an object, or whose
  // kind isn't a string, gives no row.
  if (!m || !string_member(*m, "kind")) return fail("live artifact manifest missing kind");
  LiveArtifactRecord r;
  NUVRA_TRY_ASSIGN(r.kind, parse_live_artifact_kind(*string_member(*m, "kind")));
  // An absent status becomes "ready" and an absent refreshStatus "idle", but a string that the
  // parser rejects ends the work on this folder and is not replaced by the default.
  NUVRA_TRY_ASSIGN(r.status,
                   parse_live_artifact_status(string_member(*m, "status").value_or("ready")));
  NUVRA_TRY_ASSIGN(r.refresh_status, parse_live_artifact_refresh_status(
                                         string_member(*m, "refreshStatus").value_or("idle")));
  // The id is the folder's name, not anything in the manifest, so it agrees with the name
  // reconcile looked up among the known ids.
  NUVRA_TRY_ASSIGN(r.artifact_id, validate_artifact_identifier(name, "artifactId"));
  r.schema_version = 1;
  // Boost.JSON keeps integers as either int64 or uint64, so both kinds are accepted. A double, a
  // string or a number above 9223372036854775807 leaves the version at 1.
  if (const bj::value* v = m->if_contains("schemaVersion"); v && v->is_int64()) {
    r.schema_version = v->get_int64();
  } else if (v && v->is_uint64() && v->get_uint64() <= 9223372036854775807ull) {
    r.schema_version = static_cast<std::int64_t>(v->get_uint64());
  }
  r.workspace_id = workspace;
  // Taken unchecked here; reconcile compares it with the project whose directory holds the folder
  // before it inserts the row.
  r.project_id = string_member(*m, "projectId");
  r.session_id = string_member(*m, "sessionId");
  r.run_id = string_member(*m, "runId");
  r.turn_id = string_member(*m, "turnId");
  r.title = std::string(trim(string_member(*m, "title").value_or("Untitled Live Artifact")));
  // The path is set just when the file can be inspected, so a rebuilt row doesn't point at a
  // preview that was never there.
  if (path_inspectable(folder / "preview.html"))
    r.preview_path = (folder / "preview.html").string();
  r.manifest_path = manifest_path.string();
  const bj::value* actions = m->if_contains("actions");
  const bj::value* origin = m->if_contains("origin");
  // Stays JSON null when no format can be derived from the manifest, so the summary always has a
  // documentFormat member.
  bj::value format = nullptr;
  if (auto f = manifest_document_format(*manifest)) format = *f;
  // Kind, statuses and title come from the parsed record rather than the raw manifest, so the
  // summary agrees with the row's own columns, defaults and trimming included.
  r.manifest_summary_json =
      bj::object{{"actions", actions ? *actions : default_live_artifact_actions()},
                 {"documentFormat", format},
                 {"kind", r.kind},
                 {"origin", origin ? *origin : bj::value(bj::object())},
                 {"refreshStatus", r.refresh_status},
                 {"status", r.status},
                 {"title", r.title}};
  if (origin && origin->is_object()) {
    r.origin_device_id = string_member(origin->get_object(), "deviceId");
    r.origin_device_label = string_member(origin->get_object(), "deviceLabel");
  }
  // The manifest's time texts are stored as they stand. Without createdAt the row gets the present
  // time, and updatedAt then falls back to that same text, so the two start out equal.
  r.created_at = string_member(*m, "createdAt").value_or(live_artifact_timestamp(now()));
  r.updated_at = string_member(*m, "updatedAt").value_or(r.created_at);
  r.last_refreshed_at = string_member(*m, "lastRefreshedAt");
  r.archived_at = string_member(*m, "archivedAt");
  return r;
}

// The time of a trail entry: its refresh.json's first RFC 3339 time, else the folder's.
Result<Timestamp> entry_time(const fs::path& entry) {
  if (auto record = read_live_artifact_json_file(entry / "refresh.json");
      record && record->is_object()) {
    // The order of the keys decides, not the latest time: an entry with both committedAt and
    // updatedAt takes committedAt. A string that doesn't parse falls through to the next key.
    for (std::string_view key : {"committedAt", "cancelledAt", "createdAt", "updatedAt"}) {
      const bj::value* v = record->get_object().if_contains(key);
      if (v && v->is_string()) {
        if (auto t = parse_rfc3339(std::string_view(v->get_string()))) return *t;
      }
    }
  }
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) {
    return fail("scan live artifact refresh trail entry failed: {}",
                std::error_code(errno, std::system_category()).message());
  }
  return Timestamp(std::chrono::seconds(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// None stands for "no data" and differs from a rate of 0. Callers must check the denominator
// before they dereference the result.
std::optional<double> rate(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

// A time `days` × 86,400 s before now, or none when that leaves the time range.
std::optional<Timestamp> days_before_now(std::int64_t days) {
  constexpr std::int64_t kMaxDays = 100000 * 365;
  // Bounds the product below: 36,500,000 days are 3,153,600,000,000 s, well inside int64. Both
  // callers read none as "no age limit", so a huge day count drops nothing for its age.
  if (days > kMaxDays) return std::nullopt;
  return now() - std::chrono::seconds(days * 86400);
}

}  // namespace

// Works in two passes: first rows whose manifest is gone are marked failed, then folders without a
// row are indexed. The first pass also collects the ids that the second one skips. Trouble with a
// single row or folder goes into report.errors, while a failure to open the database, list rows or
// projects, or open a live root ends the whole call.
Result<LiveArtifactReconcileReport> reconcile_live_artifacts(
    const std::optional<std::string>& workspace_id) {
  NUVRA_TRY_LET(std::string workspace,
                validate_artifact_identifier(workspace_id.value_or("local"), "workspaceId"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto rows, workspace_artifacts(workspace, 200));
  LiveArtifactReconcileReport report;
  report.workspace_id = workspace;
  report.scanned_rows = rows.size();
  std::vector<std::string> known;
  for (const LiveArtifactRecord& row : rows) {
    // Recorded before the manifest check, so the folder of a row marked as missing below isn't
    // also tried as a new one in the second pass.
    known.push_back(row.artifact_id);
    // A row without any manifest path counts as missing, the same as one whose path can't be
    // inspected.
    if (row.manifest_path && path_inspectable(*row.manifest_path)) continue;
    ++report.marked_missing_files;
    // Replaces the stored summary as a whole; its former members, such as title and actions, are
    // not carried over.
    const bj::value summary =
        bj::object{{"error", bj::object{{"code", "local_file_missing"},
                                        {"message", "Live artifact manifest is missing on disk."}}},
                   {"refreshStatus", "blocked"},
                   {"status", "failed"}};
    // A lambda, so that the early returns of the NUVRA_TRY macros end the work on this row alone
    // and not the whole reconcile.
    auto mark = [&]() -> Status {
      // The artifact id is ?1 although it stands last in the statement; the bind calls below
      // follow these numbers, not the order in the text.
      NUVRA_TRY_LET(auto st, c.prepare("UPDATE live_artifacts SET status = ?2, refresh_status = "
                                       "?3, manifest_summary_json = ?4, updated_at = ?5 WHERE "
                                       "artifact_id = ?1"));
      NUVRA_TRY(st.bind_text(1, row.artifact_id));
      NUVRA_TRY(st.bind_text(2, "failed"));
      NUVRA_TRY(st.bind_text(3, "blocked"));
      NUVRA_TRY(st.bind_text(4, live_artifact_json_text(summary)));
      NUVRA_TRY(st.bind_text(5, live_artifact_timestamp(now())));
      return st.run();
    };
    if (Status s = mark(); !s)
      report.errors.push_back("mark live artifact missing failed: " + s.error().text());
  }
  NUVRA_TRY_LET(auto projects, company::list_active_projects());
  // Artifacts made without a project lie in the default project's live root and name no
  // project in their manifest; they are indexed again without one.
  std::optional<std::string> default_project;
  // A failed lookup isn't reported. default_project then stays empty, and folders whose manifest
  // names no project are rejected by the project check below.
  if (auto found = company::find_default_project_id(c, std::nullopt)) {
    default_project = std::move(*found);
  }
  for (const company::ProjectWorkspaceEntry& project : projects) {
    const fs::path root = project.workspace_root / "Artifacts" / ".nuvra" / "live";
    // A project without a live root simply has no artifacts on disk, so this is not an error.
    if (!is_folder(root)) continue;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail("scan live artifact root failed: {}", ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        report.errors.push_back("scan live artifact entry failed: " + ec.message());
        break;
      }
      // Kept apart from ec, which belongs to the iteration: an entry whose type can't be read is
      // skipped without touching the scan's own error state.
      std::error_code type_error;
      if (!it->is_directory(type_error)) continue;
      ++report.scanned_dirs;
      const std::string name = it->path().filename().string();
      // Such folders are counted in scanned_dirs but leave no error. An id already known has its
      // row, and a name that isn't UTF-8 is passed over before it can become an id.
      if (!is_valid_utf8(name) || std::find(known.begin(), known.end(), name) != known.end())
        continue;
      auto row = row_from_folder(it->path(), name, workspace);
      if (!row) {
        report.errors.push_back(row.error().text());
        continue;
      }
      // Lets a manifest without projectId through in the default project's root only. With default
      // project "p1", such a folder is indexed under p1's root and reported as a mismatch under
      // p2's.
      const bool default_folder =
          !row->project_id && default_project && *default_project == project.project_id;
      if (!default_folder && (!row->project_id || *row->project_id != project.project_id)) {
        report.errors.push_back("live artifact " + name +
                                " projectId does not match its project directory");
        continue;
      }
      // Has three outcomes: an error is reported, true counts as newly indexed, and false adds
      // neither a count nor an error.
      auto inserted = insert_reconciled_live_artifact(c, *row);
      if (!inserted) {
        report.errors.push_back(inserted.error().text());
      } else if (*inserted) {
        ++report.indexed_from_files;
        // Keeps a folder of the same name under a later project from being tried again in this
        // run.
        known.push_back(name);
      }
    }
  }
  return report;
}

// For each artifact it lists the trail entries, ranks them by age, selects those over the count,
// age or size limit, and then removes the selected ones. An error within one artifact is recorded
// and doesn't stop the others.
Result<LiveArtifactRefreshGcReport> gc_live_artifact_refresh_trail(
    const LiveArtifactRefreshGcPolicy& policy) {
  NUVRA_TRY_LET(std::string workspace,
                validate_artifact_identifier(policy.workspace_id.value_or("local"), "workspaceId"));
  // Each limit has a floor, so zero or negative settings can't empty a trail by themselves: keep 0
  // becomes 1, an age of -5 days becomes 1, and 0 bytes becomes 1048576.
  const std::uint64_t keep = std::max<std::uint64_t>(policy.keep_latest.value_or(30), 1);
  const std::int64_t max_age_days = std::max<std::int64_t>(policy.max_age_days.value_or(30), 1);
  const std::uint64_t max_bytes =
      std::max<std::uint64_t>(policy.max_bytes.value_or(52428800), 1048576);
  // Removal is the default; a caller who wants just the figures has to ask for a dry run.
  const bool dry_run = policy.dry_run.value_or(false);
  NUVRA_TRY_LET(auto artifacts, workspace_artifacts(workspace, 200));
  const std::optional<Timestamp> cutoff = days_before_now(max_age_days);
  LiveArtifactRefreshGcReport report;
  report.workspace_id = workspace;
  report.dry_run = dry_run;
  for (const LiveArtifactRecord& artifact : artifacts) {
    ++report.scanned_artifacts;
    auto folder = live_artifact_dir(artifact);
    if (!folder) {
      report.errors.push_back(folder.error().text());
      continue;
    }
    // A failure here is recorded, but the artifact's trail is still processed.
    if (Status pruned = prune_stale_live_artifact_refresh_lock(*folder); !pruned) {
      report.errors.push_back(pruned.error().text());
    }
    const fs::path trail = *folder / "refresh-trail";
    if (!path_inspectable(trail)) continue;
    std::error_code ec;
    fs::directory_iterator it(trail, ec);
    if (ec) {
      report.errors.push_back("scan live artifact refresh trail failed: " + ec.message());
      continue;
    }
    struct Entry {
      fs::path path;
      Timestamp time;
      std::uint64_t bytes;
    };
    // The whole trail is gathered before anything is removed, because rank and total size need all
    // the entries and the directory shouldn't change under the iterator.
    std::vector<Entry> entries;
    bool broken = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        report.errors.push_back("scan live artifact refresh trail entry failed: " + ec.message());
        broken = true;
        break;
      }
      std::error_code type_error;
      if (!it->is_directory(type_error)) continue;
      auto time = entry_time(it->path());
      if (!time) {
        report.errors.push_back(time.error().text());
        broken = true;
        break;
      }
      auto bytes = directory_size_bytes(it->path());
      if (!bytes) {
        report.errors.push_back(bytes.error().text());
        broken = true;
        break;
      }
      entries.push_back(Entry{it->path(), *time, *bytes});
    }
    // With one entry's time or size unknown, the ranking and the byte total would be wrong, so
    // nothing of this artifact's trail is removed or counted.
    if (broken) continue;
    report.scanned_refreshes += entries.size();
    // Newest first, so an index is also an entry's rank by age. Entries of equal time keep the
    // order in which the directory listed them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.time > b.time; });
    std::vector<char> selected(entries.size(), 0);
    std::uint64_t kept_bytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Either limit is enough to select an entry: with keep 30, index 30 (the 31st newest) goes
      // however young it is, and an entry older than the cutoff goes even at index 0.
      if (i >= keep || (cutoff && entries[i].time < *cutoff)) {
        selected[i] = 1;
      } else {
        // Saturates at the uint64 maximum, as a wrapped sum would look small and pass the size
        // limit.
        kept_bytes = kept_bytes > std::numeric_limits<std::uint64_t>::max() - entries[i].bytes
                         ? std::numeric_limits<std::uint64_t>::max()
                         : kept_bytes + entries[i].bytes;
      }
    }
    // Drops kept entries from the oldest up until the rest fits. Kept sizes of 30,000,000,
    // 20,000,000 and 10,000,000 bytes, newest first, make 60,000,000; against 52428800 the oldest
    // goes, 50,000,000 remain and the walk stops. It can reach the newest entry if that one alone
    // is over the limit.
    for (std::size_t i = entries.size(); i-- > 0 && kept_bytes > max_bytes;) {
      if (selected[i]) continue;
      selected[i] = 1;
      kept_bytes = entries[i].bytes > kept_bytes ? 0 : kept_bytes - entries[i].bytes;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!selected[i]) continue;
      // Both counters move before the dry_run test, so a dry run gives the figures for the entries
      // a real run would select.
      ++report.removed_refreshes;
      report.reclaimed_bytes =
          entries[i].bytes > std::numeric_limits<std::uint64_t>::max() - report.reclaimed_bytes
              ? std::numeric_limits<std::uint64_t>::max()
              : report.reclaimed_bytes + entries[i].bytes;
      if (dry_run) continue;
      fs::remove_all(entries[i].path, ec);
      if (ec) {
        report.errors.push_back("remove live artifact refresh trail " + entries[i].path.string() +
                                " failed: " + ec.message());
      }
    }
  }
  return report;
}

// Gathers refresh outcomes from each artifact's refreshes.jsonl and preview availability from the
// file system, turns them into rates and compares these with fixed thresholds. Artifacts are not
// filtered by the window; only log lines are.
Result<LiveArtifactQualityReport> build_live_artifact_quality_report(
    const LiveArtifactQualityReportQuery& query) {
  NUVRA_TRY_LET(std::string workspace,
                validate_artifact_identifier(query.workspace_id.value_or("local"), "workspaceId"));
  const std::int64_t window = std::max<std::int64_t>(query.window_days.value_or(7), 1);
  const std::optional<Timestamp> start = days_before_now(window);
  NUVRA_TRY_LET(auto artifacts, workspace_artifacts(workspace, query.limit.value_or(500)));
  LiveArtifactQualityReport report;
  report.workspace_id = workspace;
  report.window_days = window;
  std::uint64_t previews = 0;
  for (const LiveArtifactRecord& artifact : artifacts) {
    ++report.scanned_artifacts;
    if (artifact.preview_path && path_inspectable(*artifact.preview_path)) ++previews;
    auto folder = live_artifact_dir(artifact);
    // An artifact without a folder or a log adds no refreshes, yet it stays in scanned_artifacts
    // and so in the denominator of the preview rate.
    if (!folder || !path_inspectable(*folder / "refreshes.jsonl")) continue;
    auto text = read_live_artifact_text_file(*folder / "refreshes.jsonl");
    // An inspectable log that can't be read ends the whole report, while a single line that
    // doesn't parse is just skipped below.
    if (!text) return fail("read live artifact quality refreshes failed: {}", text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      // With no newline left, nl is npos and substr takes the rest, so a last line without a line
      // end still counts. From "a\r\nb" come "a", once its carriage return is cut, and then "b".
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      auto value = json::parse(line);
      if (!value) continue;
      if (const auto* o = value->if_object()) {
        const bj::value* at = nullptr;
        // Takes the first key present, whatever its type. If that value isn't a string or doesn't
        // parse as a time, the line can't be placed in the window and is counted.
        for (std::string_view key : {"committedAt", "cancelledAt", "updatedAt"}) {
          if ((at = o->if_contains(key))) break;
        }
        if (at && at->is_string() && start) {
          auto t = parse_rfc3339(std::string_view(at->get_string()));
          // Skips the line before the status and total counters, so an old refresh affects neither
          // side of the rates.
          if (t && *t < *start) continue;
        }
        // A line with another status, or none, still adds to refresh_total and so lowers the
        // success rate without counting as failed or blocked.
        if (const bj::value* status = o->if_contains("status"); status && status->is_string()) {
          if (status->get_string() == "succeeded") ++report.refresh_succeeded;
          if (status->get_string() == "failed") ++report.refresh_failed;
          if (status->get_string() == "blocked") ++report.refresh_blocked;
        }
      }
      ++report.refresh_total;
    }
  }
  report.refresh_success_rate = rate(report.refresh_succeeded, report.refresh_total);
  report.permission_blocked_rate = rate(report.refresh_blocked, report.refresh_total);
  report.preview_open_success_rate = rate(previews, report.scanned_artifacts);
  bj::array alerts;
  // The check on the total must come first, as the rate is empty when there were no refreshes. The
  // limit itself passes: 19 of 20 is 0.95 and raises nothing, 18 of 20 is 0.9 and does.
  if (report.refresh_total > 0 && *report.refresh_success_rate < 0.95) {
    alerts.emplace_back(bj::object{{"code", "refresh_slo_breach"},
                                   {"message", "7-day refresh success rate is below 95%"},
                                   {"value", *report.refresh_success_rate}});
  }
  // Strictly above the limit: 1 blocked refresh in 10 raises no alert, 2 in 10 do.
  if (report.refresh_total > 0 && *report.permission_blocked_rate > 0.1) {
    alerts.emplace_back(bj::object{{"code", "permission_blocked_high"},
                                   {"message", "Permission blocked rate is above 10%"},
                                   {"value", *report.permission_blocked_rate}});
  }
  if (report.scanned_artifacts > 0 && *report.preview_open_success_rate < 0.98) {
    alerts.emplace_back(bj::object{{"code", "preview_open_slo_breach"},
                                   {"message", "Preview availability is below 98%"},
                                   {"value", *report.preview_open_success_rate}});
  }
  // Read before alerts is moved from. With no artifacts and no refreshes there are no alerts, so
  // an empty workspace reports ok.
  report.ok = alerts.empty();
  report.alerts = std::move(alerts);
  report.slo_json = bj::object{{"permissionBlockedWarningRate", 0.1},
                               {"previewOpenSuccessRate", 0.98},
                               {"refreshSuccessRate", 0.95},
                               {"windowDays", window}};
  return report;
}

Result<LiveArtifactWorkspaceIndex> build_live_artifact_workspace_index(
    const LiveArtifactWorkspaceIndexQuery& query) {
  NUVRA_TRY_LET(std::string workspace,
                validate_artifact_identifier(query.workspace_id.value_or("local"), "workspaceId"));
  LiveArtifactListQuery list;
  list.workspace_id = workspace;
  // The trimmed value is an owned copy, used both for the query and for the index, so the index
  // names the filter that was really applied.
  std::optional<std::string> project = trimmed_non_blank_owned(
      query.project_id ? std::optional<std::string_view>(*query.project_id) : std::nullopt);
  list.project_id = project;
  list.include_archived = query.include_archived;
  list.limit = query.limit;
  NUVRA_TRY_LET(auto items, list_live_artifacts(list));
  LiveArtifactWorkspaceIndex index;
  index.workspace_id = workspace;
  index.project_id = project;
  // Counts the items returned, after the query's limit and filters, and not everything in the
  // workspace.
  index.total = items.size();
  for (const LiveArtifactRecord& r : items) {
    const bool failed_refresh = r.refresh_status == "failed" || r.refresh_status == "blocked";
    // An artifact counts once as stale even when both reasons hold: status "stale" with refresh
    // "failed" adds one to stale_count and one to failed_refresh_count.
    if (r.status == "stale" || failed_refresh) ++index.stale_count;
    if (failed_refresh) ++index.failed_refresh_count;
  }
  index.items = std::move(items);
  return index;
}

// Checks each artifact's current files, its manifest's sources and its stored versions. Absent
// files become findings in one array, while unreadable ones raise counters or add error texts, so
// a single bad artifact doesn't end the run.
Result<LiveArtifactDoctorReport> run_live_artifact_doctor(const LiveArtifactDoctorQuery& query) {
  NUVRA_TRY_LET(std::string workspace,
                validate_artifact_identifier(query.workspace_id.value_or("local"), "workspaceId"));
  NUVRA_TRY_LET(auto artifacts, workspace_artifacts(workspace, query.limit.value_or(500)));
  LiveArtifactDoctorReport report;
  report.workspace_id = workspace;
  bj::array missing;
  std::uint64_t missing_dirs = 0, missing_files = 0, unreadable = 0, total_versions = 0;
  std::uint64_t blocked = 0, failed = 0, running = 0, stale = 0;
  std::uint64_t blocked_sources = 0, connection_sources = 0, read_auto = 0, total_sources = 0,
                write_like = 0;
  std::uint64_t preview_missing = 0, preview_unreadable = 0;
  // Adds a finding when there is no path at all or the path can't be inspected. Without a path the
  // text "[missing]" takes its place, so each finding has a path member.
  auto file_finding = [&](const std::string& id, std::string_view role,
                          const std::optional<fs::path>& path) {
    if (path && path_inspectable(*path)) return;
    missing.emplace_back(
        bj::object{{"artifactId", id},
                   {"file", role},
                   {"path", path ? bj::value(path->string()) : bj::value("[missing]")}});
  };
  for (const LiveArtifactRecord& a : artifacts) {
    ++report.scanned_artifacts;
    if (a.refresh_status == "failed") ++failed;
    if (a.refresh_status == "running") ++running;
    if (a.refresh_status == "blocked") ++blocked;
    if (a.status == "stale") ++stale;
    if (!a.manifest_path) {
      file_finding(a.artifact_id, "manifest", std::nullopt);
    } else {
      const fs::path manifest_path = *a.manifest_path;
      file_finding(a.artifact_id, "manifest", manifest_path);
      const fs::path folder = manifest_path.parent_path();
      // The parent is empty when the manifest path is a bare file name; joining to it would look
      // for the siblings in the working directory.
      if (!folder.empty()) {
        file_finding(a.artifact_id, "data", folder / "data.json");
        file_finding(a.artifact_id, "provenance", folder / "provenance.json");
        // The path stored in the row wins over the usual name beside the manifest, so a preview
        // kept elsewhere is checked where the row says it is.
        const fs::path preview =
            a.preview_path ? fs::path(*a.preview_path) : folder / "preview.html";
        // Written out instead of using file_finding because the preview also has its own counter
        // for the render summary.
        if (!path_inspectable(preview)) {
          missing.emplace_back(bj::object{
              {"artifactId", a.artifact_id}, {"file", "preview"}, {"path", preview.string()}});
          ++preview_missing;
        } else if (!read_live_artifact_text_file(preview)) {
          ++preview_unreadable;
        }
      }
      // A manifest that can't be inspected already has its finding from above, so it doesn't add a
      // read error too.
      if (path_inspectable(manifest_path)) {
        auto manifest = read_live_artifact_json_file(manifest_path);
        if (!manifest) {
          report.errors.push_back("read manifest for " + a.artifact_id +
                                  " failed: " + manifest.error().text());
        } else if (const auto* m = manifest->if_object()) {
          const bj::value* sources = m->if_contains("sources");
          if (sources && sources->is_array()) {
            total_sources += sources->get_array().size();
            for (const bj::value& s : sources->get_array()) {
              const bj::object* so = s.if_object();
              const bj::value* type = so ? so->if_contains("type") : nullptr;
              // The second spelling is consulted only when "type" is absent. A "type" that is
              // present but not a string is not replaced by sourceType.
              if (so && !type) type = so->if_contains("sourceType");
              if (type && type->is_string() && type->get_string() == "connection_route") {
                ++connection_sources;
              }
              const bj::value* permission = so ? so->if_contains("refreshPermission") : nullptr;
              if (so && !permission) permission = so->if_contains("refresh_permission");
              // Only "read_auto", in any letter case, counts as permitted. A missing permission, a
              // value of another type or an entry that isn't an object counts as blocked.
              if (permission && permission->is_string() &&
                  ascii_lowercase(std::string_view(permission->get_string())) == "read_auto") {
                ++read_auto;
              } else {
                ++blocked_sources;
              }
              const bj::value* capability = so ? so->if_contains("capabilityId") : nullptr;
              if (capability && capability->is_string() &&
                  workflow_capabilities::is_effectful_capability(
                      std::string_view(capability->get_string()))) {
                ++write_like;
                ++blocked_sources;
              }
            }
          }
        }
      }
    }
    // Runs even when the current manifest is missing, so the stored versions of a damaged artifact
    // are still checked.
    auto versions = list_live_artifact_versions(a.artifact_id);
    if (!versions) {
      report.errors.push_back("list versions for " + a.artifact_id +
                              " failed: " + versions.error().text());
      continue;
    }
    total_versions += versions->size();
    for (const LiveArtifactVersion& v : *versions) {
      auto version_finding = [&](std::string_view file, std::string path) {
        missing.emplace_back(bj::object{{"artifactId", a.artifact_id},
                                        {"file", file},
                                        {"path", std::move(path)},
                                        {"scope", "version"},
                                        {"versionId", v.version_id}});
      };
      if (!is_folder(v.version_path)) {
        version_finding("version-dir", v.version_path);
        ++missing_dirs;
        // One finding for the directory stands for all its files; going on would add six more for
        // the same cause.
        continue;
      }
      for (std::string_view file : {"version.json", "manifest.json", "template.html", "data.json",
                                    "provenance.json", "preview.html"}) {
        const fs::path path = fs::path(v.version_path) / std::string(file);
        if (!path_inspectable(path)) {
          version_finding(file, path.string());
          ++missing_files;
        } else if (file != "template.html" && file != "preview.html" &&
                   !read_live_artifact_text_file(path)) {
          ++unreadable;
        }
      }
    }
  }
  // Refresh states and source permissions don't affect ok; they appear in the summaries alone. It
  // must be computed before missing is moved into the report.
  report.ok = missing.empty() && report.errors.empty() && preview_missing == 0 &&
              preview_unreadable == 0 && missing_dirs == 0 && missing_files == 0 && unreadable == 0;
  report.missing_files = std::move(missing);
  report.version_summary = bj::object{{"missingVersionDirs", missing_dirs},
                                      {"missingVersionFiles", missing_files},
                                      {"totalVersions", total_versions},
                                      {"unreadableVersionFiles", unreadable}};
  report.refresh_summary =
      bj::object{{"blocked", blocked}, {"failed", failed}, {"running", running}, {"stale", stale}};
  report.connector_permission_summary = bj::object{{"blockedSources", blocked_sources},
                                                   {"connectionRouteSources", connection_sources},
                                                   {"readAutoSources", read_auto},
                                                   {"totalSources", total_sources},
                                                   {"writeLikeSources", write_like}};
  report.render_error_summary =
      bj::object{{"previewMissing", preview_missing}, {"previewUnreadable", preview_unreadable}};
  return report;
}

}  // namespace nuvra::domain::live_artifacts
