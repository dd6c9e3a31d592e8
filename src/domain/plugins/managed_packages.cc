// Managed plugin package store records, names, listing and removal.
#include "domain/plugins/managed_packages.h"

#include <array>
#include <map>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/plugins/installed_projections.h"
#include "domain/plugins/package_archive.h"
#include "domain/plugins/package_validation.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

// These names are both store folders under the package root and the first part of a package
// reference. Their order is also the lookup and listing order further down.
constexpr std::array<std::string_view, 3> kEcosystems = {"codex", "claude", "agent"};

bool is_ecosystem(std::string_view name) {
  for (const std::string_view e : kEcosystems) {
    if (e == name) return true;
  }
  return false;
}

// An empty file gives an empty string, while a file that cannot be opened and a read that breaks
// off both give nullopt.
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
  // Only the first slash splits, so "codex/a/b" yields the id "a/b", which the id check then
  // refuses because it contains a slash.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view ecosystem = rest.substr(0, slash);
  const std::string_view id = rest.substr(slash + 1);
  if (!is_ecosystem(ecosystem) || !validate_managed_package_id(id)) return std::nullopt;
  return std::pair{std::string(ecosystem), std::string(id)};
}

// A digest names a version folder: only 64 lower-case hex digits may be joined to a path.
bool is_tree_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void remove_all_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The status is taken without following links, so a symbolic link to a folder does not count. A
// missing path or a failed query also gives false.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Reads what fetch_managed_package wrote next to the staged content. The id is joined to the path
// as it stands, so callers validate it first.
std::optional<FetchedPackage> read_staged_record(std::string_view id) {
  auto text = read_whole(managed_package_root() / "staging" / id / "source.json");
  if (!text) return std::nullopt;
  auto record = from_json_text<FetchedPackage>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Writes eight bytes whatever the value, so a length field has a fixed width: 258 becomes six zero
// bytes, then 0x01 and 0x02.
void append_u64_big_endian(std::string& out, std::uint64_t value) {
  // The counter must be signed: the loop ends when the shift goes from 0 to -8, which an unsigned
  // type could not represent.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// Also the prefix of the source key for repository links, so changing it would change the install
// id of those packages.
constexpr std::string_view kWebHost = "github.com";
constexpr std::string_view kArchiveHost = "codeload.github.com";

std::unexpected<Error> link_invalid() { return fail("plugin_package_link_invalid"); }

bool github_repository_name_ok(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// What a link names and where its archive comes from.
struct LinkPlan {
  // Decides which fields count: when true, owner and repository are set and zip_url stays empty;
  // when false, it is the other way round.
  bool github = false;
  std::string owner, repository;
  std::optional<std::string> reference, subfolder;
  std::string zip_url;  // a zip link as the parser normalised it
  // The key is hashed into the install id, and the name becomes the id's readable part.
  std::string source_key, name;
};

// Accepts two forms of https link: a repository on kWebHost, optionally with "tree", a reference
// and a subfolder, or a path ending in ".zip" on another host. The rest fail with the same link
// error.
Result<LinkPlan> read_link(std::string_view link) {
  auto parsed = boost::urls::parse_absolute_uri(link);
  if (!parsed) return link_invalid();
  boost::urls::url url(*parsed);
  // Must come before the comparisons below: it lower-cases scheme and host and resolves dot
  // segments, so different spellings of one link lead to the same plan.
  url.normalize();
  if (url.scheme() != "https" || url.has_userinfo()) return link_invalid();
  LinkPlan plan;
  const std::string host = url.host();
  if (host == kWebHost) {
    plan.github = true;
    std::vector<std::string> segments;
    // These segments are percent-decoded, so the name checks below see the real characters; an
    // encoded slash in the owner or repository is refused.
    for (auto segment : url.segments()) segments.emplace_back(segment);
    const std::size_t n = segments.size();
    // Three segments are either a trailing slash after the repository or a "tree" without a
    // reference; neither form is accepted.
    if (n < 2 || n == 3) return link_invalid();
    plan.owner = segments[0];
    plan.repository = segments[1];
    // Links with and without the suffix get the same source key. A repository called just ".git"
    // ends up empty and fails the name check that follows.
    if (plan.repository.ends_with(".git")) plan.repository.resize(plan.repository.size() - 4);
    if (!github_repository_name_ok(plan.owner) || !github_repository_name_ok(plan.repository)) {
      return link_invalid();
    }
    if (n >= 4) {
      if (segments[2] != "tree" || segments[3].empty()) return link_invalid();
      // Exactly one segment is the reference and the rest is the subfolder:
      // "tree/main/plugins/foo" gives reference "main" and subfolder "plugins/foo".
      plan.reference = segments[3];
      std::string sub;
      for (std::size_t i = 4; i < n; ++i) {
        if (segments[i] == "." || segments[i] == ".." || segments[i].empty()) {
          return link_invalid();
        }
        sub += (sub.empty() ? "" : "/") + segments[i];
      }
      if (!sub.empty()) plan.subfolder = sub;
    }
    // The reference is left out on purpose of identity: fetching another branch or commit of the
    // same subfolder keeps the install id and so replaces the package instead of adding a second
    // one.
    plan.source_key = std::string(kWebHost) + "/" + plan.owner + "/" + plan.repository + "#" +
                      plan.subfolder.value_or("");
    // For a subfolder without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole
    // text is kept.
    plan.name = plan.subfolder ? plan.subfolder->substr(plan.subfolder->rfind('/') + 1)
                               : plan.repository;
    return plan;
  }
  const std::string path = url.path();
  if (!path.ends_with(".zip")) return link_invalid();
  plan.zip_url = std::string(url.buffer());
  // The query is not part of the key, so "a.zip?x=1" and "a.zip?x=2" on one host share an install
  // id, while zip_url keeps the query for the download.
  plan.source_key = host + path;
  std::string last = path.substr(path.rfind('/') + 1);
  while (last.ends_with(".zip")) last.resize(last.size() - 4);
  // Can be empty when the last path segment is only ".zip"; the install id then consists of the
  // hash alone.
  plan.name = last;
  return plan;
}

// The package's dialect decides its ecosystem; the system's own format is installed from a file.
Result<std::pair<std::string, boost::json::value>> detect_managed_package_kind(
    const fs::path& directory) {
  // Shared by the probes below and not read: a probe that fails simply counts as "no such file".
  std::error_code ec;
  const auto regular = [&](const char* name) {
    return fs::is_regular_file(fs::symlink_status(directory / name, ec));
  };
  // Plugin manifests are tested first, so a folder that holds both a plugin manifest and a
  // marketplace file is handled as a plugin.
  if (regular(".codex-plugin/plugin.json") || regular(".claude-plugin/plugin.json") ||
      regular("plugin.json")) {
    auto report = validate_plugin_package(directory.string(), "local_directory");
    if (!report || report->status == "invalid" || !report->compatibility_projection ||
        !report->compatibility_projection->is_object()) {
      return fail("plugin_package_not_recognized");
    }
    // The object check above must stay: projection_text later calls get_object on this value
    // without testing it.
    const boost::json::value& projection = *report->compatibility_projection;
    const boost::json::value* dialect = projection.get_object().if_contains("sourceDialect");
    const std::string_view d =
        dialect != nullptr && dialect->is_string() ? std::string_view(dialect->get_string()) : "";
    if (d == "codex_plugin") return std::pair{std::string("codex"), projection};
    if (d == "claude_code_plugin") return std::pair{std::string("claude"), projection};
    if (d == "agent_plugins") return std::pair{std::string("agent"), projection};
    return fail("plugin_package_use_file_install");
  }
  if (regular("manifest.json")) return fail("plugin_package_use_file_install");
  // A marketplace gets an error code of its own, so that callers can tell it from a folder that
  // holds nothing known.
  if (regular(".claude-plugin/marketplace.json") || regular(".agents/plugins/marketplace.json")) {
    return fail("plugin_package_is_marketplace");
  }
  return fail("plugin_package_not_recognized");
}

// The projection must be a JSON object, because get_object does not check. A missing key, a
// non-string value or a missing "package" object gives nullopt.
std::optional<std::string> projection_text(const boost::json::value& projection,
                                           std::string_view key) {
  const boost::json::value* package = projection.get_object().if_contains("package");
  if (package == nullptr || !package->is_object()) return std::nullopt;
  const boost::json::value* v = package->get_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Entries older than a day are what earlier fetches left; errors never stop the fetch.
void sweep_staging(const fs::path& staging) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from the loop's own code, so an entry that cannot be read or removed does not end
    // the sweep.
    std::error_code entry_ec;
    const auto written = fs::last_write_time(it->path(), entry_ec);
    // Entries with an unreadable time or one in the future are kept.
    if (entry_ec || written > now) continue;
    if (now - written > std::chrono::seconds(86400)) fs::remove_all(it->path(), entry_ec);
  }
}

}  // namespace

// The default pair of network functions for fetch_managed_package, which takes them as a parameter
// and so also runs with other sources.
PackageSource system_package_source() {
  return PackageSource{
      [](std::string_view owner, std::string_view repository, std::string_view reference) {
        return resolve_github_commit(system_package_network(), owner, repository, reference);
      },
      [](std::string_view url, const fs::path& destination) {
        return download_package_archive(system_package_network(), url, destination);
      }};
}

// Builds "<slug>-<hash>": "My Plugin!" turns into "my-plugin-", is trimmed to "my-plugin" and gets
// the hash appended. At most 48 + 1 + 16 = 65 characters, within the limit of 96 in
// validate_managed_package_id.
std::string managed_package_install_id(std::string_view source_key, std::string_view name) {
  // Depends on the source key and not on the name, so equally named packages from different
  // sources do not collide.
  const std::string hash = sha256_hex_of_bytes(source_key).substr(0, 16);
  std::string slug;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      slug.push_back(std::isalnum(c) != 0 ? static_cast<char>(std::tolower(c)) : '-');
      ++i;
      continue;
    }
    // One "-" per character, however many bytes it takes.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    slug.push_back('-');
    // A cut-off sequence at the end can push the index past the size; the loop condition then ends
    // the loop without reading further.
    i += length;
  }
  const auto trim_dashes = [](std::string& s, bool front) {
    while (!s.empty() && s.back() == '-') s.pop_back();
    if (front) s.erase(0, std::min(s.find_first_not_of('-'), s.size()));
  };
  trim_dashes(slug, true);
  if (slug.size() > 48) slug.resize(48);
  // The cut at 48 can fall right after a dash; trimming again avoids a double dash before the
  // hash.
  trim_dashes(slug, false);
  // A name without ASCII letters or digits leaves no slug, and the hash stands alone.
  return slug.empty() ? hash : slug + "-" + hash;
}

