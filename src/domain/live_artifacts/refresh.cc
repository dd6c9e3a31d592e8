// Begin, cancel, commit and the revision refresh. Every one of them holds the artifact's
// mutation lock for its whole run; the refresh lock file spans begin to commit or cancel.
#include "domain/live_artifacts/refresh.h"

#include <sys/stat.h>

#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/page_libraries.h"
#include "domain/live_artifacts/payload.h"
#include "domain/live_artifacts/renderer.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "domain/live_artifacts/visible_files.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Uses lstat, which does not follow links, so a dangling symbolic link still counts as present.
// Any lstat failure, a denied folder included, reads as absent.
bool inspectable(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that is already gone is not an error for fs::remove, so this succeeds then too. The
// message must bring its own trailing ": ", since the system text is added straight after it.
Status remove_file(const fs::path& path, std::string_view message) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail("{}{}", message, ec.message());
  return ok();
}

Result<LiveArtifactRefreshLock> read_lock(const fs::path& lock_path) {
  // Read from its text, so a lock that names a key twice is corrupt like any that does not read.
  NUVRA_TRY_LET(std::string text, read_live_artifact_text_file(lock_path));
  if (auto parsed = json::parse(text); !parsed) {
    return fail("parse live artifact file {} failed: {}", lock_path.string(), parsed.error());
  }
  // The same text is read a second time, now into the struct, so valid JSON that lacks the shape
  // of a lock fails here with its own message.
  auto lock = from_json_text<LiveArtifactRefreshLock>(text);
  if (!lock) return fail("parse live artifact refresh lock failed: {}", lock.error());
  return std::move(*lock);
}

// Null means that v is not an object or lacks the key. A key that holds JSON null still gives a
// pointer, so callers keep that null instead of taking their default.
const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The content of a commit or a revision, each value from the input, else the artifact's
// current files and manifest, else the defaults.
struct Content {
  // Has no counterpart in ContentInput: it comes from the manifest or falls back to
  // "html_template_v1", so neither a commit nor a revision can change it.
  std::string format;
  std::string title;
  std::string status;
  std::string refresh_status;
  std::string template_text;
  bj::value data;
  bj::value sources;
  bj::value actions;
  bj::value provenance;
  bj::value metadata;
  // Rendered from the template and data for renderable formats; taken from the input or the
  // current file for the others.
  std::string preview;
};

// Borrowed pointers into a commit or update input, so that one resolve_content serves both types.
// The input must outlive this struct, and the pointers are dereferenced without a null check.
struct ContentInput {
  const std::optional<std::string>* title;
  const std::optional<std::string>* status;
  const std::optional<std::string>* refresh_status;
  const std::optional<std::string>* template_html;
  const std::optional<std::string>* preview_html;
  const JsonField* data;
  const JsonField* sources;
  const JsonField* actions;
  const JsonField* provenance;
  const JsonField* metadata;
};

template <class Input>
ContentInput content_input(const Input& in) {
  // The order must follow the fields of ContentInput. Neighbours share a type, so swapping two of
  // them would still compile and would silently exchange their values.
  return {&in.title,           &in.status,       &in.refresh_status, &in.template_html,
          &in.preview_html,    &in.data_json,    &in.sources_json,   &in.actions_json,
          &in.provenance_json, &in.metadata_json};
}

