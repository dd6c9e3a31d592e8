// Source descriptors and the synchronous resolver.
#include "domain/live_artifacts/sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/payload.h"
#include "domain/live_artifacts/source_scan.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/json_helpers.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/ordered_json.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

bj::object bounded_provenance(const LiveArtifactSourceDescriptor& d, std::string_view key) {
  return bj::object{{"sourceType", d.type},
                    {"sourceId", key},
                    {"refreshPermission", text_or_null(d.refresh_permission)},
                    {"capabilityId", text_or_null(d.capability_id)},
                    {"workflowId", text_or_null(d.workflow_id)},
                    {"projectId", text_or_null(d.project_id)},
                    {"collectionId", text_or_null(d.collection_id)}};
}

SourceOutcome resolve_local_file(const LiveArtifactSourceDescriptor& d) {
  const std::string path(d.path ? trim(*d.path) : std::string_view());
  if (path.empty()) {
    return source_error_for_descriptor(d, "source_path_missing",
                                       "local file source requires a path");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return source_error_for_descriptor(d, "source_file_missing", "local file source was not found");
  }
  if (::stat(path.c_str(), &st) != 0) {
    return source_error_for_descriptor(d, "source_file_unreadable",
                                       "local file metadata is unavailable: " + errno_text(errno));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxPayloadBytes) {
    return source_error_for_descriptor(d, "source_file_too_large",
                                       "local file exceeds the live artifact bounded data budget");
  }
  auto text = read_live_artifact_text_file(path);
  if (!text) {
    // The reader's own text names the file; the cause is what follows its "failed: ".
    std::string cause = text.error().text();
    if (auto at = cause.find(" failed: "); at != std::string::npos) cause = cause.substr(at + 9);
    return source_error_for_descriptor(d, "source_file_unreadable",
                                       "local file could not be read as UTF-8 text: " + cause);
  }
  std::string name = fs::path(path).filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "local-file";
  bj::value data;
  if (fs::path(path).extension() == ".json") {
    auto parsed = json::parse(*text);
    if (!parsed) {
      return source_error_for_descriptor(
          d, "source_file_parse_failed",
          "local JSON file could not be parsed: " + parsed.error().text());
    }
    data = std::move(*parsed);
  } else {
    data = bj::object{{"fileName", name}, {"text", *text}, {"bytes", size}};
  }
  if (Status valid = validate_live_artifact_payload(data, "localFileSourceData"); !valid) {
    return source_error_for_descriptor(d, "source_data_invalid", valid.error().text());
  }
  const std::string key = live_artifact_source_key(d, name);
  LiveArtifactSourceRecord record;
  record.source_type = d.type;
  record.source_id = key;
  record.label = d.label ? *d.label : name;
  record.status = "resolved";
  record.data_json = to_ordered_json(data);
  record.provenance_json = bj::object{{"sourceType", d.type},
                                      {"sourceId", key},
                                      {"fileName", name},
                                      {"bytes", size},
                                      {"refreshPermission", text_or_null(d.refresh_permission)}};
  record.output_mapping = d.output_mapping;
  return record;
}

