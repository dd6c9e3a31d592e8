/*
 * Turns a command line that carries the quiesce flag into one JSON line and an exit code, after
 * stopping the installation in the given folder and, on request, deleting its bundled payload
 * archives. Cleanup has two stages: a plan that only reads, checking the manifest and listing
 * archive names, and a run that builds the plan again, insists on an identical result and then
 * deletes file by file. Both stages reach the disk through the same path resolver, which refuses
 * links and paths that leave the installation. The quiesce must come first, and any error along
 * the way replaces the whole report with a failure line.
 */
#include "desktop_lifecycle/quiesce_mode.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "desktop_lifecycle/installer_quiesce.h"
#include "platform/file_system.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kArchivePrefix = "runtime-payload-windows-x64-";
constexpr std::string_view kArchiveSuffix = ".zip";
constexpr std::string_view kNamespaceRefusal =
    "Manifest does not identify the installer-owned Windows payload namespace";

// The JSON parser stores an integer as signed when it fits and as unsigned otherwise, so both
// kinds are accepted. A number written as 1.0 is a double and is refused.
bool is_integer(const bj::value* v) { return v != nullptr && (v->is_int64() || v->is_uint64()); }

// Gives null both for a missing key and for a parent that is not an object, so lookups can be
// chained without checking the type at each level.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

bool non_empty_string(const bj::value* v) { return v && v->is_string() && !v->as_string().empty(); }

// The manifest's bytes, read with a bound one past the limit.
Result<std::string> read_manifest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return fail(ec.message());
  }
  // The extra byte tells a file of exactly the limit from a longer one without reading the rest:
  // receiving kManifestLimit + 1 bytes proves it is too large.
  std::string bytes(kManifestLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case here. Only
  // the bad bit means a real read error.
  if (in.bad()) return fail("cannot read {}", path.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kManifestLimit) {
    return fail("Bundled payload ownership manifest exceeds its size bound");
  }
  return bytes;
}

// Accepts a manifest only if it describes this installer's own Windows payload, since deletion
// depends on that answer. A missing payload version or archive name has its own message; every
// other mismatch shares one refusal.
Status check_manifest(const bj::value& manifest) {
  const bj::value* payload_version = member(manifest, "payloadVersion");
  if (!payload_version || !payload_version->is_string()) {
    return fail("Missing bundled payload version");
  }
  const bj::value* targets = member(manifest, "targets");
  const bj::value* windows = targets ? member(*targets, "windows-x64") : nullptr;
  const bj::value* archive_file = windows ? member(*windows, "archiveFile") : nullptr;
  if (!archive_file || !archive_file->is_string()) {
    return fail("Missing Windows bundled payload archive");
  }
  const bj::value* kind = member(manifest, "kind");
  const bj::value* version = member(manifest, "version");
  // Dereferencing windows is allowed here because archive_file could only be found through it, and
  // its absence has already returned.
  const bj::value* format = member(*windows, "archiveFormat");
  const bj::value* size = member(*windows, "archiveSize");
  const bool size_ok =
      is_integer(size) && (size->is_uint64() ? size->as_uint64() > 0 : size->as_int64() > 0);
  // The name has to pass the general pattern and also agree with the manifest's version:
  // payloadVersion "1.2.3" requires "runtime-payload-windows-x64-1.2.3.zip".
  const std::string archive(archive_file->as_string());
  const bool valid =
      kind && kind->is_string() && kind->as_string() == "nuvra-runtime-payload-index" &&
      is_integer(version) && version->to_number<std::int64_t>() == 1 &&
      non_empty_string(member(manifest, "appVersion")) &&
      non_empty_string(member(manifest, "builtAt")) && format && format->is_string() &&
      format->as_string() == "zip" && size_ok && is_payload_archive_name(archive) &&
      archive == std::string(kArchivePrefix) + std::string(payload_version->as_string()) +
                     std::string(kArchiveSuffix);
  if (!valid) return fail(std::string(kNamespaceRefusal));
  return ok();
}

std::string failure_line(std::string_view error) {
  return json::write(bj::object{{"error", error}, {"ok", false}, {"schemaVersion", 1}}) + "\n";
}

}  // namespace