// Works out the complete new content and writes nothing, so a bad status, a refused payload or a
// failed render leaves the artifact's files as they were. The two default statuses are what
// separates the callers: a commit passes "ready" and "succeeded", a revision passes the record's
// present values.
Result<Content> resolve_content(const LiveArtifactRecord& record, const fs::path& folder,
                                const bj::value& manifest, const ContentInput& in,
                                std::string_view default_status,
                                std::string_view default_refresh_status) {
  Content c;
  c.format = manifest_document_format(manifest).value_or("html_template_v1");
  std::optional<std::string> title =
      trimmed_owned_string(*in.title ? std::optional<std::string_view>(**in.title) : std::nullopt);
  // A title that is blank after trimming counts as not given: "  " keeps the record's title.
  c.title = title && !title->empty() ? *title : record.title;
  if (*in.status) {
    // Just a status from the input goes through the parser; the default is taken as it stands.
    NUVRA_TRY_ASSIGN(c.status, parse_live_artifact_status(**in.status));
  } else {
    c.status = default_status;
  }
  if (*in.refresh_status) {
    NUVRA_TRY_ASSIGN(c.refresh_status, parse_live_artifact_refresh_status(**in.refresh_status));
  } else {
    c.refresh_status = default_refresh_status;
  }
  // The test is whether a value was given, not whether it has text, so an empty string does
  // replace the template. A failed read of the current file falls through to the default without
  // an error.
  if (*in.template_html) {
    c.template_text = **in.template_html;
  } else if (auto current = read_live_artifact_text_file(folder / "template.html")) {
    c.template_text = std::move(*current);
  } else {
    c.template_text = default_template_html(c.title);
  }
  if (*in.data) {
    c.data = **in.data;
  } else if (auto current = read_live_artifact_json_file(folder / "data.json")) {
    c.data = std::move(*current);
  } else {
    c.data = bj::object();
  }
  const bj::value* sources = member(manifest, "sources");
  // Sources, actions and metadata have no files of their own: their current values live in the
  // manifest. They are copied here, so later changes to the manifest cannot disturb them.
  c.sources = *in.sources ? **in.sources : sources ? *sources : bj::value(bj::array());
  const bj::value* actions = member(manifest, "actions");
  c.actions = *in.actions ? **in.actions : actions ? *actions : default_live_artifact_actions();
  if (*in.provenance) {
    c.provenance = **in.provenance;
  } else if (auto current = read_live_artifact_json_file(folder / "provenance.json")) {
    c.provenance = std::move(*current);
  } else {
    c.provenance = bj::object();
  }
  const bj::value* metadata = member(manifest, "metadata");
  c.metadata = *in.metadata ? **in.metadata : metadata ? *metadata : bj::value(bj::object());
  // Runs on the resolved values, so content carried over from the current files is checked just
  // like new input.
  NUVRA_TRY(validate_live_artifact_payload(c.data, "dataJson"));
  NUVRA_TRY(validate_live_artifact_payload(c.sources, "sourcesJson"));
  NUVRA_TRY(validate_live_artifact_payload(c.actions, "actionsJson"));
  NUVRA_TRY(validate_live_artifact_payload(c.provenance, "provenanceJson"));
  NUVRA_TRY(validate_live_artifact_payload(c.metadata, "metadataJson"));
  // For a renderable format a preview given in the input is ignored, which keeps preview.html in
  // step with the template and data it is built from.
  if (is_renderable_document_format(c.format)) {
    NUVRA_TRY_ASSIGN(c.preview, render_live_artifact_preview(c.format, c.title, record.artifact_id,
                                                             c.template_text, c.data));
  } else if (*in.preview_html) {
    c.preview = **in.preview_html;
  } else if (auto current = read_live_artifact_text_file(folder / "preview.html")) {
    c.preview = std::move(*current);
  } else {
    c.preview = placeholder_preview_html(c.title);
  }
  return c;
}

// Kind comes from the record and origin from the manifest, as neither can be set by these inputs.
// The result is an object, not text, so that callers can add a key: a commit adds "lastRefreshId",
// a revision may add "preservedVersionId".
bj::object summary_of(const LiveArtifactRecord& record, const bj::value& manifest,
                      const Content& c) {
  const bj::value* origin = member(manifest, "origin");
  return bj::object{{"actions", c.actions},
                    {"documentFormat", c.format},
                    {"kind", record.kind},
                    {"origin", origin ? *origin : bj::value(bj::object())},
                    {"refreshStatus", c.refresh_status},
                    {"status", c.status},
                    {"title", c.title}};
}

