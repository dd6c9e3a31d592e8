// Package export and import over libzip. The import reads every entry within its limit before
// anything is parsed, and touches the library only under its lock once the package is proven.
#include "domain/design_boards/previs_preset_packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "domain/design_boards/previs_asset_store.h"
#include "domain/shared_helpers/previs_package_assets.h"
#include "storage/read_only_guard.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace fs = std::filesystem;

namespace {

// Export and import of preset packages, built so that a failure leaves no half-written package and
// no preset without its assets. Export copies the preset and its asset bytes into memory under the
// library lock, releases the lock, writes and syncs a temporary zip, and renames it into place.
// Import runs the other way: it loads the entries into memory, validates the manifest, pairs each
// dependency with its entry and verifies the bytes, and then takes the lock to look for the
// preset's ID and store what is new. Both directions share the path rules and the 256 MiB limit.
constexpr std::size_t kManifestLimit = 1024 * 1024;
constexpr std::size_t kAssetLimit = 20 * 1024 * 1024;

// Discarding closes the archive without writing pending changes, so an early return during export
// drops the unfinished zip. For an archive opened for reading there is nothing to lose.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Gives the size limit of an allowed entry, or nullopt for a name that must be refused. Matching
// is exact and case-sensitive: "assets/a.glb" gets 20 MiB, while "assets/a/b.glb", "assets/a.gltf"
// and "MANIFEST.json" get nothing.
std::optional<std::size_t> entry_limit(std::string_view name) {
  if (name == "manifest.json") return kManifestLimit;
  if (!name.starts_with("assets/")) return std::nullopt;
  const std::string_view rest = name.substr(7);
  // A name of the extension alone (".png") names no asset.
  if (rest.size() <= 4 || rest.find('/') != std::string_view::npos) return std::nullopt;
  if (!rest.ends_with(".glb") && !rest.ends_with(".png")) return std::nullopt;
  return kAssetLimit;
}

Status write_package_file(const fs::path& temporary, const std::string& manifest,
                          const std::vector<std::pair<std::string, std::string>>& assets) {
  int error = 0;
  // ZIP_EXCL makes the open fail if the temporary name already exists, so an existing file is not
  // reused.
  zip_t* raw = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (raw == nullptr) {
    // No archive exists to ask for a message, so the code is turned into text through a local
    // error object. The text is copied before zip_error_fini releases it.
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(text);
  }
  ZipArchive archive(raw);
  const auto add = [&](const std::string& name, const std::string& bytes) -> Status {
    // The last argument 0 leaves ownership of the bytes with the caller. libzip reads them during
    // zip_close, so the manifest and the assets must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (source == nullptr) return fail(zip_strerror(archive.get()));
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // A successful add hands the source over to the archive. After a failed one it still belongs
    // to this code and has to be freed here.
    if (index < 0) {
      zip_source_free(source);
      return fail(zip_strerror(archive.get()));
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 0) != 0) {
      return fail(zip_strerror(archive.get()));
    }
    return ok();
  };
  NUVRA_TRY(add("manifest.json", manifest));
  for (const auto& [name, bytes] : assets) NUVRA_TRY(add(name, bytes));
  // The compressing and writing happen in this call. On success it frees the archive, so the
  // pointer is then released to keep ZipCloser from freeing it again. On failure the archive is
  // still valid, both for the message and for the discard.
  if (zip_close(archive.get()) != 0) return fail(zip_strerror(archive.get()));
  (void)archive.release();
  // libzip has closed its own descriptor, so the file is opened again to sync it. Syncing before
  // the rename keeps the final name from appearing ahead of its contents on disk.
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  const int synced = ::fsync(fd);
  // close may change errno, so the value left by fsync is kept first.
  const int saved = errno;
  ::close(fd);
  if (synced != 0) return fail(std::strerror(saved));
  return ok();
}

// The renameat2 call refuses a destination that appeared meanwhile.
Status publish_without_replacing(const fs::path& temporary, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(std::string("failed to persist temporary file: ") + std::strerror(errno));
  }
  return ok();
}

