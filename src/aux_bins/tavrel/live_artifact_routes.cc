#include "aux_bins/tavrel/live_artifact_routes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "aux_bins/tavrel/http_responses.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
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

bj::value text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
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

// The whole file; `missing` when neither the file nor its metadata can be read.
ApiResult<std::string> read_whole(const fs::path& path, std::string_view missing,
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
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest == "live-artifacts") {
    auto listed = la::list_live_artifacts(la::LiveArtifactListQuery{});
    if (!listed) return api_error(500, listed.error().text());
    bj::array items;
    for (const auto& r : *listed) items.push_back(live_artifact_json(r));
    return json_response(200, bj::object{{"items", std::move(items)}}, cors);
  }
  std::vector<std::string_view> seg;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    seg.push_back(rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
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
    auto bytes =
        read_whole(fs::path(version->version_path) / name, "live artifact version file not found",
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
      read_whole(*file, "live artifact file not found", "read live artifact file failed: ");
  if (!bytes) return std::unexpected(bytes.error());
  return http_response(200, content_type(*kind), *bytes, cors);
}

}  // namespace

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

}  // namespace nuvra::tavrel
