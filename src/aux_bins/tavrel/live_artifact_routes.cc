#include "aux_bins/tavrel/live_artifact_routes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "aux_bins/tavrel/http_responses.h"
#include "domain/live_artifacts/connection_sources.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "utils/json_helpers.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace la = domain::live_artifacts;

constexpr std::string_view kJson = "application/json; charset=utf-8";

std::unexpected<ApiError> api_error(int status, std::string message) {
  return std::unexpected(ApiError{status, std::move(message)});
}

bj::value refresh_budget() {
  return bj::object{{"maxBackoffSeconds", std::uint64_t{3600}},
                    {"maxRunsPerHour", std::uint32_t{12}},
                    {"minBackoffSeconds", std::uint64_t{60}}};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class FileKind { kPreview, kData, kProvenance, kRefreshes };

std::string_view content_type(FileKind kind) {
  switch (kind) {
    case FileKind::kPreview:
      return "text/html; charset=utf-8";
    case FileKind::kRefreshes:
      return "application/x-ndjson; charset=utf-8";
    default:
      return kJson;
  }
}

std::optional<FileKind> file_kind(std::string_view segment, bool with_refreshes) {
  if (segment == "preview") return FileKind::kPreview;
  if (segment == "data") return FileKind::kData;
  if (segment == "provenance") return FileKind::kProvenance;
  if (with_refreshes && segment == "refreshes") return FileKind::kRefreshes;
  return std::nullopt;
}

ApiResult<fs::path> artifact_dir(const la::LiveArtifactRecord& r) {
  if (!r.manifest_path) return api_error(404, "live artifact manifest is missing");
  const fs::path parent = fs::path(*r.manifest_path).parent_path();
  if (parent.empty()) return api_error(500, "live artifact manifest path is invalid");
  return parent;
}

ApiResult<fs::path> artifact_file_path(const la::LiveArtifactRecord& r, FileKind kind) {
  if (kind == FileKind::kPreview) {
    if (!r.preview_path) return api_error(404, "live artifact preview is missing");
    return fs::path(*r.preview_path);
  }
  auto dir = artifact_dir(r);
  if (!dir) return std::unexpected(dir.error());
  switch (kind) {
    case FileKind::kData:
      return *dir / "data.json";
    case FileKind::kProvenance:
      return *dir / "provenance.json";
    default:
      return *dir / "refreshes.jsonl";
  }
}

ApiResult<la::LiveArtifactRecord> load_artifact(const std::string& id) {
  auto loaded = la::load_live_artifact_record(id);
  if (!loaded) return api_error(500, loaded.error().text());
  if (!*loaded) return api_error(404, "live artifact not found");
  return std::move(**loaded);
}

ApiResult<la::LiveArtifactVersion> load_version(const std::string& id, const std::string& version) {
  auto loaded = la::load_live_artifact_version(id, version);
  if (!loaded) return api_error(500, loaded.error().text());
  if (!*loaded) return api_error(404, "live artifact version not found");
  return std::move(**loaded);
}

ApiResult<std::string> events_body(const la::LiveArtifactRecord& r) {
  std::string out;
  const auto event = [&](std::string_view name, const bj::value& value) {
    out += "event: ";
    out += name;
    out += "\ndata: ";
    out += json::write(value);
    out += "\n\n";
  };
  event("artifact", bj::object{{"artifact", live_artifact_json(r)}, {"ok", true}});
  event(
      "budget",
      bj::object{{"artifactId", r.artifact_id}, {"ok", true}, {"refreshBudget", refresh_budget()}});
  auto trail = artifact_file_path(r, FileKind::kRefreshes);
  std::error_code ec;
  if (!trail || !fs::exists(*trail, ec)) return out;
  std::ifstream in(*trail, std::ios::binary);
  if (!in) {
    return api_error(500, "read live artifact refreshes failed: " +
                              std::error_code(errno, std::generic_category()).message());
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view t = trim(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  const std::size_t first = lines.size() > 50 ? lines.size() - 50 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    auto parsed = json::parse(lines[i]);
    event("refresh", parsed ? *parsed : bj::value(bj::object{{"raw", lines[i]}}));
  }
  return out;
}

// The answer of one route, or the error it ends in.
ApiResult<std::string> answer(std::string_view path, const Headers& cors) {
  const std::string_view rest = trimmed_route_path(path);
  if (rest == "live-artifacts") {
    auto listed = la::list_live_artifacts(la::LiveArtifactListQuery{});
    if (!listed) return api_error(500, listed.error().text());
    bj::array items;
    for (const auto& r : *listed) items.push_back(live_artifact_json(r));
    return json_response(200, bj::object{{"items", std::move(items)}}, cors);
  }
  const std::vector<std::string_view> seg = route_segments(rest);
  const auto not_found = [] { return api_error(404, "live artifact route not found"); };
  if (seg.size() < 2 || seg.size() > 5 || seg[0] != "live-artifacts") return not_found();
  auto id = decode_path_segment(seg[1]);
  if (!id) return std::unexpected(id.error());
  if (trim(*id).empty()) return api_error(400, "live artifact id cannot be empty");

  if (seg.size() == 2) {
    auto r = load_artifact(*id);
    if (!r) return std::unexpected(r.error());
    return json_response(200, live_artifact_json(*r), cors);
  }
  if (seg[2] == "versions") {
    if (seg.size() == 3) {
      auto versions = la::list_live_artifact_versions(*id);
      if (!versions) return api_error(500, versions.error().text());
      bj::array items;
      for (const auto& v : *versions) items.push_back(live_artifact_version_json(v));
      return json_response(
          200,
          bj::object{
              {"artifactId", *id},
              {"items", std::move(items)},
              {"write", bj::object{{"create", false}, {"delete", false}, {"restore", false}}}},
          cors);
    }
    auto version_id = decode_path_segment(seg[3]);
    if (!version_id) return std::unexpected(version_id.error());
    if (trim(*version_id).empty())
      return api_error(400, "live artifact version id cannot be empty");
    std::optional<FileKind> kind;
    if (seg.size() == 5) {
      kind = file_kind(seg[4], false);
      if (!kind) return not_found();
    }
    auto version = load_version(*id, *version_id);
    if (!version) return std::unexpected(version.error());
    if (!kind) return json_response(200, live_artifact_version_json(*version), cors);
    const std::string_view name = *kind == FileKind::kPreview ? "preview.html"
                                  : *kind == FileKind::kData  ? "data.json"
                                                              : "provenance.json";
    auto bytes = read_route_file(fs::path(version->version_path) / name,
                                 "live artifact version file not found",
                                 "read live artifact version file failed: ");
    if (!bytes) return std::unexpected(bytes.error());
    return http_response(200, content_type(*kind), *bytes, cors);
  }
  if (seg.size() != 3) return not_found();
  if (seg[2] == "events") {
    auto r = load_artifact(*id);
    if (!r) return std::unexpected(r.error());
    auto body = events_body(*r);
    if (!body) return std::unexpected(body.error());
    Headers headers{{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
    headers.insert(headers.end(), cors.begin(), cors.end());
    return http_response(200, "text/event-stream; charset=utf-8", *body, headers);
  }
  const std::optional<FileKind> kind = file_kind(seg[2], true);
  if (!kind) return not_found();
  auto r = load_artifact(*id);
  if (!r) return std::unexpected(r.error());
  auto file = artifact_file_path(*r, *kind);
  if (!file) return std::unexpected(file.error());
  auto bytes =
      read_route_file(*file, "live artifact file not found", "read live artifact file failed: ");
  if (!bytes) return std::unexpected(bytes.error());
  return http_response(200, content_type(*kind), *bytes, cors);
}

}  // namespace

std::string_view trimmed_route_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::vector<std::string_view> route_segments(std::string_view trimmed) {
  std::vector<std::string_view> seg;
  for (std::size_t start = 0;;) {
    const std::size_t slash = trimmed.find('/', start);
    seg.push_back(trimmed.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return seg;
    start = slash + 1;
  }
}

ApiResult<std::string> read_route_file(const fs::path& path, std::string_view missing,
                                       std::string_view failed) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.bad()) return bytes.str();
  }
  const int err = errno;
  std::error_code ec;
  if (!fs::exists(path, ec) && ec.value() != EACCES) return api_error(404, std::string(missing));
  return api_error(500,
                   std::string(failed) + std::error_code(err, std::generic_category()).message());
}

ApiResult<std::string> decode_path_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return api_error(400, "invalid percent-encoded path segment");
    const int high = hex_digit(segment[i + 1]);
    const int low = hex_digit(segment[i + 2]);
    if (high < 0 || low < 0) return api_error(400, "invalid percent-encoded path segment");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!is_valid_utf8(out)) return api_error(400, "path segment is not valid UTF-8");
  return out;
}