// Downloads and unpacks into a work folder, then moves the result to "staging/<install id>". There
// it waits for promote_staged_managed_package or discard_staged_managed_package.
Result<FetchedPackage> fetch_managed_package(std::string_view link, const PackageSource& source) {
  NUVRA_TRY_LET(LinkPlan plan, read_link(trim(link)));
  // Stays empty for zip links. For repository links it pins one commit, so download and recorded
  // origin agree even if the branch moves meanwhile.
  std::optional<std::string> commit;
  std::string download_url = plan.zip_url;
  std::string origin_url = plan.zip_url;
  if (plan.github) {
    // A full commit id needs no lookup; a branch, a tag or a missing reference (taken as "HEAD")
    // is resolved first.
    if (plan.reference && is_full_commit_sha(*plan.reference)) {
      commit = *plan.reference;
    } else {
      if (!source.resolve_commit) return fail("plugin_package_download_failed");
      NUVRA_TRY_ASSIGN(commit, source.resolve_commit(plan.owner, plan.repository,
                                                      plan.reference.value_or("HEAD")));
    }
    download_url = fmt::format("https://{}/{}/{}/zip/{}", kArchiveHost, plan.owner,
                               plan.repository, *commit);
    origin_url = fmt::format("https://{}/{}/{}/tree/{}", kWebHost, plan.owner, plan.repository,
                             *commit);
    if (plan.subfolder) origin_url += "/" + *plan.subfolder;
  }
  const fs::path staging = managed_package_root() / "staging";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail("plugin_package_download_failed");
  sweep_staging(staging);
  // The random name keeps simultaneous fetches apart, and lying inside the staging folder lets the
  // result be moved by a plain rename.
  const fs::path tmp = staging / ("tmp-" + new_uuid_v4());
  fs::create_directories(tmp, ec);
  if (ec) return fail("plugin_package_download_failed");
  // The work folder goes on every path out.
  struct Remove {
    fs::path path;
    // Uses the error-code overload because a destructor must not throw. After success only the
    // archive is left to delete here.
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{tmp};
  if (!source.download) return fail("plugin_package_download_failed");
  NUVRA_TRY(source.download(download_url, tmp / "archive.zip"));
  NUVRA_TRY(extract_package_archive(tmp / "archive.zip", tmp / "package", plan.subfolder,
                                    plan.github));
  // Runs before the earlier staged copy is touched, so an archive that is not recognized leaves
  // that copy in place.
  NUVRA_TRY_LET(auto kind, detect_managed_package_kind(tmp / "package"));
  FetchedPackage fetched;
  fetched.install_id = managed_package_install_id(plan.source_key, plan.name);
  fetched.ecosystem = kind.first;
  fetched.name = projection_text(kind.second, "name").value_or("");
  fetched.display_name = projection_text(kind.second, "displayName");
  fetched.version = projection_text(kind.second, "version");
  fetched.origin = PackageOrigin{origin_url, commit};
  // The icon has to be read now, since the rename below takes the package out of the work folder.
  fetched.icon_src = plugin_icon_data_url(tmp / "package", kind.second);
  const fs::path target = staging / fetched.install_id;
  // Clears an earlier fetch of the same id, since a rename onto a folder with content would fail.
  fs::remove_all(target, ec);
  if (ec) return fail("plugin_package_download_failed");
  fs::create_directories(target, ec);
  if (ec) return fail("plugin_package_download_failed");
  fs::rename(tmp / "package", target / "package", ec);
  if (ec) return fail("plugin_package_download_failed");
  {
    std::ofstream out(target / "source.json", std::ios::binary | std::ios::trunc);
    out << to_json_text(fetched);
    // Flushing first makes a failed write show in the stream state, where it can still be
    // reported.
    out.flush();
    if (!out) return fail("plugin_package_download_failed");
  }
  return fetched;
}

// Holds "staging/<id>" with "package" and "source.json", and "<ecosystem>/<id>" with "source.json"
// and version folders named by digest.
fs::path managed_package_root() { return storage_plane::components_dir() / "plugin-packages"; }

// Counterpart of reference_parts. It checks nothing, so an unknown ecosystem or invalid id gives a
// text that reference_parts refuses.
std::string managed_package_url(std::string_view ecosystem, std::string_view install_id) {
  return std::string(kManagedPackageScheme) + std::string(ecosystem) + "/" +
         std::string(install_id);
}

// Ids are joined to paths as folder names. The allowed characters leave out slash and dot, so an
// id stays a single name below its parent.
Result<std::string> validate_managed_package_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return fail("plugin_package_unavailable");
  for (const char c : id) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return fail("plugin_package_unavailable");
    }
  }
  return std::string(id);
}

