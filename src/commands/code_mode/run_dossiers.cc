/*
 * Stores what a run produced in a folder of its project workspace and reads it back. An upsert
 * checks the id, finds the project root, writes the run record, copies the local artifacts, merges
 * their records into the stored manifest and appends events to the timeline. Reading, listing and
 * exporting find the same folder again from the run id alone, so they depend on the ledger knowing
 * the run's project. The state lives on disk: summaries are recomputed from the manifest and
 * timeline, and run.json is the mark that a dossier exists.
 */
#include "commands/code_mode/run_dossiers.h"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <boost/json.hpp>

#include "commands/code_mode/code_workspace.h"
#include "commands/code_mode/zip_writer.h"
#include "domain/company/project_workspace.h"
#include "domain/shared_helpers/mapping_helpers.h"
#include "domain/video_records/previs_recording.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/cache_governance.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::code_mode {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace vr = domain::video_records;

namespace {

// The layout inside one dossier folder, shared by the writer, the summary and the export. Building
// a value touches no disk, so the paths may not exist yet.
struct DossierPaths {
  fs::path folder;
  fs::path run_json() const { return folder / "run.json"; }
  fs::path artifacts_json() const { return folder / "artifacts.json"; }
  fs::path timeline() const { return folder / "timeline.jsonl"; }
  fs::path artifacts() const { return folder / "artifacts"; }
};

// Turns a path into text for messages, summaries and records. File access keeps using the fs::path
// itself, since the text may differ from it when the name is not valid UTF-8.
std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

// Asks the project ledger for the run's workspace. An empty optional is a success that found no
// project, while a failed lookup comes back as an error.
Result<std::optional<fs::path>> find_run_project_root(std::string_view run_id,
                                                      std::optional<std::string_view> hint) {
  // A hint of blanks is dropped, so the lookup sees no hint instead of an empty project id.
  if (hint && trim(*hint).empty()) hint.reset();
  NUVRA_TRY_LET(auto entry, domain::company::execution_run_project_workspace(run_id, hint));
  if (!entry) return std::optional<fs::path>();
  return std::optional<fs::path>(entry->workspace_root);
}

// Hashing the id gives a folder name of fixed length with no special characters, whatever the id
// holds. The writer and the readers meet through this formula: changing it would leave dossiers
// already on disk unfound.
fs::path dossier_folder_in(const fs::path& project_root, std::string_view run_id) {
  return project_root / "Workflow" / "Runs" / ("run-" + sha256_hex_of_bytes(run_id));
}

// A whole file through a renamed temporary one: a kill never leaves a cut dossier file.
Status write_dossier_json(const fs::path& path, const bj::value& value) {
  const std::string text = to_json_text(OrderedJson(value), json::Style::kPretty);
  if (auto written = storage::write_file_atomic(path, text); !written) {
    return fail("Write {} failed: {}", shown(path), written.error().text());
  }
  return ok();
}

// Adds one compact JSON line per event. The lines are joined in memory first and written at the
// end of the file, so earlier events stay. With no events the file is not even created, and the
// export then has no timeline entry.
Status append_dossier_timeline(const fs::path& path, const std::vector<OrderedJson>& events) {
  if (events.empty()) return ok();
  std::string buffer;
  for (const OrderedJson& e : events) {
    buffer += to_json_text(e);
    buffer += '\n';
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Open {} failed: {}", shown(path), std::strerror(errno));
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A write may take just part of the buffer, so the loop goes on from the bytes already
    // accepted; a call interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself and hide the reason for the failed write.
      const int e = errno;
      ::close(fd);
      return fail("Append {} failed: {}", shown(path), std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so its result decides success too.
  if (::close(fd) != 0) return fail("Append {} failed: {}", shown(path), std::strerror(errno));
  return ok();
}

// Reads the bytes as they are. A file that can't be opened gives nullopt, which is different from
// an empty file's empty string.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing key and a value that is not a string both give an empty string, so callers need no
// separate check.
std::string text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Counts distinct citations over the whole timeline, not just the latest upsert. Each citation
// becomes a text key in a set: node "n1", base "kb", no source or resource and chunk 3 give
// "n1:kb:::3", and repeating that event adds nothing. No timeline counts as 0.
std::uint64_t count_knowledge_citations(const fs::path& timeline) {
  const auto text = read_text_file(timeline);
  if (!text) return 0;
  std::set<std::string> keys;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // The last line may lack its newline; it then runs to the end of the text, and start moves
    // past the size to end the loop.
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    bj::error_code ec;
    const bj::value v = bj::parse(line, ec);
    // Lines that don't parse and events of another type are passed over, so one damaged line does
    // not spoil the count.
    if (ec || !domain::shared_helpers::json_object_type_is(v, "knowledge.citation")) continue;
    const bj::object& o = v.as_object();
    static const bj::object empty;
    const bj::value* meta_value = o.if_contains("metadata");
    const bj::object& meta =
        meta_value && meta_value->is_object() ? meta_value->as_object() : empty;
    // Stays 0 when chunkIndex is missing, is not an integer or is above the int64 range, so such a
    // citation shares its key with chunk 0 of the same source.
    std::int64_t chunk = 0;
    if (const bj::value* c = meta.if_contains("chunkIndex")) {
      if (c->is_int64()) chunk = c->as_int64();
      if (c->is_uint64() && c->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        chunk = static_cast<std::int64_t>(c->as_uint64());
      }
    }
    keys.insert(fmt::format("{}:{}:{}:{}:{}", text_member(o, "nodeId"),
                            text_member(meta, "knowledgeBaseId"), text_member(meta, "sourceId"),
                            text_member(meta, "resourceId"), chunk));
  }
  return keys.size();
}

// Reads the timeline from disk for the citation count, so an upsert must append its events before
// calling this. The artifact count is handed in because the callers already hold the manifest.
RunDossierSummary summarize_run_dossier(const std::string& run_id, const DossierPaths& d,
                                        std::uint64_t artifact_count) {
  return RunDossierSummary{.run_id = run_id,
                           .dossier_path = shown(d.folder),
                           .run_manifest_path = shown(d.run_json()),
                           .artifact_manifest_path = shown(d.artifacts_json()),
                           .timeline_path = shown(d.timeline()),
                           .artifacts_dir = shown(d.artifacts()),
                           .artifact_count = artifact_count,
                           .knowledge_citation_count = count_knowledge_citations(d.timeline())};
}

// The stored manifest when "artifacts.json" reads as this run's manifest (a key named twice, a
// missing key or a value of the wrong kind does not), else a new one.
vr::RunDossierArtifactManifest read_manifest(const DossierPaths& d, const std::string& run_id) {
  return vr::load_run_dossier_manifest(d.folder, run_id);
}

// The local file an artifact names, when one of its keys names an existing absolute file.
std::optional<fs::path> artifact_source(const bj::object& record) {
  for (std::string_view key : {"absolutePath", "uri"}) {
    const bj::value* v = record.if_contains(key);
    if (!v || !v->is_string()) continue;
    std::string_view text = trim(std::string_view(v->as_string()));
    if (text.empty() || text.starts_with("http://") || text.starts_with("https://") ||
        text.starts_with("data:")) {
      continue;
    }
    if (text.starts_with("file://")) text.remove_prefix(7);
    const fs::path path{std::string(text)};
    std::error_code ec;
    if (path.is_absolute() && fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// Copies the artifact's file into the dossier and points the record at the copy. The record is
// changed in place, so the caller must put it in the manifest afterwards. An artifact with no
// local file, such as a web address, is a success that leaves record and disk untouched.
Status archive_artifact(const DossierPaths& d, const std::string& artifact_id, bj::object& record) {
  const std::optional<fs::path> source = artifact_source(record);
  if (!source) return ok();
  const std::string folder_name = dossier_folder_name(artifact_id);
  const fs::path folder = d.artifacts() / folder_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Create artifact dossier {} failed: {}", shown(folder), ec.message());
  std::string name = "original";
  const std::string ext = source->extension().string();
  // The copy keeps the source's extension: "report.md" becomes "original.md" and "data" becomes
  // "original". A lone dot is dropped, as is an extension that is not UTF-8, since the name goes
  // into JSON text.
  if (ext.size() > 1 && is_valid_utf8(ext)) name += ext;
  const fs::path target = folder / name;
  // Copied beside the target first, so a kill leaves no half copy under the final name.
  const fs::path partial = folder / (".partial-" + name);
  // Overwriting matters because a copy cut short earlier may have left a partial file of the same
  // name.
  fs::copy_file(*source, partial, fs::copy_options::overwrite_existing, ec);
  // Runs only after a complete copy, so ec still holds the copy's own error otherwise. Both names
  // are in one folder, which lets the rename replace an older copy in one step.
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial);
    return fail("Copy artifact into dossier failed ({} -> {}): {}", shown(*source), shown(target),
                ec.message());
  }
  // Relative to the dossier folder, with forward slashes. The zip names its entries from the same
  // folder, so this path also leads to the file inside an export.
  const std::string relative = "artifacts/" + folder_name + "/" + name;
  record["archivedPath"] = shown(target);
  record["archivedRelativePath"] = relative;
  record["uri"] = relative;
  // Comes after the three assignments so that artifact.json carries the archived location as well.
  return write_dossier_json(folder / "artifact.json", record);
}

// Frees an archive that was not closed and drops its pending changes, which covers the early
// returns during an export.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

// Makes one folder name from arbitrary text: "a/1 x" becomes "a-1-x", and "é" becomes "-", is
// trimmed to nothing and ends as "artifact".
std::string dossier_folder_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The ASCII branch steps i by one byte. The other branch leaves the step to next_utf8_scalar,
    // as the loop header has none.
    if (c < 0x80) {
      const bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
    } else {
      // One hyphen for each character, however many bytes it takes.
      (void)next_utf8_scalar(text, i);
      out += '-';
    }
  }
  auto trim_char = [&](char ch) {
    const auto first = out.find_first_not_of(ch);
    if (first == std::string::npos) {
      out.clear();
      return;
    }
    out = out.substr(first, out.find_last_not_of(ch) - first + 1);
  };
  // The order shows in the result: "..-x-.." loses its dots, then its hyphens, and gives "x",
  // while "-.a-" keeps its dot as ".a" because a hyphen shielded it in the first pass.
  trim_char('.');
  trim_char('-');
  // Hyphens trimmed last can uncover dots ("../../.." gives ".."): a name of dots alone would
  // leave its own folder, so it is one with no usable characters.
  if (out.find_first_not_of('.') == std::string::npos) return std::string("artifact");
  return out;
}

Result<std::string> validate_run_dossier_id(std::string_view run_id) {
  const std::string_view id = trim(run_id);
  if (id.empty()) return fail("Run id is required");
  // Compared after trimming, so " . " is refused as well. Dots inside a longer id are fine: "a..b"
  // passes.
  if (id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos) {
    return fail("Invalid run id: {}", id);
  }
  return std::string(id);
}

// Works out where the folder would be without checking that it exists. A bad id is an error, an
// unknown project an empty result.
Result<std::optional<fs::path>> locate_run_dossier(std::string_view run_id,
                                                   std::optional<std::string_view> project_hint) {
  NUVRA_TRY_LET(std::string id, validate_run_dossier_id(run_id));
  NUVRA_TRY_LET(std::optional<fs::path> root, find_run_project_root(id, project_hint));
  if (!root) return std::optional<fs::path>();
  return std::optional<fs::path>(dossier_folder_in(*root, id));
}

Result<RunDossierSummary> upsert_run_dossier(const RunDossierUpsertInput& input) {
  NUVRA_TRY_LET(std::string run_id, validate_run_dossier_id(input.run_id));
  std::optional<std::string> hint;
  // The run record may name its own project, which lets a run the ledger does not know be stored.
  // A projectId that is not a string is ignored.
  if (const bj::object* run = input.run.if_object()) {
    if (const bj::value* p = run->if_contains("projectId"); p && p->is_string()) {
      hint = std::string(p->as_string());
    }
  }
  NUVRA_TRY_LET(
      std::optional<fs::path> folder,
      locate_run_dossier(run_id, hint ? std::optional<std::string_view>(*hint) : std::nullopt));
  if (!folder) return fail("run_dossier_project_unavailable");
  const DossierPaths d{*folder};
  std::error_code ec;
  fs::create_directories(d.artifacts(), ec);
  if (ec) return fail("Create run dossier {} failed: {}", shown(d.folder), ec.message());
  // Written before the artifacts are handled, so if a copy fails below, run.json is already the
  // new one while artifacts.json is still as it was.
  NUVRA_TRY(write_dossier_json(d.run_json(), input.run));

  std::vector<bj::value> incoming;
  for (const OrderedJson& record : input.artifacts) {
    bj::value copy = record;
    // A record without an id has no folder to go to, so it is passed to the merge unarchived.
    if (auto id = vr::run_dossier_artifact_id(copy)) {
      NUVRA_TRY(archive_artifact(d, *id, copy.as_object()));
    }
    incoming.push_back(std::move(copy));
  }

  // Merging into the stored manifest keeps artifacts from earlier upserts that this call does not
  // mention. It must follow the archiving, which rewrites the incoming records.
  vr::RunDossierArtifactManifest stored = read_manifest(d, run_id);
  vr::merge_run_dossier_artifacts(stored, incoming);
  const std::size_t count = stored.artifacts.size();

  // Written in the manifest's key order, each artifact record in the order its caller gave.
  bj::object manifest;
  manifest["schemaVersion"] = stored.schema_version;
  manifest["runId"] = run_id;
  manifest["artifacts"] = bj::array(std::make_move_iterator(stored.artifacts.begin()),
                                    std::make_move_iterator(stored.artifacts.end()));
  manifest["updatedAt"] = stored.updated_at;
  NUVRA_TRY(write_dossier_json(d.artifacts_json(), manifest));
  NUVRA_TRY(append_dossier_timeline(d.timeline(), input.timeline_events));
  return summarize_run_dossier(run_id, d, count);
}

Result<std::optional<RunDossierSummary>> get_run_dossier(std::string_view run_id) {
  NUVRA_TRY_LET(std::string id, validate_run_dossier_id(run_id));
  NUVRA_TRY_LET(std::optional<fs::path> folder, locate_run_dossier(id, std::nullopt));
  std::error_code ec;
  // The folder alone is not enough, because opening a dossier can create it empty; run.json shows
  // that an upsert took place.
  if (!folder || !fs::exists(*folder / "run.json", ec)) {
    return std::optional<RunDossierSummary>();
  }
  const DossierPaths d{*folder};
  return std::optional(summarize_run_dossier(id, d, read_manifest(d, id).artifacts.size()));
}

// Keeps the order of the ids and skips runs without a dossier, so the result can be shorter than
// the input. An invalid id or a failed lookup ends the whole call with an error.
Result<std::vector<RunDossierSummary>> list_run_dossiers(const std::vector<std::string>& run_ids) {
  std::vector<RunDossierSummary> out;
  for (const std::string& id : run_ids) {
    NUVRA_TRY_LET(auto summary, get_run_dossier(id));
    if (summary) out.push_back(std::move(*summary));
  }
  return out;
}

Result<RunDossierExport> export_run_dossier_zip(std::string_view run_id) {
  NUVRA_TRY_LET(std::string id, validate_run_dossier_id(run_id));
  NUVRA_TRY_LET(std::optional<fs::path> root, find_run_project_root(id, std::nullopt));
  std::error_code ec;
  if (!root || !fs::is_regular_file(dossier_folder_in(*root, id) / "run.json", ec)) {
    return fail("Run dossier not found: {}", id);
  }
  const DossierPaths d{dossier_folder_in(*root, id)};
  // Beside "Workflow" and not inside the dossier, so an export does not pack earlier archives.
  const fs::path exports = *root / "Exports";
  fs::create_directories(exports, ec);
  if (ec) return fail("Create dossier exports dir {} failed: {}", shown(exports), ec.message());
  const Timestamp at = now();
  // Whole seconds keep a fraction out of the %S field, giving a stamp of 14 digits. The returned
  // generated_at uses the unrounded time.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const fs::path zip_path = exports / fmt::format("nuvra-dossier-{}-{:%Y%m%d%H%M%S}.zip",
                                                  dossier_folder_name(id), seconds);
  int error = 0;
  // ZIP_TRUNCATE starts from an empty archive when the name is already taken, as it is for a
  // second export within the same second.
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    // Copied into a string before zip_error_fini, which releases the text the pointer refers to.
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("Create dossier zip {} failed: {}", shown(zip_path), text);
  }
  std::uint64_t count = 0;
  // Each of the three files is optional here, and their order is the order of the entries in the
  // zip.
  for (const fs::path& file : {d.run_json(), d.artifacts_json(), d.timeline()}) {
    if (fs::is_regular_file(file, ec)) {
      NUVRA_TRY(add_file_to_zip(archive.get(), d.folder, file, ZipEntryOptions{}, count));
    }
  }
  if (fs::is_directory(d.artifacts(), ec)) {
    NUVRA_TRY(
        add_directory_to_zip(archive.get(), d.folder, d.artifacts(), ZipEntryOptions{}, count));
  }
  // The archive is really written here. Success also frees the handle, hence the release below;
  // after a failure the handle is still ours, so its error text can be read and ZipCloser then
  // discards it.
  if (zip_close(archive.get()) != 0) {
    return fail("Finish dossier zip failed: {}", zip_strerror(archive.get()));
  }
  (void)archive.release();
  return RunDossierExport{.run_id = id,
                          .zip_path = shown(zip_path),
                          .file_count = count,
                          .generated_at = format_rfc3339_millis(at)};
}

