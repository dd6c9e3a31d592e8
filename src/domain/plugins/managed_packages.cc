// Managed plugin package store records, names, listing and removal.
#include "domain/plugins/managed_packages.h"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "storage_plane/roots.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kEcosystems = {"codex", "claude", "agent"};

bool is_ecosystem(std::string_view name) {
  for (const std::string_view e : kEcosystems) {
    if (e == name) return true;
  }
  return false;
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// "<ecosystem>/<installId>" of a package reference; none when the text is not one.
std::optional<std::pair<std::string, std::string>> reference_parts(std::string_view source) {
  if (!source.starts_with(kManagedPackageScheme)) return std::nullopt;
  const std::string_view rest = source.substr(kManagedPackageScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view ecosystem = rest.substr(0, slash);
  const std::string_view id = rest.substr(slash + 1);
  if (!is_ecosystem(ecosystem) || !validate_managed_package_id(id)) return std::nullopt;
  return std::pair{std::string(ecosystem), std::string(id)};
}

}  // namespace

fs::path managed_package_root() { return storage_plane::components_dir() / "plugin-packages"; }

std::string managed_package_url(std::string_view ecosystem, std::string_view install_id) {
  return std::string(kManagedPackageScheme) + std::string(ecosystem) + "/" +
         std::string(install_id);
}

Result<std::string> validate_managed_package_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return fail("plugin_package_unavailable");
  for (const char c : id) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return fail("plugin_package_unavailable");
    }
  }
  return std::string(id);
}

std::optional<SourceRecord> read_managed_package_source(const fs::path& folder) {
  auto text = read_whole(folder / "source.json");
  if (!text) return std::nullopt;
  auto record = from_json_text<SourceRecord>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Status write_managed_package_source(const fs::path& folder, const SourceRecord& record) {
  const std::string text = to_json_text(record, json::Style::kPretty);
  const fs::path temporary = folder / "source.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return fail("plugin_package_unavailable");
  }
  std::error_code ec;
  fs::rename(temporary, folder / "source.json", ec);
  if (ec) return fail("plugin_package_unavailable");
  return ok();
}

std::optional<InstalledManagedPackage> find_installed_managed_package(std::string_view id) {
  if (!validate_managed_package_id(id)) return std::nullopt;
  for (const std::string_view ecosystem : kEcosystems) {
    const fs::path folder = managed_package_root() / ecosystem / id;
    if (auto record = read_managed_package_source(folder)) {
      return InstalledManagedPackage{std::move(*record), folder};
    }
  }
  return std::nullopt;
}

std::vector<FetchedPackage> list_managed_packages() {
  std::vector<FetchedPackage> out;
  for (const std::string_view ecosystem : kEcosystems) {
    std::error_code ec;
    fs::directory_iterator it(managed_package_root() / ecosystem, ec);
    if (ec) continue;
    for (const fs::directory_entry& entry : it) {
      if (auto record = read_managed_package_source(entry.path())) {
        out.push_back(std::move(record->package));
      }
    }
  }
  return out;
}

Status discard_staged_managed_package(std::string_view install_id) {
  NUVRA_TRY_LET(std::string id, validate_managed_package_id(install_id));
  const fs::path staged = managed_package_root() / "staging" / id;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(staged, ec))) return ok();
  fs::remove_all(staged, ec);
  if (ec) return fail("plugin_package_unavailable");
  return ok();
}

void remove_managed_package_for_source(std::string_view source) {
  auto parts = reference_parts(source);
  if (!parts) return;
  std::error_code ignored;
  fs::remove_all(managed_package_root() / parts->first / parts->second, ignored);
}

Result<std::optional<fs::path>> resolve_managed_package_url(std::string_view source) {
  if (!source.starts_with(kManagedPackageScheme)) return std::optional<fs::path>();
  auto parts = reference_parts(source);
  if (!parts) return fail("plugin_package_unavailable");
  const fs::path folder = managed_package_root() / parts->first / parts->second;
  auto record = read_managed_package_source(folder);
  if (!record) return fail("plugin_package_unavailable");
  // The digest names a folder: only the 64 hex digits it is may be joined to the path.
  bool digest_ok = record->digest.size() == 64;
  for (const char c : record->digest) digest_ok &= (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  if (!digest_ok) return fail("plugin_package_unavailable");
  const fs::path content = folder / record->digest;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(content, ec))) {
    return fail("plugin_package_unavailable");
  }
  return std::optional<fs::path>(content);
}

}  // namespace nuvra::domain::plugins