// Stops at the first failure. Each file is replaced atomically on its own, not the four as a set.
// The manifest is left to the caller, because the commit writes this same set twice, into staging
// and into the artifact folder.
Status write_content_files(const fs::path& folder, const Content& c) {
  NUVRA_TRY(write_file_atomically(folder / "template.html", c.template_text));
  NUVRA_TRY(write_live_artifact_json(folder / "data.json", c.data));
  NUVRA_TRY(write_live_artifact_json(folder / "provenance.json", c.provenance));
  return write_file_atomically(folder / "preview.html", c.preview);
}

// Both statements number their parameters alike, so one set of binds serves either. With refreshed
// set, ?7 also fills last_refreshed_at; otherwise that column keeps its value.
Status update_row(std::string_view artifact_id, const Content& c, const fs::path& folder,
                  const bj::value& summary, std::string_view at, bool refreshed,
                  std::string_view message) {
  // The lambda gathers the early returns of the try macros in one place, so a failure at any step
  // gets the caller's message in front.
  auto update = [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_LET(auto st,
                  db.prepare(refreshed ? "UPDATE live_artifacts SET title = ?2, status = ?3, "
                                         "refresh_status = ?4, preview_path = ?5, "
                                         "manifest_summary_json = ?6, updated_at = ?7, "
                                         "last_refreshed_at = ?7 WHERE artifact_id = ?1"
                                       : "UPDATE live_artifacts SET title = ?2, status = ?3, "
                                         "refresh_status = ?4, preview_path = ?5, "
                                         "manifest_summary_json = ?6, updated_at = ?7 WHERE "
                                         "artifact_id = ?1"));
    NUVRA_TRY(st.bind_text(1, artifact_id));
    NUVRA_TRY(st.bind_text(2, c.title));
    NUVRA_TRY(st.bind_text(3, c.status));
    NUVRA_TRY(st.bind_text(4, c.refresh_status));
    NUVRA_TRY(st.bind_text(5, (folder / "preview.html").string()));
    NUVRA_TRY(st.bind_text(6, live_artifact_json_text(summary)));
    NUVRA_TRY(st.bind_text(7, at));
    return st.run();
  };
  if (Status s = update(); !s) return fail("{}{}", message, s.error());
  return ok();
}

}  // namespace

// The number is the clock's tick count since its epoch, so a count of 1700 gives "refresh-1700".
// Two calls within one tick give the same id; a commit refuses an id whose trail already exists.
std::string new_live_artifact_refresh_id(Timestamp at) {
  return "refresh-" + std::to_string(at.time_since_epoch().count());
}

// Touches the status and updated_at alone, for the "running" and "cancelled" steps where the
// content stays the same. A commit goes through update_row instead.
Status update_live_artifact_refresh_status(std::string_view artifact_id, std::string_view status,
                                           std::string_view updated_at) {
  auto update = [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_LET(auto st, db.prepare("UPDATE live_artifacts SET refresh_status = ?2, updated_at "
                                      "= ?3 WHERE artifact_id = ?1"));
    NUVRA_TRY(st.bind_text(1, artifact_id));
    NUVRA_TRY(st.bind_text(2, status));
    NUVRA_TRY(st.bind_text(3, updated_at));
    return st.run();
  };
  if (Status s = update(); !s)
    return fail("update live artifact refresh status failed: {}", s.error());
  return ok();
}

// Removes a lock file that cannot be read or has run out, and leaves a live one in place. Just the
// lock file goes; the staging folder it names stays. Callers test for the file again afterwards to
// learn whether a lock remains.
Status prune_stale_live_artifact_refresh_lock(const fs::path& folder) {
  const fs::path lock_path = folder / "refresh.lock.json";
  if (!inspectable(lock_path)) return ok();
  auto lock = read_lock(lock_path);
  // An unreadable lock has no expiry to wait for, so it is removed; left in place it would block
  // each later begin.
  if (!lock) return remove_file(lock_path, "remove corrupt live artifact refresh lock failed: ");
  auto expires = parse_rfc3339(lock->expires_at);
  const Timestamp current = now();
  // An expiry that does not parse becomes one second ago, which makes the comparison below treat
  // the lock as expired.
  const Timestamp expiry = expires ? *expires : current - std::chrono::seconds(1);
  // The expiry moment itself counts as expired: a lock until 12:00:00 is gone at exactly 12:00:00.
  if (current >= expiry) {
    return remove_file(lock_path, "remove expired live artifact refresh lock failed: ");
  }
  return ok();
}

