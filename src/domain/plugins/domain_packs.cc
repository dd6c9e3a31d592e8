// Domain Pack manifest reading and validation.
#include "domain/plugins/domain_packs.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Reads Domain Pack manifests from a plugin's package folder and judges them. Collecting finds the
// manifest paths, reading turns one path into a DomainPackReading with fallback texts and
// diagnostics, and validation turns that reading plus the plugin's record into the pack's JSON
// record. Problems travel as diagnostic strings: those from the reading and the safety checks
// decide the audit status, while a separate list with "blocked:" and "degraded:" prefixes decides
// the quality status. An audit failure outranks a quality block in the final lifecycle status.
constexpr std::array<std::string_view, 6> kArtifactTypes = {
    "html_deck_v1",       "office_deck_v1", "office_document_v1",
    "office_workbook_v1", "single_html",    "markdown"};
constexpr std::array<std::string_view, 4> kPreviewSurfaces = {"PreviewPane", "PresenterView",
                                                              "ImagePreview", "ArtifactPreview"};
// Each tool must carry these as strings. Only presence and type are checked, so an empty string is
// accepted.
constexpr std::array<std::string_view, 8> kToolTexts = {"id",
                                                        "title",
                                                        "family",
                                                        "permissionCategory",
                                                        "approvalPolicy",
                                                        "evidencePolicy",
                                                        "redactionPolicy",
                                                        "rendererHint"};
// Each tool must carry these as JSON objects; an empty object is enough, an array is not.
constexpr std::array<std::string_view, 2> kToolObjects = {"inputSchema", "outputSchema"};

// Gives null for a value that is no object, so callers can ask a null manifest or a malformed tool
// for a key without checking its type first.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// Text isn't trimmed, so a single space counts as non-empty.
std::optional<std::string> non_empty_text(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr || !m->is_string() || m->get_string().empty()) return std::nullopt;
  return std::string(m->get_string());
}

