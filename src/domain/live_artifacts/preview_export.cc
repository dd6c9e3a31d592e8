// A failed export leaves no partial package: the archive is written under a temporary name and
// renamed over the destination only once its central directory is written.
#include "domain/live_artifacts/preview_export.h"

#include <filesystem>

#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/visible_files.h"
#include "domain/live_artifacts/zip_archive.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace fs = std::filesystem;

struct PackageEntry {
  std::string_view name;
  bool required;
};
constexpr PackageEntry kEntries[] = {
    {"manifest.json", true},       {"template.html", true},    {"data.json", true},
    {"provenance.json", true},     {"preview.html", true},     {"outline.md", false},
    {"refresh-state.json", false}, {"refreshes.jsonl", false},
};

bool inside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// The names alone cannot see a symbolic link: an entry (or a folder on its way) that links out
// of the artifact folder would pack a file from elsewhere, so the resolved paths are compared.
bool resolves_inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return false;
  return inside(real_folder, real_path);
}

}  // namespace

Result<std::optional<LiveArtifactPreviewExport>> export_live_artifact_preview(
    const LiveArtifactExportPreviewInput& input) {
  using Out = std::optional<LiveArtifactPreviewExport>;
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return Out();
  NUVRA_TRY_LET(fs::path folder, live_artifact_folder_of_manifest(*record));
  NUVRA_TRY_LET(
      const fs::path destination,
      prepare_export_destination(input.output_path, folder / "exports" / (id + "-preview.zip"),
                                 "live artifact export dir"));
  const Timestamp stamp = now();
  NUVRA_TRY_LET(PendingPackage package,
                PendingPackage::open(destination, stamp, "live artifact preview package"));
  LiveArtifactZip& archive = package.archive();
  for (const PackageEntry& entry : kEntries) {
    const fs::path path = folder / std::string(entry.name);
    if (!path_inspectable(path)) {
      if (entry.required) {
        return fail("live artifact preview package is missing required file: {}", path.string());
      }
      continue;
    }
    if (!inside(folder, path) || !resolves_inside(folder, path)) {
      return fail("live artifact export entry escapes artifact directory: {}", path.string());
    }
    auto bytes = read_live_artifact_bytes(path);
    if (!bytes) {
      return fail("read live artifact export entry {} failed: {}", path.string(), bytes.error());
    }
    if (Status written = archive.entry(std::string(entry.name), std::move(*bytes)); !written) {
      return fail("write live artifact export entry {} failed: {}", entry.name,
                  written.error().text());
    }
  }
  const ArchiveEntryOptions options{true, stamp};
  // The archive keeps its own list of what was written.
  std::vector<std::string> walked;
  for (std::string_view sub : {"original", "renders"}) {
    NUVRA_TRY(
        add_live_artifact_export_dir(archive, options, folder, folder / std::string(sub), walked));
  }
  LiveArtifactPreviewExport out{id, destination.string(), archive.files, format_rfc3339(stamp)};
  NUVRA_TRY(package.commit());
  return Out(std::move(out));
}

}  // namespace nuvra::domain::live_artifacts
