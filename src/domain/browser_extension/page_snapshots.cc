/*
 * Turns a page payload pushed by the browser extension into two linked JSON records, a snapshot
 * and a capability run, and reads such records back one by one or newest first. A payload is
 * refused when it carries sensitive hints, then trimmed to size limits and copied field by field
 * into both records. The files are written before the shared bridge state is pointed at them under
 * its lock, and old files are pruned last. The "latest" getters take an id from that state and
 * then load the file, so they give none when the file is gone or does not parse.
 */
#include "domain/browser_extension/page_snapshots.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/listing_text.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The two limits differ, so a run can outlive its snapshot. After 60 pushes there are 60 runs but
// 50 snapshots, and the ten oldest runs name an artifact that can no longer be loaded.
constexpr std::size_t kKeptSnapshots = 50;
constexpr std::size_t kKeptRuns = 100;

fs::path snapshots_dir() { return extension_state_dir() / "snapshots"; }
fs::path runs_dir() { return extension_state_dir() / "runs"; }

// Writing and loading both build the name here, so a record is found again under the id it was
// saved with. Changing the form would orphan existing files.
fs::path record_file(const fs::path& dir, std::string_view id) {
  return dir / (extension_record_file_stem(id) + ".json");
}

// Longer than `n` characters: the first n and "…".
std::string clamp(std::string_view text, std::size_t n) {
  // The limit counts characters, not bytes, and the ellipsis comes on top: 2001 characters become
  // 2000 and "…". Clamping that result again changes nothing.
  if (char_count(text) <= n) return std::string(text);
  return std::string(truncate_chars(text, n)) + "…";
}
// Cut without an ellipsis.
std::string cut(std::string_view text, std::size_t n) {
  return std::string(truncate_chars(text, n));
}