bj::value live_artifact_json(const la::LiveArtifactRecord& r) {
  const std::string self = "/live-artifacts/" + r.artifact_id;
  bj::object links{{"self", self}};
  for (std::string_view name :
       {"refresh", "events", "preview", "data", "provenance", "refreshes", "versions"}) {
    links[name] = self + "/" + std::string(name);
  }
  return bj::object{{"schemaVersion", r.schema_version},
                    {"artifactId", r.artifact_id},
                    {"workspaceId", r.workspace_id},
                    {"projectId", text_or_null(r.project_id)},
                    {"sessionId", text_or_null(r.session_id)},
                    {"runId", text_or_null(r.run_id)},
                    {"turnId", text_or_null(r.turn_id)},
                    {"kind", r.kind},
                    {"title", r.title},
                    {"status", r.status},
                    {"refreshStatus", r.refresh_status},
                    {"manifestSummaryJson", r.manifest_summary_json},
                    {"originDeviceId", text_or_null(r.origin_device_id)},
                    {"originDeviceLabel", text_or_null(r.origin_device_label)},
                    {"createdAt", r.created_at},
                    {"updatedAt", r.updated_at},
                    {"lastRefreshedAt", text_or_null(r.last_refreshed_at)},
                    {"archivedAt", text_or_null(r.archived_at)},
                    {"refreshBudget", refresh_budget()},
                    {"links", std::move(links)}};
}