SourceOutcome resolve_capability_run(storage::Connection& connection,
                                     const LiveArtifactSourceDescriptor& d) {
  const std::optional<std::string>& chosen = d.run_id ? d.run_id : d.source_id;
  const std::string run_id(chosen ? trim(*chosen) : std::string_view());
  if (run_id.empty()) {
    return source_error_for_descriptor(d, "source_run_missing",
                                       "capability_run source requires runId or sourceId");
  }
  auto row = read_capability_run_source_row(connection, run_id);
  if (!row) {
    return source_error_for_descriptor(d, "source_query_failed",
                                       "capability run lookup failed: " + row.error().text());
  }
  if (!*row) {
    return source_error_for_descriptor(d, "source_run_missing",
                                       "capability run source was not found");
  }
  const CapabilityRunSourceRow& run = **row;
  auto output = json::parse(run.output_json);
  if (!output) {
    return source_error_for_descriptor(
        d, "source_data_invalid",
        "capability run output is invalid JSON: " + output.error().text());
  }
  if (Status valid = validate_live_artifact_payload(*output, "capabilityRunSourceData"); !valid) {
    return source_error_for_descriptor(d, "source_data_invalid", valid.error().text());
  }
  bj::value refs = bj::array();
  if (auto parsed = json::parse(run.resource_refs_json)) refs = std::move(*parsed);
  bj::value provenance = bj::object();
  if (auto parsed = json::parse(run.provenance_json)) provenance = std::move(*parsed);
  LiveArtifactSourceRecord record;
  record.source_type = d.type;
  record.source_id = run_id;
  record.label = d.label ? *d.label : run.capability_id;
  record.status = "resolved";
  record.data_json = to_ordered_json(*output);
  record.provenance_json = bj::object{
      {"sourceType", d.type},
      {"sourceId", run_id},
      {"capabilityId", run.capability_id},
      {"status", run.status},
      {"providerId", text_or_null(run.provider_id)},
      {"routeId", text_or_null(run.route_id)},
      {"resourceRefs", std::move(refs)},
      {"errorCode", run.error_message ? bj::value("capability_run_error") : bj::value(nullptr)},
      {"createdAt", run.created_at},
      {"updatedAt", run.updated_at},
      {"finishedAt", text_or_null(run.finished_at)},
      {"provenanceSummary", summarize_source_provenance(provenance)}};
  record.output_mapping = d.output_mapping;
  return record;
}

// Walks a record's data along a source path; null when nothing is there.
bj::value mapped_value(const bj::value& data, std::string_view source_path) {
  std::string_view p = trim(source_path);
  if (p.substr(0, 5) == "data.") p.remove_prefix(5);
  if (p.empty() || p == "data") return data;
  const bj::value* current = &data;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = p.find('.', start);
    std::string_view segment =
        p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty()) return nullptr;
    if (const auto* o = current->if_object()) {
      current = o->if_contains(segment);
    } else if (const auto* a = current->if_array()) {
      std::string_view digits = segment;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t index = 0;
      const bool read =
          !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
          std::from_chars(digits.data(), digits.data() + digits.size(), index).ec == std::errc();
      current = read && index < a->size() ? &(*a)[static_cast<std::size_t>(index)] : nullptr;
    } else {
      current = nullptr;
    }
    if (!current) return nullptr;
    if (dot == std::string_view::npos) return *current;
    start = dot + 1;
  }
}

Status set_mapped_value(bj::value& target, std::string_view target_path, bj::value value) {
  std::string_view p = trim(target_path);
  if (p.substr(0, 5) == "data.") p.remove_prefix(5);
  if (p.empty() || p == "data") {
    target = std::move(value);
    return ok();
  }
  if (!target.is_object()) target = bj::object();
  bj::value* current = &target;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = p.find('.', start);
    std::string_view segment =
        p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) {
      auto* o = current->if_object();
      if (!o) return fail("target data path parent is not an object");
      (*o)[segment] = std::move(value);
      return ok();
    }
    auto* o = current->if_object();
    if (!o) return fail("target data path crossed a non-object");
    if (!o->if_contains(segment)) (*o)[segment] = bj::object();
    current = &(*o)[segment];
    start = dot + 1;
  }
}

}  // namespace

Result<std::vector<LiveArtifactSourceDescriptor>> parse_live_artifact_source_descriptors(
    const bj::value& value, std::optional<std::string_view> text) {
  NUVRA_TRY(validate_live_artifact_payload(value, "sourcesJson"));
  const auto* a = value.if_array();
  if (!a) return fail("live artifact sourcesJson must be an array");
  std::vector<LiveArtifactSourceDescriptor> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    const bj::value& element = (*a)[i];
    auto d = from_json_value_or_doubled_text<LiveArtifactSourceDescriptor>(
        element, json::element_text_at(text, i));
    if (!d) return fail("parse live artifact source descriptor failed: {}", d.error());
    NUVRA_TRY(parse_live_artifact_source_type(d->type));
    out.push_back(std::move(*d));
  }
  return out;
}