bool is_payload_archive_name(std::string_view name) {
  // Prefix and suffix take 28 + 4 = 32 characters, so the lower bound also keeps the length
  // subtraction below from wrapping. A name of exactly 32 has an empty version and fails at the
  // first group.
  if (name.size() < 32 || name.size() > 160) return false;
  if (!name.starts_with(kArchivePrefix) || !name.ends_with(kArchiveSuffix)) return false;
  const std::string_view version = name.substr(
      kArchivePrefix.size(), name.size() - kArchivePrefix.size() - kArchiveSuffix.size());
  std::size_t groups = 0;
  std::size_t start = 0;
  // The comparison includes the end so that a trailing dot is caught: for "1.2." the last pass
  // starts at 4, the size, and finds an empty group. "1.2.3" yields three groups and passes, "1.2"
  // only two and fails.
  while (start <= version.size()) {
    std::size_t end = version.find('.', start);
    if (end == std::string_view::npos) end = version.size();
    const std::string_view group = version.substr(start, end - start);
    if (group.empty() ||
        !std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++groups;
    start = end + 1;
  }
  return groups >= 3;
}

// An empty result means the path does not exist; anything present but unacceptable is an error, so
// callers can treat absence as nothing to do. The returned path is canonical, which lets a
// resolved folder serve as the base of the next call.
Result<std::optional<fs::path>> resolve_payload_path(const fs::path& base,
                                                     std::string_view relative,
                                                     bool expect_folder) {
  std::optional<fs::path> joined = find_ignoring_ascii_case(base, relative);
  if (!joined) return std::optional<fs::path>();
  // Looks at the entry itself, before canonicalisation follows links and hides that there was one.
  auto entry = platform::read_entry_no_follow(*joined);
  if (!entry) return fail("Cannot inspect bundled payload path: {}", entry.error());
  if (entry->is_reparse_point || entry->is_directory != expect_folder) {
    return fail("Bundled payload path cannot be a symlink, junction, or unexpected file type");
  }
  auto canonical = platform::canonical_path(*joined);
  if (!canonical) return fail(canonical.error());
  if (!path_is_under(base, *canonical)) return fail("Bundled payload path escapes installer root");
  // Being under the base is not enough: a path that resolves to a different place inside the
  // installation would make a later removal hit the wrong file.
  if (!relative_path_matches(base, *canonical, relative)) {
    return fail("Bundled payload path aliases another installer path");
  }
  return std::optional<fs::path>(*canonical);
}

namespace {

// The payload folder of an inspected target: both levels must be real folders.
Result<std::optional<fs::path>> payload_dir_of(const fs::path& root) {
  std::optional<fs::path> resources;
  // Resolved on its own because the no-follow look covers only the last component. Asking just for
  // the deeper path would not inspect "resources" itself for being a link.
  NUVRA_TRY_ASSIGN(resources, resolve_payload_path(root, "resources", true));
  if (!resources) return std::optional<fs::path>();
  return resolve_payload_path(root, "resources/runtime-payload", true);
}

}  // namespace

// Empty when there is no desktop installation or no payload folder. Once that folder exists, a
// missing or invalid manifest is an error, because ownership of the archives cannot be shown.
// Nothing is deleted here.
Result<std::optional<PayloadCleanupPlan>> plan_payload_archive_cleanup(const fs::path& folder) {
  std::optional<InstallerTarget> target;
  NUVRA_TRY_ASSIGN(target, inspect_installer_target(folder));
  if (!target || !target->desktop) return std::optional<PayloadCleanupPlan>();
  std::optional<fs::path> payload;
  NUVRA_TRY_ASSIGN(payload, payload_dir_of(target->root));
  if (!payload) return std::optional<PayloadCleanupPlan>();
  std::optional<fs::path> manifest_path;
  NUVRA_TRY_ASSIGN(manifest_path, resolve_payload_path(*payload, "manifest.json", false));
  if (!manifest_path) return fail("Bundled payload ownership manifest is missing");
  std::string bytes;
  NUVRA_TRY_ASSIGN(bytes, read_manifest(*manifest_path));
  bj::error_code ec;
  bj::value manifest = bj::parse(bytes, ec);
  if (ec) return fail("Invalid bundled payload ownership manifest");
  NUVRA_TRY(check_manifest(manifest));

  PayloadCleanupPlan plan{target->root, *payload, {}};
  std::error_code list_ec;
  fs::directory_iterator it(*payload, list_ec);
  if (list_ec) return fail(list_ec.message());
  for (; it != fs::directory_iterator(); it.increment(list_ec)) {
    if (list_ec) return fail(list_ec.message());
    const std::string name = it->path().filename().string();
    // Other files are passed over without an error. The manifest's own archive gets no exception
    // and is listed if it is present.
    if (!is_valid_utf8(name) || !is_payload_archive_name(name)) continue;
    std::optional<fs::path> archive;
    NUVRA_TRY_ASSIGN(archive, resolve_payload_path(*payload, name, false));
    if (!archive) return fail("Bundled payload archive disappeared during validation");
    plan.candidates.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. Without
  // this check a partial listing would pass for a complete one.
  if (list_ec) return fail(list_ec.message());
  // Directory order is unspecified, and the run compares two lists element by element, so both
  // need the same order.
  std::sort(plan.candidates.begin(), plan.candidates.end());
  return std::optional<PayloadCleanupPlan>(std::move(plan));
}

Result<std::vector<std::string>> run_payload_archive_cleanup(const PayloadCleanupPlan& plan) {
  std::optional<PayloadCleanupPlan> again;
  // Time may have passed since the plan was made, so it is rebuilt from the root and must match in
  // folder and names before the first removal.
  NUVRA_TRY_ASSIGN(again, plan_payload_archive_cleanup(plan.root));
  if (!again) return fail("Installer target changed before bundled payload cleanup");
  if (again->payload_dir != plan.payload_dir || again->candidates != plan.candidates) {
    return fail("Bundled payload cleanup plan changed before removal");
  }
  std::vector<std::string> removed;
  // Target, folder and archive are resolved again for each name, since any of them may change
  // between two removals. An error midway leaves earlier archives deleted, and the caller receives
  // the error instead of their names.
  for (const std::string& name : plan.candidates) {
    std::optional<InstallerTarget> target;
    NUVRA_TRY_ASSIGN(target, inspect_installer_target(plan.root));
    if (!target) return fail("Installer target disappeared during cleanup");
    std::optional<fs::path> payload;
    if (target->desktop) NUVRA_TRY_ASSIGN(payload, payload_dir_of(target->root));
    if (!target->desktop || !payload || *payload != plan.payload_dir) {
      return fail("Installer payload directory changed during cleanup");
    }
    std::optional<fs::path> archive;
    NUVRA_TRY_ASSIGN(archive, resolve_payload_path(plan.payload_dir, name, false));
    if (!archive) return fail("Bundled payload archive disappeared before cleanup");
    std::error_code ec;
    // Removing a file that is already gone returns false without setting an error code, so both
    // results are tested and the message supplies its own text for that case.
    if (!fs::remove(*archive, ec) || ec) {
      return fail("Cannot remove old bundled payload archive: {}",
                  ec ? ec.message() : std::string("it is gone"));
    }
    removed.push_back(name);
  }
  return removed;
}

// An empty result means the flag is absent and this mode does not apply; with the flag there is
// always an outcome, successful or not.
std::optional<QuiesceModeOutcome> run_installer_quiesce_mode(std::span<const std::string> args) {
  if (std::find(args.begin(), args.end(), kQuiesceModeFlag) == args.end()) return std::nullopt;
  const bool cleanup = std::find(args.begin(), args.end(), kCleanupArchivesOption) != args.end();
  std::optional<std::string> folder;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kInstallDirOption) {
      // The argument after the first install-dir option is taken as it stands, even if it looks
      // like another option. If the option comes last, the folder stays unset and the run fails.
      if (i + 1 < args.size()) folder = args[i + 1];
      break;
    }
  }
  // Wrapped in a lambda so that every early return from the steps inside ends up in one place,
  // where it becomes the failure line.
  auto run = [&]() -> Result<std::string> {
    if (!folder) return fail("Missing installer target directory");
    QuiesceReport report;
    NUVRA_TRY_ASSIGN(report, quiesce_installation(*folder, kDesktopGrace, kHelperExitWait));
    bj::object out;
    out["existingTarget"] = report.existing_target;
    out["ok"] = true;
    if (cleanup) {
      std::vector<std::string> removed;
      std::optional<PayloadCleanupPlan> plan;
      NUVRA_TRY_ASSIGN(plan, plan_payload_archive_cleanup(*folder));
      // Without a plan the removed list stays empty, so the report still carries a count of 0 and
      // an empty array. Both keys are left out only when cleanup was not requested.
      if (plan) NUVRA_TRY_ASSIGN(removed, run_payload_archive_cleanup(*plan));
      out["removedBundledArchiveCount"] = removed.size();
      bj::array names;
      for (const std::string& name : removed) names.emplace_back(name);
      out["removedBundledArchiveNames"] = std::move(names);
    }
    out["schemaVersion"] = 1;
    bj::array stopped;
    for (std::uint32_t pid : report.stopped_pids) stopped.emplace_back(pid);
    out["stoppedPids"] = std::move(stopped);
    // The one writer sorts the keys, as the line needs.
    return json::write(out) + "\n";
  };
  Result<std::string> line = run();
  if (!line) return QuiesceModeOutcome{kQuiesceFailureExit, failure_line(line.error().text())};
  return QuiesceModeOutcome{0, *line};
}

}  // namespace nuvra::desktop_lifecycle