bj::array to_array(const std::vector<std::string>& items) {
  bj::array out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// std::unique drops only neighbouring duplicates, which is why the sort has to come first.
void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Compares whole path components rather than characters, so /a/pkg-other/pack.json is not within
// /a/pkg although the text starts the same. A path equal to the folder counts as within it.
bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A trailing separator of the folder leaves an empty last component.
    if (d->empty() && std::next(d) == dir.end()) return true;
    // The end check must precede the dereference: a path shorter than the folder runs out here.
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

// The set does both the sorting and the removal of duplicates. Elements that aren't strings are
// skipped without a diagnostic: ["b", 1, "a", "b"] gives a, b.
std::vector<std::string> json_string_array_sorted(const bj::value& v, std::string_view key) {
  std::set<std::string> out;
  const bj::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  if (m != nullptr && m->is_array()) {
    for (const bj::value& item : m->get_array()) {
      if (item.is_string()) out.emplace(item.get_string());
    }
  }
  return {out.begin(), out.end()};
}

DomainPackReading read_domain_pack_manifest(const fs::path& path) {
  DomainPackReading r;
  r.path = path.string();
  std::string stem = path.stem().string();
  // Each exit goes through this step, so a failed read still gets its texts filled in. With a null
  // manifest the shape checks and the per-field diagnostics are skipped, and the cause added
  // before the call stands alone instead of being buried under follow-up messages.
  const auto finish = [&](DomainPackReading& out) {
    const bj::value& m = out.manifest;
    if (!m.is_null()) {
      const bj::value* kind = member(m, "kind");
      if (kind == nullptr || !kind->is_string() || kind->get_string() != "nuvra.capability_pack") {
        out.diagnostics.push_back("kind must be nuvra.capability_pack");
      }
      const bj::value* schema = member(m, "schemaVersion");
      // The comparison is made as a double, so 1 and 1.0 both pass while the string "1" does not.
      if (schema == nullptr || !schema->is_number() || schema->to_number<double>() != 1.0) {
        out.diagnostics.push_back("schemaVersion must be 1");
      }
      const bj::value* tools = member(m, "tools");
      if (tools == nullptr || !tools->is_array()) {
        out.diagnostics.push_back("tools must be an array");
      } else {
        out.tool_count = tools->get_array().size();
      }
    }
    // Adds a diagnostic whenever it falls back on a manifest that was parsed. The order of the
    // calls below is therefore the order of the messages.
    const auto text = [&](std::string_view key, std::string fallback) {
      if (m.is_null()) return fallback;
      if (auto t = non_empty_text(m, key)) return *t;
      out.diagnostics.push_back(fmt::format("{} must be a non-empty string", key));
      return fallback;
    };
    // The stem loses only the last extension: a.pack.json falls back to the id "a.pack".
    out.id = text("id", stem.empty() ? "unknown-domain-pack" : stem);
    // Needs out.id to be settled already, since a missing title takes over the id, even one that
    // is itself a fallback.
    out.title = text("title", out.id);
    out.domain = text("domain", "unknown");
    out.version = text("version", "0.0.0");
    out.artifact_types = json_string_array_sorted(m, "artifactTypes");
    out.workflow_entries = json_string_array_sorted(m, "workflowEntries");
    out.preview_surfaces = json_string_array_sorted(m, "previewSurfaces");
    const bj::value* eligible = member(m, "workPackEligible");
    out.work_pack_eligible = eligible != nullptr && eligible->is_bool() && eligible->get_bool();
    // Must stay after the text calls, because they can still add diagnostics that make the reading
    // invalid.
    out.trust_boundary = out.diagnostics.empty() ? "external_unbound" : "invalid";
    return out;
  };
  std::error_code ec;
  // The error_code overload reports a missing file as a value instead of throwing, which keeps the
  // function's promise never to fail.
  const auto size = fs::file_size(path, ec);
  if (ec) {
    r.diagnostics.push_back("read manifest metadata failed: " + ec.message());
    return finish(r);
  }
  // Checked before the file is opened, so an oversized manifest is never loaded into memory.
  // Exactly 262144 bytes is still accepted.
  if (size > kDomainPackManifestLimit) {
    r.diagnostics.push_back(fmt::format("manifest exceeds {} bytes", kDomainPackManifestLimit));
    return finish(r);
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit, so both tests are false and the
  // problem is reported here rather than as a parse error on empty text.
  if (!in.good() && !in.eof()) {
    r.diagnostics.push_back("read manifest failed: cannot read the file");
    return finish(r);
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    r.diagnostics.push_back("parse manifest failed: " + parsed.error().text());
    return finish(r);
  }
  r.manifest = std::move(*parsed);
  return finish(r);
}

// Uses the manifest path only for its name and never opens the file, so it also works for a path
// that doesn't exist.
PluginDomainPackRecord invalid_domain_pack_record(const DomainPackListingContext& context,
                                                  const fs::path& manifest_path,
                                                  std::string_view manifest_path_text,
                                                  std::string_view error) {
  PluginDomainPackRecord out;
  out.trust_boundary = context.trust_boundary;
  out.publisher = context.publisher;
  const std::string stem = manifest_path.stem().string();
  // An empty stem takes the fallback too.
  out.pack_id = !stem.empty() && is_valid_utf8(stem) ? stem : "unknown-domain-pack";
  out.title = "Invalid Domain Pack";
  out.domain = "unknown";
  out.version = "0.0.0";
  out.lifecycle_status = "invalid";
  out.diagnostics.emplace_back(error);
  out.source_path = std::string(manifest_path_text);
  out.manifest_summary_json = nullptr;
  return out;
}

// Gives nothing when the source is missing, not a string, blank after trimming, or not an existing
// directory. Callers treat that as a plugin without a local folder.
std::optional<fs::path> plugin_package_dir(const bj::object& record) {
  const bj::value* source = record.if_contains("source");
  if (source == nullptr || !source->is_string()) return std::nullopt;
  std::string text(trim(std::string_view(source->get_string())));
  if (text.empty()) return std::nullopt;
  if (text.size() > 6 && text.starts_with("file://")) text.erase(0, 7);
  std::error_code ec;
  if (!fs::is_directory(text, ec)) return std::nullopt;
  return fs::path(text);
}

// Hashes the parsed value written out again, not the file's bytes, so whitespace and key order in
// the file don't change the digest.
std::string canonical_manifest_digest(const bj::value& manifest) {
  return "sha256:" + sha256_hex_of_bytes(json::write(manifest));
}

// Searches objects and arrays at every depth and compares the whole key without regard to ASCII
// case: "RawScript" matches, "scripts" does not. The value under a matching key is irrelevant;
// even null counts.
bool has_raw_script_key(const bj::value& v) {
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      const std::string key = ascii_lowercase(kv.key());
      if (key == "script" || key == "rawscript" || key == "shell") return true;
      if (has_raw_script_key(kv.value())) return true;
    }
  } else if (v.is_array()) {
    for (const bj::value& item : v.get_array()) {
      if (has_raw_script_key(item)) return true;
    }
  }
  return false;
}