bj::value live_artifact_version_json(const la::LiveArtifactVersion& v) {
  const std::string self = "/live-artifacts/" + v.artifact_id + "/versions/" + v.version_id;
  return bj::object{{"versionId", v.version_id},
                    {"artifactId", v.artifact_id},
                    {"workspaceId", v.workspace_id},
                    {"createdByRunId", text_or_null(v.created_by_run_id)},
                    {"label", text_or_null(v.label)},
                    {"metadataSummary", redacted_json_summary(v.metadata_json)},
                    {"createdAt", v.created_at},
                    {"links", bj::object{{"self", self},
                                         {"preview", self + "/preview"},
                                         {"data", self + "/data"},
                                         {"provenance", self + "/provenance"}}},
                    {"write", bj::object{{"restore", false}, {"delete", false}}}};
}

bj::value redacted_json_summary(const bj::value& value) {
  std::vector<std::string> keys;
  if (const bj::object* o = value.if_object()) {
    for (const auto& m : *o) keys.emplace_back(m.key());
  }
  std::ranges::sort(keys);
  bj::array list;
  for (const auto& k : keys) list.emplace_back(k);
  return bj::object{{"keys", std::move(list)}, {"redacted", true}};
}

std::string handle_live_artifact_get(std::string_view path,
                                     const std::optional<std::string>& allowed_origin) {
  const Headers cors = cors_headers(allowed_origin);
  auto result = answer(path, cors);
  if (result) return std::move(*result);
  return text_response(result.error().status, result.error().message, cors);
}

namespace {

// A refusal of the refresh route, answered as a JSON error.
struct RefreshError {
  int status;
  std::string code;
  std::string message;
  std::optional<bj::value> details;
};

RefreshError from_api(const ApiError& e) {
  return {e.status,
          e.status == 404   ? "not_found"
          : e.status == 400 ? "bad_request"
                            : "server_error",
          e.message, std::nullopt};
}

std::optional<std::string> text_member(const bj::object& o, std::string_view key,
                                       std::string_view fallback) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr && !fallback.empty()) v = o.if_contains(fallback);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