// Limits strings to 2000 characters and arrays to 80 entries at every depth. Objects keep all
// their members, and numbers, booleans and nulls pass unchanged. Arrays are shortened first, so
// dropped entries are not walked.
void clamp_deep(bj::value& v) {
  if (v.is_string()) {
    v = clamp(v.as_string(), 2000);
  } else if (bj::array* a = v.if_array()) {
    if (a->size() > 80) a->resize(80);
    for (bj::value& e : *a) clamp_deep(e);
  } else if (bj::object* o = v.if_object()) {
    for (auto& m : *o) clamp_deep(m.value());
  }
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// have to be accepted. A negative number or a floating one such as 3.0 gives none.
std::optional<std::uint64_t> non_negative(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// Builds a new object from the known members, so everything else the extension sent is dropped. A
// source that is not an object becomes {}, which keeps the positions in a "frames" array.
bj::value frame_descriptor(const bj::value& source) {
  bj::object out;
  const bj::object* o = source.if_object();
  if (o == nullptr) return out;
  if (auto id = non_negative(o->if_contains("frameId"))) out["frameId"] = *id;
  if (const bj::value* d = o->if_contains("documentId"); d && d->is_string()) {
    out["documentId"] = cut(d->as_string(), 128);
  }
  if (const bj::value* u = o->if_contains("url"); u && u->is_string()) {
    out["url"] = cut(u->as_string(), 2048);
  }
  return out;
}

bj::value target_descriptor(const bj::value& source) {
  bj::object out;
  const bj::object* o = source.if_object();
  if (o == nullptr) return out;
  // Limits in characters, applied without an ellipsis so the kept text is a true prefix of what
  // was sent.
  static constexpr std::pair<std::string_view, std::size_t> kTexts[] = {
      {"elementId", 128}, {"role", 64}, {"selector", 512}, {"label", 200}, {"placeholder", 200}};
  for (const auto& [key, limit] : kTexts) {
    if (const bj::value* v = o->if_contains(key); v && v->is_string()) {
      out[key] = cut(v->as_string(), limit);
    }
  }
  // Only real booleans are copied; "true" as text or 1 is left out.
  for (std::string_view key : {"editable", "checked"}) {
    if (const bj::value* v = o->if_contains(key); v && v->is_bool()) out[key] = v->as_bool();
  }
  return out;
}

// The size limits, applied in place.
void trim_payload(bj::object& p) {
  // A member of another type is left as it is; text_of later treats it as absent.
  for (std::string_view key :
       {"canonicalUrl", "title", "metaDescription", "selectedText", "summary", "url"}) {
    if (bj::value* v = p.if_contains(key); v && v->is_string()) *v = clamp(v->as_string(), 2000);
  }
  if (bj::value* v = p.if_contains("observationId"); v && v->is_string()) {
    *v = clamp(v->as_string(), 128);
  }
  if (bj::value* v = p.if_contains("text"); v && v->is_string()) *v = clamp(v->as_string(), 20000);
  for (std::string_view key : {"headings", "links", "images", "detectedSensitive"}) {
    if (bj::value* v = p.if_contains(key); v && v->is_array()) clamp_deep(*v);
  }
  // Has no type test, unlike the members around it: a null or a string here becomes {}.
  if (bj::value* v = p.if_contains("frameTarget")) *v = frame_descriptor(*v);
  if (bj::value* v = p.if_contains("frames"); v && v->is_array()) {
    bj::array& a = v->as_array();
    if (a.size() > 32) a.resize(32);
    for (bj::value& f : a) f = frame_descriptor(f);
  }
  if (bj::value* v = p.if_contains("targets"); v && v->is_array()) {
    bj::array& a = v->as_array();
    if (a.size() > 100) {
      a.resize(100);
      // With 130 targets the first 100 stay and the flag is set, replacing whatever the extension
      // sent. With 100 or fewer the extension's own flag is kept.
      p["targetsTruncated"] = true;
    }
    // Looks "targets" up again because adding "targetsTruncated" may move the object's members and
    // leave `v` and `a` pointing at old storage.
    for (bj::value& t : p.at("targets").as_array()) t = target_descriptor(t);
  }
}

// A null object, a missing member and a member that is not text all read as absent. Empty text is
// a value and is returned, so defaults given with value_or do not replace it.
std::optional<std::string> text_of(const bj::object* p, std::string_view key) {
  if (p == nullptr) return std::nullopt;
  const bj::value* v = p->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}
// Unlike text_of, blank text counts as absent too.
std::optional<std::string> trimmed_of(const bj::object* p, std::string_view key) {
  return trimmed_non_blank_owned(text_of(p, key));
}
// Copies the entries, so the payload stays complete for raw_extension_payload.
std::vector<bj::value> array_of(const bj::object* p, std::string_view key) {
  std::vector<bj::value> out;
  const bj::value* v = p ? p->if_contains(key) : nullptr;
  if (v && v->is_array()) out.assign(v->as_array().begin(), v->as_array().end());
  return out;
}

// Zero stands for no usable tab. A number is taken as it is, the text "+12" gives 12, and "-1",
// "12a" or a missing member give 0.
std::uint64_t tab_of(const bj::object* p) {
  const bj::value* v = p ? p->if_contains("tabId") : nullptr;
  if (auto n = non_negative(v)) return *n;
  if (v && v->is_string()) {
    std::string_view s = v->as_string();
    // from_chars does not accept a plus sign, so one is removed first. A second one fails the
    // digit test.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t out = 0;
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Digits alone may still not fit: 18446744073709551616 is one past the 64-bit maximum and
    // gives 0.
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

// A missing file, a failed read and a file that does not parse all give none, so callers skip a
// bad record instead of failing.
template <class R>
std::optional<R> load_record(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes || !*bytes) return std::nullopt;
  auto parsed = from_json_text<R>(**bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// What a record file was when its sort key was read: the key holds while the file is the same
// one (inode, size, modification and change times), and records are never rewritten in place.
struct SeenRecord {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::optional<std::string> key;  // none: the file does not parse as a record
};

// Leaves `key` unset for prune to fill in. Times are joined into one nanosecond count: 2 s and 5
// ns become 2,000,000,005.
std::optional<SeenRecord> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  SeenRecord seen;
  seen.device = st.st_dev;
  seen.inode = st.st_ino;
  seen.size = st.st_size;
  seen.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  seen.changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return seen;
}

// The change time is compared as well because a program can set the modification time back, while
// the change time moves with each change to the inode.
bool same_file(const SeenRecord& a, const SeenRecord& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// Deletes the records with the smallest keys until `keep` are left. `key` must give text whose
// order is the order of age. Errors are not reported, so a failed clean-up does not fail the push
// that called it.
template <class R, class Key>
void prune(const fs::path& dir, std::size_t keep, Key key) {
  std::error_code ec;
  // Reading every record only pays when there may be more than to keep.
  std::size_t files = 0;
  // A folder that cannot be opened yields no entries, so the count stays 0 and the function
  // returns.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    files += entry.path().extension() == ".json";
  }
  if (files <= keep) return;
  // Each push would otherwise parse every kept record again to find the oldest; the keys of
  // files already read are taken from the last pass while the file is unchanged.
  // By folder (tests run several data directories), then by file name.
  static std::mutex mutex;
  // Each record type has its own instance of this template, and so its own map and mutex. The map
  // lives as long as the process.
  static std::unordered_map<std::string, std::unordered_map<std::string, SeenRecord>> seen;
  // Held for the rest of the pass, deletions included, because `seen_before` refers into the
  // shared map.
  std::lock_guard lock(mutex);
  std::unordered_map<std::string, SeenRecord>& seen_before = seen[dir.native()];
  std::unordered_map<std::string, SeenRecord> seen_now;
  std::vector<std::pair<std::string, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".json") continue;
    // The identity is read before the content. If the file is replaced in between, the key is
    // stored under the old identity, which will not match next time, and the file is parsed again.
    std::optional<SeenRecord> now = identity_of(entry.path());
    if (!now) continue;
    const std::string name = entry.path().filename().native();
    auto before = seen_before.find(name);
    if (before != seen_before.end() && same_file(before->second, *now)) {
      now->key = before->second.key;
    } else if (auto r = load_record<R>(entry.path())) {
      now->key = key(*r);
    }
    // A file that does not parse is remembered without a key. It is not parsed again until it
    // changes, does not count towards `keep` and is not deleted here. The key is copied before the
    // next line moves the entry away.
    if (now->key) found.emplace_back(*now->key, entry.path());
    seen_now.emplace(name, std::move(*now));
  }
  // Keeps only names met in this pass, so entries of deleted files drop out and the map does not
  // grow with each push.
  seen_before = std::move(seen_now);
  // Tested again because the first count included files that do not parse.
  if (found.size() <= keep) return;
  // Newest first, compared as text. For timestamps this holds only while they share one format and
  // one offset.
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
  // A file that cannot be removed stays; the next push tries again.
  for (std::size_t i = keep; i < found.size(); ++i) fs::remove(found[i].second, ec);
}

// Stays at 4294967295 instead of wrapping to 0.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Writes an explicit null, so the member is present in the JSON even without a value.
bj::value optional_text(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

}  // namespace

// Collects the entries that are text and not blank, trimmed. Numbers and entries such as "  " are
// skipped, so they do not block a snapshot.
std::vector<std::string> detected_sensitive_items(const bj::value& payload) {
  std::vector<std::string> out;
  const bj::object* o = payload.if_object();
  const bj::value* list = o ? o->if_contains("detectedSensitive") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const bj::value& item : list->as_array()) {
    if (!item.is_string()) continue;
    if (auto t = trimmed_non_blank_owned(std::string_view(item.as_string()))) out.push_back(*t);
  }
  return out;
}

// Values are passed by position, so their order has to follow SnapshotSummary. Page text,
// headings, links and targets stay in the record file, which keeps the shared state small.
SnapshotSummary snapshot_summary_of(const SnapshotRecord& r) {
  return {r.artifact_id, r.artifact_kind, r.capability_run_id, r.capability_id,
          r.provider_id, r.trigger,       r.captured_at,       r.tab_id,
          r.url,         r.title,         r.summary,           r.detected_sensitive};
}

// Also by position. Project, flow run, grant, hints and the JSON blocks are left out and can be
// read only from the full run record.
BrowserCapabilityRunSummary browser_capability_run_summary(const BrowserCapabilityRunRecord& r) {
  return {r.schema_version,
          r.run_id,
          r.capability_id,
          r.provider_id,
          r.trigger,
          r.status,
          r.public_status,
          r.artifact_id,
          r.artifact_kind,
          r.url,
          r.title,
          r.tab_id,
          r.started_at,
          r.finished_at,
          r.organization_id,
          r.role_id,
          r.permission_decision,
          r.permission_category};
}

bj::value capability_run_summary(const BrowserCapabilityRunRecord& r) {
  return to_json_value(browser_capability_run_summary(r));
}

// Works in a fixed order: refuse, trim, fill both records, write both files, update the state,
// prune. A refused payload leaves no trace on disk, and an error in the state update is returned
// before any old record is deleted.
Result<SnapshotRecord> persist_browser_page_snapshot(const bj::value& payload_in) {
  // Runs on the payload as it was sent, before trimming could drop entries. The entries " a " and
  // "b" give "sensitive_snapshot_blocked: a,b".
  const std::vector<std::string> sensitive = detected_sensitive_items(payload_in);
  if (!sensitive.empty()) {
    std::string joined;
    for (const auto& s : sensitive) joined += (joined.empty() ? "" : ",") + s;
    return fail("sensitive_snapshot_blocked: {}", joined);
  }
  bj::value payload = payload_in;
  if (bj::object* o = payload.if_object()) trim_payload(*o);
  // Null when the payload is not an object. The readers below accept null, so such a payload still
  // produces a snapshot with defaults: "about:blank", tab 0 and no texts.
  const bj::object* p = payload.if_object();

  SnapshotRecord s;
  s.artifact_id = "ext-snap-" + new_uuid_v4();
  s.artifact_kind = "browser_page_snapshot";
  // The run's id is made here so that each record can name the other.
  s.capability_run_id = "bcr-" + new_uuid_v4();
  s.capability_id = "browser.observe";
  s.provider_id = "nuvra-chrome-extension";
  s.captured_at = now_rfc3339();
  s.tab_id = tab_of(p);
  // The default applies only when the member is missing or not text; an empty url stays empty.
  s.url = text_of(p, "url").value_or("about:blank");
  s.title = text_of(p, "title");
  s.canonical_url = text_of(p, "canonicalUrl");
  s.meta_description = text_of(p, "metaDescription");
  s.selected_text = text_of(p, "selectedText");
  s.text = text_of(p, "text");
  s.summary = text_of(p, "summary");
  // A summary from the extension wins, even an empty one. Otherwise it is clipped from the page
  // text, which trim_payload has already shortened.
  if (!s.summary && s.text) s.summary = clip_chars(*s.text, 360).first;
  s.headings = array_of(p, "headings");
  s.links = array_of(p, "links");
  s.images = array_of(p, "images");
  // Any entry with visible text has already ended the call above, so what can arrive here is blank
  // text at most.
  for (const bj::value& v : array_of(p, "detectedSensitive")) {
    if (v.is_string()) s.detected_sensitive.emplace_back(v.as_string());
  }
  s.organization_id = trimmed_of(p, "organizationId");
  s.role_id = trimmed_of(p, "roleId");
  const std::optional<std::string> project = trimmed_of(p, "projectId");
  std::optional<std::string> flow_run = trimmed_of(p, "flowRunId");
  // "workflowRunId" is read only when "flowRunId" is missing or blank.
  if (!flow_run) flow_run = trimmed_of(p, "workflowRunId");
  const std::string category = text_of(p, "permissionCategory").value_or("current_page_read");
  const std::string decision = text_of(p, "permissionDecision").value_or("user_pushed_one_shot");
  s.permission_grant_id = text_of(p, "permissionGrantId");
  // An empty grant id counts as none. The replacement contains the artifact id, so it is different
  // for each push, and the run record gets the same one.
  if (!s.permission_grant_id || s.permission_grant_id->empty()) {
    s.permission_grant_id = "one-shot:" + s.artifact_id;
  }
  s.trigger = text_of(p, "trigger").value_or("user_pushed");
  s.observation_id = text_of(p, "observationId");
  s.targets = array_of(p, "targets");
  s.frames = array_of(p, "frames");
  if (p) {
    if (const bj::value* t = p->if_contains("targetsTruncated"); t && t->is_bool()) {
      s.targets_truncated = t->as_bool();
    }
    if (const bj::value* f = p->if_contains("frameTarget")) s.frame_target = *f;
  }
  // This is the trimmed copy, not the payload as it arrived, so the size limits hold for the
  // stored file too.
  s.raw_extension_payload = payload;

  BrowserCapabilityRunRecord run;
  // The optional was filled above, so it can be read without a test. The fields copied from here
  // on keep both records in agreement.
  run.run_id = *s.capability_run_id;
  run.capability_id = s.capability_id;
  run.provider_id = s.provider_id;
  run.trigger = s.trigger;
  run.status = "succeeded";
  run.public_status = "completed";
  run.artifact_id = s.artifact_id;
  run.artifact_kind = s.artifact_kind;
  run.url = s.url;
  run.title = s.title;
  run.tab_id = s.tab_id;
  // The push is one step, so start and finish are the same moment. list_browser_extension_runs and
  // the pruning sort by it.
  run.started_at = s.captured_at;
  run.finished_at = s.captured_at;
  run.organization_id = s.organization_id;
  run.role_id = s.role_id;
  run.project_id = project;
  run.flow_run_id = flow_run;
  run.permission_decision = decision;
  run.permission_category = category;
  run.permission_grant_id = s.permission_grant_id;
  run.sensitive_hints = s.detected_sensitive;
  run.summary = s.summary;
  bj::array hints;
  for (const auto& h : s.detected_sensitive) hints.emplace_back(h);
  run.output_json = bj::object{{"artifactId", s.artifact_id},
                               {"artifactKind", s.artifact_kind},
                               {"snapshot", bj::object{{"url", s.url},
                                                       {"title", optional_text(s.title)},
                                                       {"tabId", s.tab_id},
                                                       {"capturedAt", s.captured_at},
                                                       {"summary", optional_text(s.summary)},
                                                       {"detectedSensitive", std::move(hints)}}}};
  run.provenance_json = bj::object{{"sourceKind", "browser_extension_push"},
                                   {"providerId", s.provider_id},
                                   {"capabilityId", s.capability_id},
                                   {"trigger", s.trigger},
                                   {"organizationId", optional_text(s.organization_id)},
                                   {"roleId", optional_text(s.role_id)}};
  run.metadata_json =
      bj::object{{"bridgeApiVersion", "v1"},
                 {"browserWorkSubstratePhase", "phase-1-push-capability-run"},
                 {"deliverySurface", bj::array{"chat", "appConnections", "projectDelivery"}}};

  std::error_code ec;
  // Both folders are made before either file is written, so a folder error leaves no half of the
  // pair.
  fs::create_directories(snapshots_dir(), ec);
  if (ec) return fail("create snapshots dir failed: {}", ec.message());
  fs::create_directories(runs_dir(), ec);
  if (ec) return fail("create runs dir failed: {}", ec.message());
  // Both records are flushed together and renamed in this order, the snapshot first.
  const std::string snapshot_text = to_json_text(s, json::Style::kPretty);
  const std::string run_text = to_json_text(run, json::Style::kPretty);
  const storage::PlacedFile records[] = {
      {record_file(snapshots_dir(), s.artifact_id), snapshot_text},
      {record_file(runs_dir(), run.run_id), run_text},
  };
  std::size_t failed = 0;
  if (auto w = storage::write_files_atomic_together(records, &failed); !w) {
    // `failed` is an index into `records`: 0 is the snapshot, anything else the run. Reordering
    // that array would swap the two messages.
    if (failed == 0) return fail("write snapshot failed: {}", w.error().text());
    return fail("write capability run failed: {}", w.error().text());
  }
  // Comes after the files, so the state does not name a record that was not written. The counters
  // count pushes and not files, so they go on past the 50 and 100 that are kept.
  auto saved = with_extension_state_lock([&](ExtensionBridgeState& state) -> Status {
    state.latest_snapshot = snapshot_summary_of(s);
    state.snapshot_count = saturating_increment(state.snapshot_count);
    state.latest_run = browser_capability_run_summary(run);
    state.run_count = saturating_increment(state.run_count);
    return ok();
  });
  if (!saved) return fail(saved.error());
  // Comes last so that the new record is already among those compared. Its result is not checked.
  prune<SnapshotRecord>(snapshots_dir(), kKeptSnapshots,
                        [](const SnapshotRecord& r) { return r.captured_at; });
  prune<BrowserCapabilityRunRecord>(
      runs_dir(), kKeptRuns, [](const BrowserCapabilityRunRecord& r) { return r.started_at; });
  return s;
}

std::optional<SnapshotRecord> load_browser_page_snapshot(std::string_view artifact_id) {
  return load_record<SnapshotRecord>(record_file(snapshots_dir(), artifact_id));
}

std::optional<BrowserCapabilityRunRecord> load_browser_capability_run(std::string_view run_id) {
  return load_record<BrowserCapabilityRunRecord>(record_file(runs_dir(), run_id));
}

// The state holds only a summary, so the full record is loaded by its id. None when there was no
// snapshot yet or its file cannot be read.
std::optional<SnapshotRecord> get_latest_browser_extension_snapshot() {
  const auto latest = load_extension_bridge_state().latest_snapshot;
  return latest ? load_browser_page_snapshot(latest->artifact_id) : std::nullopt;
}

std::optional<BrowserCapabilityRunRecord> get_latest_browser_extension_run() {
  const auto latest = load_extension_bridge_state().latest_run;
  return latest ? load_browser_capability_run(latest->run_id) : std::nullopt;
}

// Parses every run file before applying the limit, because age is known only from the content.
// Files that do not parse are left out.
std::vector<BrowserCapabilityRunSummary> list_browser_extension_runs(std::size_t limit) {
  std::vector<BrowserCapabilityRunRecord> runs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runs_dir(), ec)) {
    if (entry.path().extension() != ".json") continue;
    if (auto r = load_record<BrowserCapabilityRunRecord>(entry.path()))
      runs.push_back(std::move(*r));
  }
  std::ranges::stable_sort(
      runs, [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  // A limit of 0 counts as 1, and the list is not padded: seven runs give one for limit 0 and
  // seven for limit 20. With no runs it stays empty.
  runs.resize(std::min(runs.size(), std::max<std::size_t>(limit, 1)));
  std::vector<BrowserCapabilityRunSummary> out;
  for (const auto& r : runs) out.push_back(browser_capability_run_summary(r));
  return out;
}

// Same steps as the run list, but it returns full records, page text and trimmed payload included.
std::vector<SnapshotRecord> list_browser_extension_snapshots(std::size_t limit) {
  std::vector<SnapshotRecord> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(snapshots_dir(), ec)) {
    if (entry.path().extension() != ".json") continue;
    if (auto r = load_record<SnapshotRecord>(entry.path())) out.push_back(std::move(*r));
  }
  // Newest first by text comparison. Records with the same time keep the order in which the folder
  // listed them, which is not defined.
  std::ranges::stable_sort(
      out, [](const auto& a, const auto& b) { return a.captured_at > b.captured_at; });
  out.resize(std::min(out.size(), std::max<std::size_t>(limit, 1)));
  return out;
}

}  // namespace nuvra::domain::browser_extension