std::string live_artifact_source_reference(const LiveArtifactSourceDescriptor& d) {
  if (d.run_id) return *d.run_id;
  if (d.project_id) return *d.project_id;
  if (d.collection_id) return *d.collection_id;
  if (d.path) return *d.path;
  if (d.label) return *d.label;
  return "source";
}

std::string live_artifact_source_key(const LiveArtifactSourceDescriptor& d,
                                     std::string_view fallback) {
  std::string_view base = fallback;
  if (d.source_id && !trim(*d.source_id).empty()) base = trim(*d.source_id);
  std::size_t slash = base.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  if (last.empty()) last = "source";
  std::string key;
  for (char c : last) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == ':') {
      key.push_back(c);
    }
  }
  if (key.empty()) return "source";
  if (key.size() > 128) key.resize(128);
  return key;
}

LiveArtifactSourceError source_error_for_descriptor(const LiveArtifactSourceDescriptor& d,
                                                    std::string_view code,
                                                    std::string_view message) {
  return LiveArtifactSourceError{d.type,
                                 live_artifact_source_key(d, live_artifact_source_reference(d)),
                                 std::string(code), std::string(message), d.label};
}

std::optional<bj::value> lookup_source_context_data(const LiveArtifactSourceDescriptor& d,
                                                    const bj::value& context) {
  const auto* o = context.if_object();
  if (!o) return std::nullopt;
  const std::string_view type = trim(d.type);
  std::vector<std::string_view> members;
  if (type == "workflow_run") {
    members = {"workflowRuns", "workflow_runs"};
  } else if (type == "project_state") {
    members = {"projectStates", "project_states", "projects"};
  } else if (type == "media_asset_collection") {
    members = {"mediaAssetCollections", "media_asset_collections", "media"};
  } else {
    return std::nullopt;
  }
  const std::string key = live_artifact_source_key(d, live_artifact_source_reference(d));
  for (std::string_view name : members) {
    const bj::value* m = o->if_contains(name);
    if (!m || !m->is_object()) continue;
    if (const bj::value* hit = m->get_object().if_contains(key)) return *hit;
  }
  return std::nullopt;
}

SourceOutcome resolve_bounded_source_data(const LiveArtifactSourceDescriptor& d,
                                          const bj::value& context, std::string_view default_label,
                                          bool empty_allowed) {
  bj::value data;
  if (d.data_json) {
    data = *d.data_json;
  } else if (auto hit = lookup_source_context_data(d, context)) {
    data = std::move(*hit);
  } else if (empty_allowed) {
    data = bj::object();
  } else {
    return source_error_for_descriptor(d, "source_data_missing",
                                       "source descriptor did not provide bounded data");
  }
  if (Status valid = validate_live_artifact_payload(data, "sourceDataJson"); !valid) {
    return source_error_for_descriptor(d, "source_data_invalid", valid.error().text());
  }
  const std::string key = live_artifact_source_key(d, live_artifact_source_reference(d));
  LiveArtifactSourceRecord record;
  record.source_type = d.type;
  record.source_id = key;
  record.label = d.label ? *d.label : std::string(default_label);
  record.status = "resolved";
  record.data_json = to_ordered_json(data);
  record.provenance_json = bounded_provenance(d, key);
  record.output_mapping = d.output_mapping;
  return record;
}