// Creates the folder when it is missing, so there is something to show even before the first
// upsert. Such a dossier still reads as absent, as it has no run.json.
Status open_run_dossier(std::string_view run_id) {
  NUVRA_TRY_LET(std::string id, validate_run_dossier_id(run_id));
  NUVRA_TRY_LET(std::optional<fs::path> folder, locate_run_dossier(id, std::nullopt));
  if (!folder) return fail("run_dossier_project_unavailable");
  std::error_code ec;
  fs::create_directories(*folder / "artifacts", ec);
  if (ec) return fail("Create run dossier {} failed: {}", shown(*folder), ec.message());
  return reveal_code_workspace_path(*folder);
}

// Stops at the first command that can't be added and returns its error. The lambdas take an owned
// std::string for the functions that work on a string_view.
Status register_run_dossier_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_sync_command(table, "run_dossier_upsert", upsert_run_dossier,
                                     json_arg<RunDossierUpsertInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "run_dossier_get", [](std::string run_id) { return get_run_dossier(run_id); },
      json_arg<std::string>("runId")));
  NUVRA_TRY(invoke::add_sync_command(table, "run_dossier_list", list_run_dossiers,
                                     json_arg<std::vector<std::string>>("runIds")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "run_dossier_export_zip",
      [](std::string run_id) { return export_run_dossier_zip(run_id); },
      json_arg<std::string>("runId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "run_dossier_open", "run_dossier_open",
      [](std::string run_id) { return open_run_dossier(run_id); }, json_arg<std::string>("runId")));
  // The budget sits beside the dossiers in the operations view: both are the disk the runs use.
  return invoke::add_sync_command(table, "storage_governance_set_budget",
                                  storage::set_storage_budget,
                                  json_arg<storage::StorageBudgetPreference>("preference"));
}

}  // namespace nuvra::commands::code_mode