bool is_writing(std::string capability) {
  capability = ascii_lowercase(trim(capability));
  for (std::string_view verb : {".write", ".delete", ".update", ".create"}) {
    if (capability.find(verb) != std::string::npos) return true;
  }
  return capability.ends_with(".send");
}

// Both members may be left out or null; other members are skipped, a member given twice is
// refused. The array form holds exactly the two values.
struct LiveArtifactRefreshRequest {
  std::optional<bool> dry_run;
  std::optional<bj::value> context_json;
};
NUVRA_RECORD(LiveArtifactRefreshRequest, "LiveArtifactRefreshRequest", field("dryRun", &T::dry_run),
             field("contextJson", &T::context_json))

struct RefreshRequest {
  bool dry_run = false;
  bj::value context = bj::object();
};

Result<RefreshRequest> parse_refresh_request(std::string_view body) {
  RefreshRequest out;
  if (body.empty()) return out;
  NUVRA_TRY_LET(LiveArtifactRefreshRequest read, from_json_text<LiveArtifactRefreshRequest>(body));
  out.dry_run = read.dry_run.value_or(false);
  if (read.context_json && !read.context_json->is_null()) out.context = *read.context_json;
  return out;
}

std::expected<bj::value, RefreshError> refresh(std::string_view path, std::string_view body) {
  const std::string_view rest = trimmed_route_path(path);
  const std::size_t a = rest.find('/');
  const std::size_t b = a == std::string_view::npos ? a : rest.find('/', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos ||
      rest.find('/', b + 1) != std::string_view::npos || rest.substr(0, a) != "live-artifacts" ||
      rest.substr(b + 1) != "refresh") {
    return std::unexpected(
        RefreshError{404, "not_found", "live artifact refresh route not found", {}});
  }
  auto id = decode_path_segment(rest.substr(a + 1, b - a - 1));
  if (!id) return std::unexpected(from_api(id.error()));
  if (trim(*id).empty()) {
    return std::unexpected(
        RefreshError{400, "bad_request", "live artifact id cannot be empty", {}});
  }
  auto request = parse_refresh_request(body);
  if (!request) {
    return std::unexpected(
        RefreshError{400, "bad_request", "invalid json body: " + request.error().text(), {}});
  }
  auto record = load_artifact(*id);
  if (!record) return std::unexpected(from_api(record.error()));
  if (!record->manifest_path) {
    return std::unexpected(RefreshError{404, "not_found", "live artifact manifest is missing", {}});
  }
  std::ifstream in(*record->manifest_path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return std::unexpected(
        RefreshError{500,
                     "server_error",
                     "read live artifact manifest failed: " +
                         std::error_code(errno, std::generic_category()).message(),
                     {}});
  }
  auto manifest = json::parse(text.str());
  if (!manifest) {
    return std::unexpected(
        RefreshError{500,
                     "server_error",
                     "parse live artifact manifest failed: " + manifest.error().text(),
                     {}});
  }
  bj::value sources = bj::array();
  if (const bj::object* m = manifest->if_object()) {
    if (const bj::value* s = m->if_contains("sources")) sources = *s;
  }
  bool not_an_array = false;
  if (auto blocked = blocked_refresh_sources(sources, not_an_array)) {
    return std::unexpected(RefreshError{
        403, "permission_blocked",
        "tavrel refresh requires every source to be read_auto and non-writing", *blocked});
  }
  if (not_an_array) {
    return std::unexpected(
        RefreshError{400, "bad_request", "live artifact sources must be an array", {}});
  }
  const std::string& artifact_id = record->artifact_id;
  if (request->dry_run) {
    return bj::value(bj::object{{"artifactId", artifact_id},
                                {"dryRun", true},
                                {"ok", true},
                                {"refreshBudget", refresh_budget()},
                                {"sourceCount", sources.as_array().size()}});
  }
  auto lock = la::prepare_live_artifact_refresh_dirs(artifact_id);
  if (!lock) return std::unexpected(RefreshError{409, "conflict", lock.error().text(), {}});
  if (!*lock) {
    return std::unexpected(
        RefreshError{404, "not_found", "live artifact not found for refresh", {}});
  }
  const std::string refresh_id = (*lock)->refresh_id;
  // Every failure after the lock ends the refresh, so the artifact is not left "running" with
  // its lock held until the lock expires.
  const auto cancel = [&] {
    (void)la::cancel_live_artifact_refresh(
        la::LiveArtifactCancelRefreshInput{artifact_id, refresh_id});
  };
  // The descriptors are read from the manifest's text when that names a key twice in them.
  la::LiveArtifactResolveSourcesInput resolve{sources, request->context};
  if (const auto sources_text = json::doubled_member_text(text.view(), "sources")) {
    resolve.sources_text = std::string(*sources_text);
  }
  auto resolved = la::refresh_live_artifact_connection_source(resolve);
  if (!resolved) {
    cancel();
    return std::unexpected(RefreshError{500, "server_error", resolved.error().text(), {}});
  }
  const std::string status = resolved->errors.empty() ? "succeeded" : "blocked";
  la::LiveArtifactCommitRefreshInput commit;
  commit.artifact_id = artifact_id;
  commit.refresh_id = refresh_id;
  commit.status = "ready";
  commit.refresh_status = status;
  commit.data_json = resolved->data_json;
  commit.sources_json = resolved->sources_json;
  commit.provenance_json = resolved->provenance_json;
  auto committed = la::commit_live_artifact_refresh(commit);
  if (!committed) {
    cancel();
    return std::unexpected(RefreshError{500, "server_error", committed.error().text(), {}});
  }
  if (!*committed) {
    return std::unexpected(
        RefreshError{404, "not_found", "live artifact disappeared during refresh", {}});
  }
  bj::array errors;
  for (const auto& e : resolved->errors) errors.push_back(to_json_value(e));
  bj::array resolved_sources;
  for (const auto& r : resolved->resolved_sources) resolved_sources.push_back(to_json_value(r));
  return bj::value(bj::object{{"artifact", live_artifact_json((*committed)->artifact)},
                              {"committedAt", (*committed)->committed_at},
                              {"errors", std::move(errors)},
                              {"ok", status == "succeeded"},
                              {"refreshBudget", refresh_budget()},
                              {"refreshId", (*committed)->refresh_id},
                              {"refreshStatus", status},
                              {"resolvedSources", std::move(resolved_sources)}});
}

}  // namespace