SourceOutcome resolve_live_artifact_source(storage::Connection& connection,
                                           LiveArtifactSourceDescriptor d,
                                           const bj::value& context) {
  auto type = parse_live_artifact_source_type(d.type);
  if (!type) return source_error_for_descriptor(d, "unsupported_source_type", type.error().text());
  if (*type == "local_file") return resolve_local_file(d);
  if (*type == "manual_input") return resolve_bounded_source_data(d, context, "manual input", true);
  if (*type == "workflow_run")
    return resolve_bounded_source_data(d, context, "workflow run", false);
  if (*type == "project_state")
    return resolve_live_artifact_scanned_source(d, context, "project state");
  if (*type == "media_asset_collection") {
    return resolve_live_artifact_scanned_source(d, context, "media asset collection");
  }
  if (*type == "capability_run") return resolve_capability_run(connection, d);
  if (*type == "connection_route") {
    return source_error_for_descriptor(
        d, "adapter_not_ready", "connection_route source requires the async read refresh resolver");
  }
  if (*type == "scheduled_refresh") {
    return source_error_for_descriptor(
        d, "adapter_not_ready",
        "scheduled_refresh source is reserved for the scheduled refresh phase");
  }
  return source_error_for_descriptor(d, "unsupported_source_type",
                                     "source type is not supported by this resolver");
}

bj::value summarize_source_provenance(const bj::value& value) {
  bj::object out;
  if (const auto* o = value.if_object()) {
    for (std::string_view key :
         {"source", "sourceId", "nodeId", "workflowRunId", "routeId", "providerId", "auditId"}) {
      if (const bj::value* v = o->if_contains(key)) out[key] = *v;
    }
  }
  return out;
}

Status merge_resolved_source_data(bj::value& target, const LiveArtifactSourceRecord& record) {
  if (!target.is_object()) target = bj::object();
  if (record.output_mapping && record.output_mapping->is_object()) {
    std::vector<std::pair<std::string, std::string>> mappings;
    for (const auto& kv : record.output_mapping->get_object()) {
      if (kv.value().is_string()) {
        mappings.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
      }
    }
    std::sort(mappings.begin(), mappings.end());
    for (const auto& [source_path, target_path] : mappings) {
      NUVRA_TRY(set_mapped_value(target, target_path, mapped_value(record.data_json, source_path)));
    }
    return ok();
  }
  auto& o = target.get_object();
  if (!o.if_contains("sources") || !o["sources"].is_object()) o["sources"] = bj::object();
  o["sources"].get_object()[record.source_id] = record.data_json;
  return ok();
}

Result<std::optional<CapabilityRunSourceRow>> read_capability_run_source_row(
    storage::Connection& connection, std::string_view run_id) {
  NUVRA_TRY_LET(auto st, connection.prepare(
                             "SELECT capability_id, status, provider_id, route_id, "
                             "resource_refs_json, output_json, metadata_json, provenance_json, "
                             "error_message, created_at, updated_at, finished_at FROM "
                             "capability_runs WHERE id = ?1"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<CapabilityRunSourceRow>();
  storage::RowReader row(st);
  CapabilityRunSourceRow out;
  NUVRA_TRY_ASSIGN(out.capability_id, row.text("capability_id"));
  NUVRA_TRY_ASSIGN(out.status, row.text("status"));
  NUVRA_TRY_ASSIGN(out.provider_id, row.optional_text("provider_id"));
  NUVRA_TRY_ASSIGN(out.route_id, row.optional_text("route_id"));
  NUVRA_TRY_ASSIGN(out.resource_refs_json, row.text("resource_refs_json"));
  NUVRA_TRY_ASSIGN(out.output_json, row.text("output_json"));
  NUVRA_TRY_ASSIGN(out.metadata_json, row.text("metadata_json"));
  NUVRA_TRY_ASSIGN(out.provenance_json, row.text("provenance_json"));
  NUVRA_TRY_ASSIGN(out.error_message, row.optional_text("error_message"));
  NUVRA_TRY_ASSIGN(out.created_at, row.text("created_at"));
  NUVRA_TRY_ASSIGN(out.updated_at, row.text("updated_at"));
  NUVRA_TRY_ASSIGN(out.finished_at, row.optional_text("finished_at"));
  return std::optional<CapabilityRunSourceRow>(std::move(out));
}

}  // namespace nuvra::domain::live_artifacts