// Both ids must match the lock on disk. Pruning comes first, so a commit that arrives after the
// expiry is told the lock is missing, even when its refresh id was the right one.
Status verify_live_artifact_refresh_lock(const fs::path& folder, std::string_view artifact_id,
                                         std::string_view refresh_id) {
  NUVRA_TRY(prune_stale_live_artifact_refresh_lock(folder));
  const fs::path lock_path = folder / "refresh.lock.json";
  if (!inspectable(lock_path)) return fail("live artifact refresh lock is missing");
  NUVRA_TRY_LET(LiveArtifactRefreshLock lock, read_lock(lock_path));
  if (lock.artifact_id != artifact_id || lock.refresh_id != refresh_id) {
    return fail("live artifact refresh lock does not match this commit");
  }
  return ok();
}

// Does not look at whose lock it removes, so the caller must settle that first: the commit through
// verify_live_artifact_refresh_lock, the cancel by comparing refresh ids. An absent lock is fine.
Status release_live_artifact_refresh_lock(const fs::path& folder) {
  const fs::path lock_path = folder / "refresh.lock.json";
  if (!inspectable(lock_path)) return ok();
  return remove_file(lock_path, "remove live artifact refresh lock failed: ");
}

// Begins a refresh. The mutation lock ends with this call, while refresh.lock.json stays on disk
// and keeps a second begin out until a commit, a cancel or the expiry. An unknown artifact gives
// an empty optional, not an error.
Result<std::optional<LiveArtifactRefreshLock>> prepare_live_artifact_refresh_dirs(
    std::string_view artifact_id) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::FileLock mutation, lock_artifact_mutations(id));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return std::optional<LiveArtifactRefreshLock>();
  NUVRA_TRY_LET(fs::path folder, live_artifact_dir(*record));
  std::error_code ec;
  fs::create_directories(folder / ".staging", ec);
  if (ec) return fail("create live artifact staging root failed: {}", ec.message());
  fs::create_directories(folder / "refresh-trail", ec);
  if (ec) return fail("create live artifact refresh trail root failed: {}", ec.message());
  // Must come before the test below, or an expired lock would be reported as "already locked".
  NUVRA_TRY(prune_stale_live_artifact_refresh_lock(folder));
  const fs::path lock_path = folder / "refresh.lock.json";
  if (inspectable(lock_path)) return fail("live artifact refresh is already locked");
  // One reading of the clock feeds the refresh id, acquired_at and expires_at, so the three agree.
  const Timestamp t = now();
  LiveArtifactRefreshLock lock;
  lock.artifact_id = id;
  lock.refresh_id = new_live_artifact_refresh_id(t);
  lock.lock_path = lock_path.string();
  const fs::path staging = folder / ".staging" / lock.refresh_id;
  lock.staging_path = staging.string();
  lock.acquired_at = live_artifact_timestamp(t);
  lock.expires_at = live_artifact_timestamp(t + kRefreshLockLifetime);
  // The staging folder is made before the lock is written, so the lock does not name a folder that
  // has yet to be created.
  fs::create_directories(staging, ec);
  if (ec) return fail("create live artifact refresh staging failed: {}", ec.message());
  NUVRA_TRY(write_live_artifact_record(lock_path, lock));
  // The row turns to "running" once the lock is on disk, with the lock's own acquired_at as its
  // update time.
  NUVRA_TRY(update_live_artifact_refresh_status(id, "running", lock.acquired_at));
  return std::optional<LiveArtifactRefreshLock>(std::move(lock));
}