// Looks at string values only, at every depth; a key named "token" with a harmless value passes.
// Lowercasing first lets "use Token=abc" match the marker "token=".
bool has_secret_like_value(const bj::value& v) {
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (has_secret_like_value(kv.value())) return true;
    }
  } else if (v.is_array()) {
    for (const bj::value& item : v.get_array()) {
      if (has_secret_like_value(item)) return true;
    }
  } else if (v.is_string()) {
    const std::string text = ascii_lowercase(v.get_string());
    for (std::string_view marker : {"sk-", "api_key=", "password=", "secret=", "token="}) {
      if (text.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

// Matches an "executor" object at any depth whose "status" is exactly "ready"; "Ready" doesn't
// count. An executor that doesn't match is still searched inside by the loop over all members.
bool declares_ready_executor(const bj::value& v) {
  if (v.is_object()) {
    if (const bj::value* executor = v.get_object().if_contains("executor");
        executor != nullptr && executor->is_object()) {
      const bj::value* status = executor->get_object().if_contains("status");
      if (status != nullptr && status->is_string() && status->get_string() == "ready") return true;
    }
    for (const auto& kv : v.get_object()) {
      if (declares_ready_executor(kv.value())) return true;
    }
  } else if (v.is_array()) {
    for (const bj::value& item : v.get_array()) {
      if (declares_ready_executor(item)) return true;
    }
  }
  return false;
}

// Builds two lists of findings, audit and quality, derives a status from each and then assembles
// the record. The record argument serves only to locate the package folder for the path check.
bj::object validate_domain_pack_reading(const DomainPackReading& r, const bj::object& record) {
  const bj::value& m = r.manifest;
  std::string digest;
  if (!m.is_null()) {
    digest = canonical_manifest_digest(m);
  } else {
    // Without a manifest there is nothing to hash, so the prefix "invalid:" and the path take the
    // digest's place and can't be mistaken for a "sha256:" value.
    digest = "invalid:" + r.path.value_or("missing-manifest");
  }

  // Starting from the reading's diagnostics means that any problem met while reading fails the
  // audit as well.
  std::vector<std::string> audit = r.diagnostics;
  if (r.path) {
    // The path check applies only when the record names an existing local folder; otherwise there
    // is no boundary to compare with.
    if (auto dir = plugin_package_dir(record); dir && !within(fs::path(*r.path), *dir)) {
      audit.emplace_back("source_path_escape: manifest path is outside plugin source");
    }
  }
  if (r.trust_boundary == "invalid") {
    audit.emplace_back("invalid_manifest: Domain Pack manifest failed basic parsing");
  }
  if (has_raw_script_key(m)) {
    audit.emplace_back(
        "raw_script_blocked: Domain Pack manifests cannot carry raw executable "
        "scripts");
  }
  if (has_secret_like_value(m)) {
    audit.emplace_back("secret_like_value_blocked: manifest appears to contain secret material");
  }
  if (declares_ready_executor(m)) {
    audit.emplace_back(
        "ready_executor_blocked: external Domain Pack tools cannot declare ready executors");
  }
  if (const bj::value* tools = member(m, "tools"); tools != nullptr && tools->is_array()) {
    // The index goes into each message so a finding can be traced to its tool. An element that is
    // no object fails all ten fields, giving eight contract and two schema messages.
    for (std::size_t i = 0; i < tools->get_array().size(); ++i) {
      const bj::value& tool = tools->get_array()[i];
      for (std::string_view field : kToolTexts) {
        const bj::value* f = member(tool, field);
        if (f == nullptr || !f->is_string()) {
          audit.push_back(fmt::format("tool_contract_missing: tools[{}].{}", i, field));
        }
      }
      for (std::string_view field : kToolObjects) {
        const bj::value* f = member(tool, field);
        if (f == nullptr || !f->is_object()) {
          audit.push_back(fmt::format("tool_schema_missing: tools[{}].{}", i, field));
        }
      }
    }
  }
  // Makes the order of the findings independent of the order of the checks and drops repeats
  // before the status is taken.
  sort_unique(audit);
  const std::string audit_status = audit.empty() ? "passed" : "failed";

  std::vector<std::string> quality;
  // Also covers a manifest whose tools are missing or not an array, since the count then stays 0.
  if (r.tool_count == 0) quality.emplace_back("blocked:no_tools_declared");
  for (const std::string& t : r.artifact_types) {
    if (std::find(kArtifactTypes.begin(), kArtifactTypes.end(), t) == kArtifactTypes.end()) {
      quality.push_back("blocked:unsupported_artifact_type:" + t);
    }
  }
  if (r.artifact_types.empty()) quality.emplace_back("blocked:no_artifact_types_declared");
  for (const std::string& s : r.preview_surfaces) {
    if (std::find(kPreviewSurfaces.begin(), kPreviewSurfaces.end(), s) == kPreviewSurfaces.end()) {
      quality.push_back("blocked:unsupported_preview_surface:" + s);
    }
  }
  if (r.preview_surfaces.empty()) quality.emplace_back("blocked:no_preview_surfaces_declared");
  if (r.workflow_entries.empty()) quality.emplace_back("degraded:no_workflow_entries_declared");
  // Added to every pack, so even a complete one gets "degraded" here.
  quality.emplace_back("degraded:external_tools_require_nuvra_executor_binding");
  sort_unique(quality);
  // One blocked finding outweighs any number of degraded ones.
  const bool blocked = std::any_of(quality.begin(), quality.end(), [](const std::string& q) {
    return q.size() > 7 && q.starts_with("blocked:");
  });
  const std::string quality_status = quality.empty() ? "ready" : blocked ? "blocked" : "degraded";

  // The audit list already contains the reading's diagnostics, so each of those appears twice in
  // the output: first in reading order, then among the sorted audit findings. The quality findings
  // come last.
  bj::array diagnostics = to_array(r.diagnostics);
  for (const std::string& a : audit) diagnostics.emplace_back(a);
  for (const std::string& q : quality) diagnostics.emplace_back(q);

  bj::value summary = nullptr;
  if (!m.is_null()) {
    bj::object s;
    // Copies fixed keys instead of the whole manifest, so unknown keys and tool bodies stay out. A
    // missing key is written as null, which gives each summary the same keys.
    for (std::string_view key :
         {"kind", "schemaVersion", "id", "title", "domain", "version", "publisher"}) {
      const bj::value* v = member(m, key);
      s[key] = v != nullptr ? *v : bj::value(nullptr);
    }
    const bj::value* tools = member(m, "tools");
    s["toolCount"] = tools != nullptr && tools->is_array()
                         ? static_cast<std::uint64_t>(tools->get_array().size())
                         : std::uint64_t{0};
    for (std::string_view key :
         {"artifactTypes", "workflowEntries", "previewSurfaces", "workPackEligible"}) {
      const bj::value* v = member(m, key);
      s[key] = v != nullptr ? *v : bj::value(nullptr);
    }
    summary = std::move(s);
  }

  const bj::value* publisher = member(m, "publisher");
  // Unlike the summary, which copies the raw value, the publisher here is kept only when it is a
  // string. The lifecycle status tests the audit first: a pack with both a failed audit and
  // blocked quality is reported as "audit_failed".
  return bj::object{
      {"schemaVersion", 1},
      {"packId", r.id},
      {"title", r.title},
      {"domain", r.domain},
      {"version", r.version},
      {"publisher",
       publisher != nullptr && publisher->is_string() ? *publisher : bj::value(nullptr)},
      {"sourcePath", r.path ? bj::value(*r.path) : bj::value(nullptr)},
      {"manifestDigest", digest},
      {"trustBoundary", "external"},
      {"auditStatus", audit_status},
      {"qualityStatus", quality_status},
      {"lifecycleStatus", audit_status == "failed"      ? "audit_failed"
                          : quality_status == "blocked" ? "quality_blocked"
                                                        : "installed_disabled"},
      {"toolCount", r.tool_count},
      {"artifactTypes", to_array(r.artifact_types)},
      {"workflowEntries", to_array(r.workflow_entries)},
      {"previewSurfaces", to_array(r.preview_surfaces)},
      {"workPackEligible", r.work_pack_eligible},
      {"diagnostics", std::move(diagnostics)},
      {"manifestSummaryJson", std::move(summary)}};
}

std::vector<fs::path> collect_domain_pack_paths(const bj::object& record) {
  std::vector<fs::path> out;
  const auto dir = plugin_package_dir(record);
  if (!dir) return out;
  const fs::path packs = *dir / "domain-packs";
  std::error_code ec;
  if (!fs::is_directory(packs, ec)) return out;
  fs::directory_iterator it(packs, ec);
  if (ec) return out;
  // Advancing with an error_code avoids an exception in the middle of the scan; on an error the
  // loop stops and the paths found so far are kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    std::error_code kind_ec;
    if (fs::is_regular_file(entry, kind_ec)) {
      // Names are compared with case, so B.PACK.JSON is skipped, as is an ordinary notes.json.
      if (is_valid_utf8(name) &&
          (name == "manifest.json" || name == "pack.json" || name.ends_with(".pack.json"))) {
        out.push_back(entry);
      }
    } else if (fs::is_directory(entry, kind_ec)) {
      // Looks just one level down. A sub-folder holding both files contributes two packs.
      for (const char* inner : {"pack.json", "manifest.json"}) {
        std::error_code file_ec;
        if (fs::is_regular_file(entry / inner, file_ec)) out.push_back(entry / inner);
      }
    }
  }
  // Directory order is unspecified, so sorting gives callers a stable list. It also places a
  // sub-folder's manifest.json before its pack.json, whatever order they were added in.
  std::stable_sort(out.begin(), out.end());
  return out;
}

}  // namespace nuvra::domain::plugins