// Missing, unreadable and unparsable records all give nullopt, and callers treat such a folder as
// not installed.
std::optional<SourceRecord> read_managed_package_source(const fs::path& folder) {
  auto text = read_whole(folder / "source.json");
  if (!text) return std::nullopt;
  auto record = from_json_text<SourceRecord>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Status write_managed_package_source(const fs::path& folder, const SourceRecord& record) {
  // Staged in a temporary file of this writer's own: two writers at once never rename each
  // other's.
  if (!storage::write_file_atomic(folder / "source.json",
                                  to_json_text(record, json::Style::kPretty))) {
    return fail("plugin_package_unavailable");
  }
  return ok();
}

std::optional<InstalledManagedPackage> find_installed_managed_package(std::string_view id) {
  if (!validate_managed_package_id(id)) return std::nullopt;
  // If an id exists under several ecosystems, the first one in kEcosystems with a readable record
  // wins.
  for (const std::string_view ecosystem : kEcosystems) {
    const fs::path folder = managed_package_root() / ecosystem / id;
    if (auto record = read_managed_package_source(folder)) {
      return InstalledManagedPackage{std::move(*record), folder};
    }
  }
  return std::nullopt;
}

// Folders without a readable record are left out, and staged packages are not listed. Within one
// ecosystem the order is whatever the file system returns.
std::vector<FetchedPackage> list_managed_packages() {
  std::vector<FetchedPackage> out;
  for (const std::string_view ecosystem : kEcosystems) {
    std::error_code ec;
    // Stepped with an error code: a listing that breaks off ends this folder, never the list.
    for (fs::directory_iterator it(managed_package_root() / ecosystem, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (auto record = read_managed_package_source(it->path())) {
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
  // Nothing staged counts as success, so discarding twice does no harm.
  if (!fs::exists(fs::symlink_status(staged, ec))) return ok();
  fs::remove_all(staged, ec);
  if (ec) return fail("plugin_package_unavailable");
  return ok();
}

// Takes any source text and ignores those that are not package references. The whole package
// folder goes, record and versions together.
void remove_managed_package_for_source(std::string_view source) {
  auto parts = reference_parts(source);
  if (!parts) return;
  std::error_code ignored;
  fs::remove_all(managed_package_root() / parts->first / parts->second, ignored);
}

// Has three outcomes: a source with another scheme succeeds with an empty optional, a package
// reference that cannot be resolved fails, and a good one gives the folder of the recorded
// version.
Result<std::optional<fs::path>> resolve_managed_package_url(std::string_view source) {
  if (!source.starts_with(kManagedPackageScheme)) return std::optional<fs::path>();
  auto parts = reference_parts(source);
  if (!parts) return fail("plugin_package_unavailable");
  const fs::path folder = managed_package_root() / parts->first / parts->second;
  auto record = read_managed_package_source(folder);
  if (!record) return fail("plugin_package_unavailable");
  // The digest comes from a file on disk and is about to become part of a path, so its form is
  // checked first.
  if (!is_tree_digest(record->digest)) return fail("plugin_package_unavailable");
  const fs::path content = folder / record->digest;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(content, ec))) {
    return fail("plugin_package_unavailable");
  }
  return std::optional<fs::path>(content);
}

// Hashes, per file, the path length, path, content size and content. The length fields keep
// boundaries distinct: path "a" with content "bc" cannot feed the same bytes as path "ab" with
// content "c".
Result<std::string> digest_managed_package_tree(const fs::path& directory) {
  // Ordered by relative path whatever order the folder lists them in.
  std::map<std::string, fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, fs::directory_options::none, ec);
  if (ec) return fail("plugin_package_unavailable");
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("plugin_package_unavailable");
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail("plugin_package_unavailable");
    // Folders add nothing themselves, so an empty folder does not change the digest.
    if (fs::is_directory(status)) continue;
    // The generic form uses forward slashes on every platform, which keeps the digest independent
    // of the local separator.
    std::string relative = it->path().lexically_relative(directory).generic_string();
    files.emplace(std::move(relative), it->path());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // must be checked here or a partial tree would be hashed.
  if (ec) return fail("plugin_package_unavailable");
  Sha256Hasher hasher;
  std::string buffer(65536, '\0');
  for (const auto& [relative, path] : files) {
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return fail("plugin_package_unavailable");
    std::string header;
    append_u64_big_endian(header, relative.size());
    header += relative;
    append_u64_big_endian(header, size);
    hasher.update(header);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("plugin_package_unavailable");
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read is usually short and sets the fail state, yet its bytes count: a file of
      // 70000 bytes is hashed as 65536 and then 4464.
      hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return fail("plugin_package_unavailable");
  }
  return hasher.hex_final();
}

// Moves staged content into the version folder named by its digest and points the record at it.
// The result goes to either commit_managed_package_install or rollback_managed_package_install.
Result<ManagedPackageInstall> promote_staged_managed_package(std::string_view install_id) {
  NUVRA_TRY_LET(std::string id, validate_managed_package_id(install_id));
  const fs::path staging = managed_package_root() / "staging" / id;
  // With nothing staged, an installed package is returned as it is. Without a new digest, commit
  // and rollback both do nothing.
  if (!is_folder(staging / "package")) {
    auto installed = find_installed_managed_package(id);
    if (!installed) return fail("plugin_package_unavailable");
    return ManagedPackageInstall{installed->folder, std::nullopt, std::nullopt};
  }
  auto staged = read_staged_record(id);
  if (!staged || !is_ecosystem(staged->ecosystem)) return fail("plugin_package_unavailable");
  NUVRA_TRY_LET(std::string digest, digest_managed_package_tree(staging / "package"));
  ManagedPackageInstall install;
  install.package_directory = managed_package_root() / staged->ecosystem / id;
  // Must be read before the new record overwrites it; commit and rollback both depend on it.
  install.previous_record = read_managed_package_source(install.package_directory);
  std::error_code ec;
  fs::create_directories(install.package_directory, ec);
  if (ec) return fail("plugin_package_unavailable");
  const fs::path version = install.package_directory / digest;
  bool moved = false;
  // If the same content is already installed, its folder stays and the staged copy is dropped with
  // the staging folder.
  if (!is_folder(version)) {
    fs::rename(staging / "package", version, ec);
    if (ec) return fail("plugin_package_unavailable");
    moved = true;
  }
  // Written only once the version folder is in place, so the record does not name content that has
  // yet to arrive.
  NUVRA_TRY(write_managed_package_source(install.package_directory,
                                         SourceRecord{std::move(*staged), digest}));
  remove_all_quietly(staging);
  // Set only if this call created the folder, so that rollback cannot delete a version that was
  // there before.
  if (moved) install.new_digest = std::move(digest);
  return install;
}

// Deletes the replaced version's folder. After this a rollback has no old content to return to, so
// only one of the two may be called.
void commit_managed_package_install(ManagedPackageInstall install) {
  if (!install.new_digest || !install.previous_record) return;
  const std::string& previous = install.previous_record->digest;
  // An unchanged digest would delete the live version, and a malformed one such as ".." would
  // point outside the version folder.
  if (previous == *install.new_digest || !is_tree_digest(previous)) return;
  remove_all_quietly(install.package_directory / previous);
}

void rollback_managed_package_install(ManagedPackageInstall install) {
  if (!install.new_digest) return;
  // Without an earlier record there is nothing to go back to, so the whole package folder is
  // removed.
  if (!install.previous_record) {
    remove_all_quietly(install.package_directory);
    return;
  }
  (void)write_managed_package_source(install.package_directory, *install.previous_record);
  // Comes after the old record is written back, so that the record no longer names this folder
  // when it goes.
  remove_all_quietly(install.package_directory / *install.new_digest);
}

Result<fs::path> managed_package_content_dir(std::string_view install_id) {
  NUVRA_TRY_LET(std::string id, validate_managed_package_id(install_id));
  const fs::path staged = managed_package_root() / "staging" / id / "package";
  // Staged content wins over installed content, so after a fetch callers see the new package
  // before it is promoted.
  if (is_folder(staged)) return staged;
  auto installed = find_installed_managed_package(id);
  if (!installed || !is_tree_digest(installed->record.digest)) {
    return fail("plugin_package_unavailable");
  }
  return installed->folder / installed->record.digest;
}

Result<std::string> managed_package_ecosystem(std::string_view install_id) {
  NUVRA_TRY_LET(std::string id, validate_managed_package_id(install_id));
  // Also prefers the staged package, but judges by its readable record and not by the presence of
  // the content folder.
  if (auto staged = read_staged_record(id)) return std::move(staged->ecosystem);
  if (auto installed = find_installed_managed_package(id)) {
    return std::move(installed->record.package.ecosystem);
  }
  return fail("plugin_package_unavailable");
}

std::optional<std::string> plugin_icon_data_url(const fs::path& directory,
                                                const boost::json::value& projection) {
  // The icon found through the projection comes first; the Codex manifest is consulted only when
  // that gives no data URL.
  if (auto asset = take_icon_data_url(find_compat_icon_asset(directory, projection))) {
    return asset;
  }
  return take_icon_data_url(read_codex_manifest_icon(directory));
}

}  // namespace nuvra::domain::plugins