// Also works when no lock is held: the state, history and row are still marked cancelled, with the
// refresh id from the input or null.
Result<std::optional<LiveArtifactRefreshCancelResult>> cancel_live_artifact_refresh(
    const LiveArtifactCancelRefreshInput& input) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::FileLock mutation, lock_artifact_mutations(id));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return std::optional<LiveArtifactRefreshCancelResult>();
  NUVRA_TRY_LET(fs::path folder, live_artifact_dir(*record));
  // An expired lock is dropped here and then treated as no lock at all, so its staging folder is
  // not removed and staging_removed stays false.
  NUVRA_TRY(prune_stale_live_artifact_refresh_lock(folder));
  const fs::path lock_path = folder / "refresh.lock.json";
  std::optional<LiveArtifactRefreshLock> lock;
  std::optional<std::string> refresh_id = input.refresh_id;
  if (inspectable(lock_path)) {
    NUVRA_TRY_ASSIGN(lock, read_lock(lock_path));
    if (input.refresh_id) {
      NUVRA_TRY_LET(std::string given,
                    validate_artifact_identifier(*input.refresh_id, "refreshId"));
      // A mismatch returns before anything is deleted, so a late cancel cannot end a newer
      // refresh. Without an id in the input, whichever refresh holds the lock is cancelled.
      if (given != lock->refresh_id) {
        return fail("live artifact refresh lock does not match cancellation request");
      }
      refresh_id = given;
    } else {
      refresh_id = lock->refresh_id;
    }
  }
  const std::string at = live_artifact_timestamp(now());
  bool staging_removed = false;
  if (lock && inspectable(lock->staging_path)) {
    std::error_code ec;
    // Staging goes before the lock. If the removal fails, the lock remains and still names the
    // folder, so the cancel can be tried again.
    fs::remove_all(lock->staging_path, ec);
    if (ec) return fail("remove live artifact refresh staging failed: {}", ec.message());
    staging_removed = true;
  }
  NUVRA_TRY(release_live_artifact_refresh_lock(folder));
  NUVRA_TRY(write_live_artifact_json(
      folder / "refresh-state.json",
      bj::object{
          {"refreshId", text_or_null(refresh_id)}, {"status", "cancelled"}, {"updatedAt", at}}));
  NUVRA_TRY(append_live_artifact_refresh_record(folder / "refreshes.jsonl",
                                                bj::object{{"artifactId", id},
                                                           {"cancelledAt", at},
                                                           {"refreshId", text_or_null(refresh_id)},
                                                           {"status", "cancelled"}}));
  NUVRA_TRY(update_live_artifact_refresh_status(id, "cancelled", at));
  // Loaded again so that the caller gets the row as it stands after the update, not the record
  // read at the start.
  auto after = load_live_artifact_record(id);
  if (!after || !*after) return fail("cancelled live artifact was not readable");
  return std::optional<LiveArtifactRefreshCancelResult>(
      LiveArtifactRefreshCancelResult{std::move(**after), refresh_id, at, staging_removed});
}

// Changes the manifest in place and keeps keys it does not name, such as "origin". The value
// arguments must not point into the manifest itself, since adding a key can move its contents; the
// callers pass the copies held in Content.
Status apply_live_artifact_manifest_update(bj::value& manifest, std::string_view title,
                                           std::string_view status, std::string_view refresh_status,
                                           std::string_view document_format,
                                           const bj::value& sources, const bj::value& actions,
                                           const bj::value& provenance, const bj::value& metadata,
                                           std::string_view at) {
  auto* o = manifest.if_object();
  if (!o) return fail("live artifact manifest must be a JSON object");
  (*o)["title"] = title;
  (*o)["status"] = status;
  (*o)["refreshStatus"] = refresh_status;
  (*o)["sources"] = sources;
  (*o)["actions"] = actions;
  (*o)["provenance"] = provenance;
  (*o)["metadata"] = metadata;
  (*o)["updatedAt"] = at;
  if (!o->if_contains("document")) (*o)["document"] = bj::object();
  // Looked up after the insertion above, because adding "document" may move the object's storage.
  // When a "document" of another type is refused, the top-level keys are already changed in
  // memory, so callers must not write the manifest after a failure.
  auto* document = (*o)["document"].if_object();
  if (!document) return fail("live artifact document manifest must be an object");
  (*document)["format"] = document_format;
  (*document)["templatePath"] = "template.html";
  (*document)["dataPath"] = "data.json";
  (*document)["previewPath"] = "preview.html";
  return ok();
}