std::optional<bj::value> blocked_refresh_sources(const bj::value& sources, bool& not_an_array) {
  not_an_array = false;
  const bj::array* list = sources.if_array();
  if (list == nullptr) {
    not_an_array = true;
    return std::nullopt;
  }
  bj::array blocked;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const bj::object* o = (*list)[i].if_object();
    const bj::object empty;
    const bj::object& source = o ? *o : empty;
    const std::optional<std::string> permission =
        text_member(source, "refreshPermission", "refresh_permission");
    const bool read_auto =
        permission && permission->size() == 9 && ascii_lowercase(*permission) == "read_auto";
    const std::optional<std::string> capability = text_member(source, "capabilityId", "");
    const bool writing = capability && is_writing(*capability);
    if (read_auto && !writing) continue;
    blocked.push_back(bj::object{
        {"index", i},
        {"sourceType", text_member(source, "type", "sourceType").value_or("unknown")},
        {"sourceId", text_member(source, "sourceId", "id").value_or("unknown")},
        {"capabilityId", capability ? bj::value(*capability) : bj::value(nullptr)},
        {"refreshPermission", permission.value_or("missing")},
        {"reason", writing ? "write_capability_not_allowed" : "refresh_permission_not_read_auto"}});
  }
  if (blocked.empty()) return std::nullopt;
  return bj::value(bj::object{{"blockedSources", std::move(blocked)}});
}

std::string handle_live_artifact_refresh(std::string_view path, std::string_view body,
                                         const std::optional<std::string>& allowed_origin) {
  const Headers cors = cors_headers(allowed_origin);
  auto result = refresh(path, body);
  if (result) return json_response(200, *result, cors);
  bj::object error{{"code", result.error().code}, {"message", result.error().message}};
  if (result.error().details) error["details"] = *result.error().details;
  return json_response(result.error().status,
                       bj::object{{"error", std::move(error)}, {"ok", false}}, cors);
}

}  // namespace nuvra::tavrel