Result<std::map<std::string, std::string>> read_package_entries(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot read previs package");
  int error = 0;
  // On success the archive takes over the descriptor and closes it. The explicit close is needed
  // just when this call fails.
  zip_t* raw = zip_fdopen(fd, ZIP_RDONLY, &error);
  if (raw == nullptr) {
    ::close(fd);
    return fail("Invalid previs package archive");
  }
  ZipArchive archive(raw);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // The limit of 33 is one manifest plus the 32 dependencies that the import allows. An archive
  // with no entries is refused too.
  if (count < 1 || count > static_cast<zip_int64_t>(kPrevisPackageEntryLimit)) {
    return fail("Invalid previs package entry count");
  }
  std::map<std::string, std::string> entries;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip marks in st.valid which fields it filled in, so name and size are used after their
    // flags are checked. ZIP_FL_ENC_RAW returns the name as stored, without character conversion.
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) ||
        ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)) {
      return fail("Invalid previs package entry");
    }
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive.get(), index, 0));
    if (!file) return fail("Invalid previs package entry");
    const std::string name = st.name;
    // The declared size gives an early refusal, while the read loop below enforces the limit on
    // the real bytes. The contains test refuses a second entry of the same name, which emplace
    // would otherwise drop silently.
    const auto limit = entry_limit(name);
    if (!limit || name.ends_with('/') || name.ends_with('\\') || st.size > *limit ||
        entries.contains(name)) {
      return fail("Invalid previs package entry");
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
      // Never more than one byte past the limit, whatever size the entry declares.
      const std::size_t want = std::min(sizeof buffer, *limit + 1 - bytes.size());
      // The request is at least one byte, because a size above the limit has already returned. For
      // a manifest, 16 full reads of 65536 bytes reach 1048576 exactly. The next read asks for one
      // byte: getting none ends the loop and accepts the entry, getting one refuses it.
      const zip_int64_t n = zip_fread(file.get(), buffer, want);
      if (n < 0) return fail("Cannot read previs package entry");
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > *limit) return fail("Previs package entry exceeds limit");
    }
    if (total > std::numeric_limits<std::uint64_t>::max() - bytes.size()) {
      return fail("Previs package size overflow");
    }
    total += bytes.size();
    // The entry limits alone would let 32 assets of 20 MiB reach 640 MiB. This sum of unpacked
    // bytes holds the whole package to 256 MiB.
    if (total > kPrevisPackageLimit) return fail("Previs package expands beyond 256 MiB");
    entries.emplace(name, std::move(bytes));
  }
  return entries;
}

}  // namespace

// Keeps just the last part of the asset's path, so "Design/Previs/Assets/x.glb" becomes
// "assets/x.glb". The reference is verified first, so its error is the one returned if it fails.
Result<std::string> package_asset_entry_name(const PrevisAssetRef& ref) {
  NUVRA_TRY(verify_scene_asset_digest(ref));
  const std::string last = fs::path(ref.relative_path).filename().string();
  if (last.empty() || !is_valid_utf8(last)) return fail("Invalid previs package asset");
  return "assets/" + last;
}

Result<fs::path> resolve_previs_package_path(std::string_view text, PackageDirection direction) {
  const fs::path path{std::string(text)};
  // The extension must match exactly. A file named just ".nuvraprevis" is refused as well, because
  // std::filesystem gives a name that starts with its sole dot no extension.
  if (!path.is_absolute() || path.extension() != ".nuvraprevis") {
    return fail("Invalid previs package path");
  }
  std::error_code ec;
  if (direction == PackageDirection::kExport) {
    struct stat st {};
    // lstat does not follow links, so even a link whose target is missing counts as an existing
    // package.
    if (::lstat(path.c_str(), &st) == 0) return fail("Previs package already exists");
    // The package does not exist yet, so only its folder can be made canonical. The file name is
    // joined on again afterwards.
    const fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec || !fs::is_directory(parent, ec)) return fail("Previs package directory unavailable");
    if (!path.has_filename()) return fail("Invalid previs package path");
    return parent / path.filename();
  }
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("Previs package unavailable");
  struct stat st {};
  // The link check is on the name given; the canonical name is never a link.
  if (::lstat(path.c_str(), &st) != 0) return fail("Previs package unavailable");
  // A file of exactly 256 MiB still passes. This bounds the packed size, and read_package_entries
  // bounds the unpacked one.
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kPrevisPackageLimit) {
    return fail("Invalid previs package file");
  }
  return canonical;
}

Result<std::string> export_previs_preset_package(std::string_view preset_id,
                                                 std::string_view destination_path) {
  NUVRA_TRY(storage::guard_read_only_write("previs_preset.export_package"));
  NUVRA_TRY_LET(fs::path destination,
                resolve_previs_package_path(destination_path, PackageDirection::kExport));
  const fs::path folder = previs_preset_library_dir();
  PrevisPreset record;
  std::vector<std::pair<std::string, std::string>> assets;
  {
    // The lock spans the reading of the record and of its assets, so both come from one state of
    // the library. It ends with this block, before the slower zip work, which needs just the
    // copies in memory.
    NUVRA_TRY_LET(storage::FileLock lock, lock_previs_preset_library(folder));
    NUVRA_TRY_ASSIGN(record, read_previs_preset(folder, preset_id));
    if (record.schema_version != 2 || record.archived) {
      return fail("Only active rich previs presets can be exported");
    }
    NUVRA_TRY_LET(auto entries, shared_helpers::collect_previs_package_asset_entries(
                                    previs_asset_reader(), folder, record.dependencies));
    assets.reserve(entries.size());
    for (auto& entry : entries) assets.emplace_back(std::move(entry.name), std::move(entry.bytes));
  }
  const std::string manifest = to_json_text(record, json::Style::kPretty) + "\n";
  if (manifest.size() > kPresetByteLimit) return fail("Invalid previs preset file");
  // The temporary file sits in the destination's own folder because a rename cannot cross file
  // systems. The fresh UUID keeps exports running at the same time apart.
  const fs::path temporary = destination.parent_path() / (".tmp" + new_uuid_v4());
  // The steps run inside a lambda so that a failure in any of them comes back here, where the
  // temporary file is removed.
  auto done = [&]() -> Status {
    NUVRA_TRY(write_package_file(temporary, manifest, assets));
    std::error_code ec;
    const auto size = fs::file_size(temporary, ec);
    if (ec) return fail(ec.message());
    // The import refuses larger files, so a package over the limit is not published.
    if (size > kPrevisPackageLimit) return fail("Previs package exceeds 256 MiB");
    return publish_without_replacing(temporary, destination);
  }();
  if (!done) {
    std::error_code ignored;
    // A failed removal is ignored so that the caller gets the error that stopped the export.
    fs::remove(temporary, ignored);
    return fail(done.error().text());
  }
  return destination.string();
}