// Adds one JSON line by rewriting the whole file, so a reader sees either the old history or the
// new one and never half a line. The old text is expected to end in a newline, as this function
// leaves it.
Status append_live_artifact_refresh_record(const fs::path& history, const bj::value& record) {
  std::string text;
  if (inspectable(history)) {
    auto old = read_live_artifact_text_file(history);
    // An existing history that cannot be read stops the append; going on would replace it with a
    // single line.
    if (!old) {
      return fail("read live artifact refresh history {} failed: {}", history.string(),
                  old.error());
    }
    text = std::move(*old);
  }
  text += live_artifact_json_text(record);
  text += '\n';
  return write_file_atomically(history, text);
}

// A missing or unreadable state becomes an empty object, but a history that exists and cannot be
// read is an error. No history at all gives an empty list.
Result<bj::value> read_live_artifact_refresh_summary(const fs::path& folder) {
  bj::value state = bj::object();
  if (auto s = read_live_artifact_json_file(folder / "refresh-state.json")) state = std::move(*s);
  bj::array recent;
  const fs::path history = folder / "refreshes.jsonl";
  if (inspectable(history)) {
    auto text = read_live_artifact_text_file(history);
    if (!text) return fail("read live artifact refresh summary failed: {}", text.error());
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      // Without a further newline, nl is npos and substr takes the rest, so an unterminated last
      // line still counts. "a\nb\n" gives "a" and "b" with no blank line at the end, because the
      // rest is then empty.
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      // Has to leave before the next line: npos + 1 wraps to 0, nothing would be removed and the
      // loop would not end.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    std::size_t taken = 0;
    // Newest first. The limit counts lines looked at, not lines kept: if 2 of the last 20 do not
    // parse, 18 are returned and older ones do not fill the gap.
    for (auto it = lines.rbegin(); it != lines.rend() && taken < 20; ++it, ++taken) {
      if (auto parsed = json::parse(*it)) recent.push_back(std::move(*parsed));
    }
  }
  return bj::value(
      bj::object{{"recentRefreshes", std::move(recent)}, {"refreshState", std::move(state)}});
}

// Resolves the content in full, stages it, moves the staged set into refresh-trail, and then
// writes the live files, the manifest, the state, the history and the row. The refresh lock goes
// last, so a failure before that leaves it in place until it expires or is cancelled.
Result<std::optional<LiveArtifactRefreshCommitResult>> commit_live_artifact_refresh(
    const LiveArtifactCommitRefreshInput& input) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::FileLock mutation, lock_artifact_mutations(id));
  NUVRA_TRY_LET(std::string refresh_id,
                validate_artifact_identifier(input.refresh_id, "refreshId"));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return std::optional<LiveArtifactRefreshCommitResult>();
  NUVRA_TRY_LET(fs::path folder, live_artifact_dir(*record));
  // Checked before the content is read or written, so a caller whose lock has expired or been
  // taken over changes nothing in the artifact's content.
  NUVRA_TRY(verify_live_artifact_refresh_lock(folder, id, refresh_id));
  if (!record->manifest_path) return fail("live artifact manifest path is missing");
  const fs::path manifest_path = *record->manifest_path;
  NUVRA_TRY_LET(bj::value manifest, read_live_artifact_json_file(manifest_path));
  NUVRA_TRY_LET(Content c, resolve_content(*record, folder, manifest, content_input(input), "ready",
                                           "succeeded"));
  const std::string at = live_artifact_timestamp(now());
  bj::object summary = summary_of(*record, manifest, c);
  summary["lastRefreshId"] = refresh_id;
  NUVRA_TRY(apply_live_artifact_manifest_update(manifest, c.title, c.status, c.refresh_status,
                                                c.format, c.sources, c.actions, c.provenance,
                                                c.metadata, at));
  // get_object holds here because the manifest update above fails for anything but an object.
  manifest.get_object()["lastRefreshedAt"] = at;
  manifest.get_object()["lastRefreshId"] = refresh_id;

  const fs::path staging = folder / ".staging" / refresh_id;
  std::error_code ec;
  // Staging is emptied first, so the trail holds just what is written below. Files put there since
  // the begin are not part of the commit; content arrives through the input.
  if (inspectable(staging)) {
    fs::remove_all(staging, ec);
    if (ec) return fail("clear live artifact refresh staging dir failed: {}", ec.message());
  }
  fs::create_directories(staging, ec);
  if (ec) return fail("create live artifact refresh staging failed: {}", ec.message());
  NUVRA_TRY(write_content_files(staging, c));
  NUVRA_TRY(write_live_artifact_json(staging / "manifest.json", manifest));
  NUVRA_TRY(
      write_live_artifact_json(staging / "refresh.json", bj::object{{"artifactId", id},
                                                                    {"committedAt", at},
                                                                    {"manifestSummary", summary},
                                                                    {"refreshId", refresh_id},
                                                                    {"status", c.refresh_status}}));
  const fs::path trail = folder / "refresh-trail" / refresh_id;
  // Tested explicitly because a rename can succeed onto an empty folder that already exists.
  if (inspectable(trail))
    return fail("live artifact refresh trail already exists: {}", trail.string());
  // Its error is not tested here; if the parent folder is missing, the rename fails and reports
  // that.
  fs::create_directories(trail.parent_path(), ec);
  fs::rename(staging, trail, ec);
  if (ec) {
    return fail("commit live artifact refresh trail {} failed: {}", trail.string(), ec.message());
  }
  // The live files change only after the trail is in place, so a full copy of the new content
  // exists even if one of the following writes fails.
  NUVRA_TRY(write_content_files(folder, c));
  NUVRA_TRY(write_standalone_preview(folder, c.format, c.preview));
  NUVRA_TRY(write_live_artifact_json(manifest_path, manifest));
  NUVRA_TRY(write_live_artifact_json(
      folder / "refresh-state.json",
      bj::object{{"refreshId", refresh_id}, {"status", c.refresh_status}, {"updatedAt", at}}));
  NUVRA_TRY(append_live_artifact_refresh_record(folder / "refreshes.jsonl",
                                                bj::object{{"artifactId", id},
                                                           {"committedAt", at},
                                                           {"refreshId", refresh_id},
                                                           {"status", c.refresh_status}}));
  NUVRA_TRY(
      update_row(id, c, folder, summary, at, true, "commit live artifact refresh index failed: "));
  NUVRA_TRY(release_live_artifact_refresh_lock(folder));
  auto after = load_live_artifact_record(id);
  if (!after || !*after) return fail("committed live artifact was not readable");
  sync_live_artifact_visible_files(**after);
  return std::optional<LiveArtifactRefreshCommitResult>(
      LiveArtifactRefreshCommitResult{std::move(**after), refresh_id, trail.string(), at});
}