Result<PrevisPreset> import_previs_preset_package(std::string_view source_path) {
  NUVRA_TRY(storage::guard_read_only_write("previs_preset.import_package"));
  NUVRA_TRY_LET(fs::path source,
                resolve_previs_package_path(source_path, PackageDirection::kImport));
  NUVRA_TRY_LET(auto entries, read_package_entries(source));
  auto manifest_entry = entries.find("manifest.json");
  if (manifest_entry == entries.end()) return fail("Previs package manifest missing");
  auto parsed = from_json_text<PrevisPreset>(manifest_entry->second);
  if (!parsed) return fail("Invalid previs package manifest");
  PrevisPreset manifest = std::move(*parsed);
  NUVRA_TRY(validate_previs_preset(manifest, std::nullopt));
  // The check needs the manifest's original text beside the parsed record, so the entry is erased
  // after this line.
  NUVRA_TRY(check_scene_reference_texts(manifest, manifest_entry->second));
  entries.erase(manifest_entry);
  if (manifest.schema_version != 2 || manifest.archived || manifest.dependencies.size() > 32) {
    return fail("Invalid previs package manifest");
  }
  // Just assets are left in the map now. One dependency against two asset entries is refused here,
  // before any asset bytes are verified.
  if (manifest.dependencies.size() != entries.size()) {
    return fail("Previs package assets do not match manifest");
  }
  // Holds one pointer per dependency in the same order, which the storing loop relies on. The
  // pointers stay valid because the map is not changed after this point.
  std::vector<const std::string*> asset_bytes;
  for (const auto& ref : manifest.dependencies) {
    NUVRA_TRY_LET(std::string name, package_asset_entry_name(ref));
    auto it = entries.find(name);
    if (it == entries.end()) return fail("Previs package asset missing");
    NUVRA_TRY(verify_previs_asset_bytes(ref, it->second));
    asset_bytes.push_back(&it->second);
  }
  const fs::path folder = previs_preset_library_dir();
  NUVRA_TRY_LET(storage::FileLock lock, lock_previs_preset_library(folder));
  // Equal scene and dependencies under the same ID mean the preset is already here, and the
  // library's record is returned as it stands. Name, revision and archived state are not compared,
  // so a renamed or archived preset comes back that way. If the ID cannot be read, the import goes
  // on.
  if (auto existing = read_previs_preset(folder, manifest.id);
      existing && existing->scene == manifest.scene &&
      existing->dependencies == manifest.dependencies) {
    return std::move(*existing);
  }
  // Assets are stored before the record, so an error here returns before a preset that refers to
  // them is written.
  for (std::size_t i = 0; i < manifest.dependencies.size(); ++i) {
    NUVRA_TRY(store_verified_previs_asset(folder, manifest.dependencies[i], *asset_bytes[i]));
  }
  // The new record keeps the package's name, scene and dependencies but starts its own history, at
  // revision 1 with the current time for both dates.
  PrevisPreset record;
  record.schema_version = 2;
  record.name = manifest.name;
  record.scene = manifest.scene;
  record.dependencies = manifest.dependencies;
  record.revision = 1;
  record.archived = false;
  record.created_at = format_rfc3339(now());
  record.updated_at = record.created_at;
  NUVRA_TRY_LET(fs::path taken, previs_preset_file_path(folder, manifest.id));
  struct stat st {};
  // Whatever stands at that path makes the ID taken, including a file that does not read as a
  // preset. The import then gets a new UUID and does not overwrite it. The lock is still held, so
  // the answer stays true for others that take the same lock.
  record.id = ::lstat(taken.c_str(), &st) == 0 ? new_uuid_v4() : manifest.id;
  NUVRA_TRY(write_previs_preset(folder, record));
  return record;
}

}  // namespace nuvra::domain::design_boards