// Updates the content without a refresh id, trail or history line. When a template hash is given,
// the revision goes ahead only if the current files still match it, and the present state is first
// kept as a version.
Result<std::optional<LiveArtifactRecord>> refresh_live_artifact_revision(
    const LiveArtifactUpdateInput& input) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::FileLock mutation, lock_artifact_mutations(id));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return std::optional<LiveArtifactRecord>();
  NUVRA_TRY_LET(fs::path folder, live_artifact_folder_of_manifest(*record));
  const fs::path manifest_path = *record->manifest_path;
  NUVRA_TRY_LET(bj::value manifest, read_live_artifact_json_file(manifest_path));

  const std::optional<std::string> preserve = trimmed_non_blank_owned(
      input.preserve_before_revision_run_id
          ? std::optional<std::string_view>(*input.preserve_before_revision_run_id)
          : std::nullopt);
  const bool expects = input.expected_template_sha256.has_value();
  std::optional<std::string> preserve_run;
  // The hash and the run id come together or not at all; a run id of blanks counts as none.
  if (expects != preserve.has_value()) return fail("artifact_revision_precondition_required");
  if (expects) {
    // The mere presence of the file is enough: the lock is not pruned here, so one past its expiry
    // still stops an exact revision.
    if (inspectable(folder / "refresh.lock.json"))
      return fail("artifact_revision_refresh_in_progress");
    NUVRA_TRY_LET(std::string template_text,
                  read_live_artifact_text_file(folder / "template.html"));
    NUVRA_TRY_LET(std::string preview_text, read_live_artifact_text_file(folder / "preview.html"));
    const std::string digest = sha256_hex_of_bytes(template_text);
    bool passes = false;
    // When the preview is the template itself, the hash of the template covers both files.
    if (preview_text == template_text) {
      passes = digest == *input.expected_template_sha256;
    } else {
      const std::string format = manifest_document_format(manifest).value_or("html_template_v1");
      if (is_interactive_document_format(format)) {
        bj::value data = bj::object();
        if (auto d = read_live_artifact_json_file(folder / "data.json")) data = std::move(*d);
        // Otherwise the preview must equal a fresh render of the current template, data and title,
        // so a preview that was changed on its own does not pass. Formats that are not interactive
        // and a failed render leave passes false.
        auto rendered =
            render_live_artifact_preview(format, record->title, id, template_text, data);
        passes = rendered && *rendered == preview_text && digest == *input.expected_template_sha256;
      }
    }
    if (!passes) return fail("artifact_revision_source_changed");
    preserve_run = preserve;
  }
  NUVRA_TRY_LET(Content c, resolve_content(*record, folder, manifest, content_input(input),
                                           record->status, record->refresh_status));
  const std::string at = live_artifact_timestamp(now());
  bj::object summary = summary_of(*record, manifest, c);
  NUVRA_TRY(apply_live_artifact_manifest_update(manifest, c.title, c.status, c.refresh_status,
                                                c.format, c.sources, c.actions, c.provenance,
                                                c.metadata, at));
  // The version is taken after the new content has resolved and before any file is overwritten. It
  // therefore holds the state before the revision, and input that fails validation does not create
  // one.
  if (preserve_run) {
    LiveArtifactCreateVersionInput version_input;
    version_input.artifact_id = id;
    version_input.created_by_run_id = preserve_run;
    version_input.label = "Before exact revision";
    NUVRA_TRY_LET(auto version, write_live_artifact_version(version_input));
    if (!version) return fail("artifact_revision_version_unavailable");
    summary["preservedVersionId"] = version->version_id;
  }
  NUVRA_TRY(write_content_files(folder, c));
  NUVRA_TRY(write_standalone_preview(folder, c.format, c.preview));
  NUVRA_TRY(write_live_artifact_json(manifest_path, manifest));
  // Replaces the earlier state without a refreshId, since no refresh took place.
  NUVRA_TRY(write_live_artifact_json(folder / "refresh-state.json",
                                     bj::object{{"status", c.refresh_status}, {"updatedAt", at}}));
  // The false keeps last_refreshed_at as it was; a revision moves updated_at alone.
  NUVRA_TRY(update_row(id, c, folder, summary, at, false, "update live artifact index failed: "));
  NUVRA_TRY_LET(auto after, load_live_artifact_record(id));
  if (after) sync_live_artifact_visible_files(*after);
  return after;
}

}  // namespace nuvra::domain::live_artifacts
