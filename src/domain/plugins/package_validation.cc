// Plugin package loading and the validate-only pipeline.
#include "domain/plugins/package_validation.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/plugins/compatibility_projection.h"
#include "domain/plugins/foreign_package_readers.h"
#include "domain/plugins/local_connectors.h"
#include "domain/plugins/plugin_declarations.h"
#include "domain/plugins/plugin_manifest.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_helpers.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Loads a plugin package from a link, a folder, a zip archive or a single JSON document and turns
// it into a validation report, without installing or running what it holds. The loader picks a
// reader by source kind, and the readers fill the same set of payload slots plus, where the source
// has them, bundle files and canonical bytes for the package digest. The validate step then parses
// the slots, tries the foreign plugin formats and cross-checks manifest, envelope and digests, in
// that order, because the later checks read the parsed values. A source that cannot be loaded is
// returned as an error, while trouble inside a loaded document becomes a finding in the one shared
// report, whose status gets worse with failures and warnings.
constexpr std::array<std::string_view, 9> kPayloadNames = {"manifest.json",
                                                           "install-envelope.json",
                                                           "capabilities.json",
                                                           "permissions.json",
                                                           "routes.json",
                                                           "workflow-templates.json",
                                                           "workpack-templates.json",
                                                           "capability-mappings.json",
                                                           "local-connectors.json"};
// The values index kPayloadNames and the payload slots, so both lists must keep the same order:
// kLocalConnectors is 8 and has to meet "local-connectors.json" at index 8. A new document needs
// an entry in both at the same position.
enum PayloadSlot : std::size_t {
  kManifest = 0,
  kEnvelope,
  kCapabilities,
  kPermissions,
  kRoutes,
  kWorkflowTemplates,
  kWorkpackTemplates,
  kCapabilityMappings,
  kLocalConnectors
};

std::string sys_text(const std::error_code& ec) { return ec.message(); }

// Read through the stream's own read, which turns a failing read (a folder opened as a file)
// into a bad state instead of letting the buffer's exception escape.
Result<std::string> read_whole(const fs::path& path, std::string_view failure) {
  std::ifstream in(path, std::ios::binary);
  // The failure text is a runtime format that receives the path and then the reason. Callers write
  // two plain placeholders, or name the second by index when the path should stay out of the
  // message.
  if (!in) return fail("{}", fmt::format(fmt::runtime(failure), path.string(), "cannot open"));
  std::string out;
  char chunk[65536];
  // Cleared so that an older error number is not reported as the cause of a failed read.
  errno = 0;
  // The last, shorter block sets the stream's fail state but still delivers bytes, so the count
  // keeps the loop body running once more. A file of 70000 bytes gives 65536, then 4464, and then
  // the break.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    out.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  // Reaching the end also leaves the stream failed, so the bad state alone tells a real read error
  // from a normal end.
  if (in.bad()) {
    const int code = errno;
    return fail("{}", fmt::format(fmt::runtime(failure), path.string(),
                                  code != 0 ? std::generic_category().message(code)
                                            : std::string("read error")));
  }
  return out;
}

// Follows links, and an error such as a missing path counts as "not a regular file". Optional
// documents can therefore be skipped without an error of their own.
bool is_regular_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Most significant byte first, in eight bytes whatever the host's byte order: 13 becomes seven
// zero bytes and then 0x0d. Package digests depend on this layout.
void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Decodes whole characters because the controls from 0x80 to 0x9f take two bytes in UTF-8, and a
// test on single bytes would mistake parts of ordinary letters for them. The caller must have
// checked that the text is valid UTF-8.
bool has_control(std::string_view segment) {
  std::size_t i = 0;
  while (i < segment.size()) {
    const char32_t c = next_utf8_scalar(segment, i);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view s) { return path.ends_with(s); });
}

// Matches the folder as a whole path segment, at the front or deeper: "hooks/a.js" and
// "x/hooks/a.js" are under "hooks", "myhooks/a.js" is not.
bool under(std::string_view path, std::string_view folder) {
  return path.starts_with(std::string(folder) + "/") ||
         path.find("/" + std::string(folder) + "/") != std::string_view::npos;
}

std::size_t slash_count(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The running total of bytes read from a source, tested before and after each read.
struct ByteBudget {
  std::uint64_t total = 0;
  bool admits(std::uint64_t more) const {
    // Testing the new amount alone first keeps the sum from wrapping around on a huge size. The
    // total itself stays within the limit because read_budgeted adds only amounts that were
    // admitted.
    return more <= kPluginPayloadLimit && total + more <= kPluginPayloadLimit;
  }
};

Result<std::optional<std::string>> read_budgeted(const fs::path& path, ByteBudget& budget,
                                                 std::string_view limit_text) {
  // The size is asked for first so that a file over the budget is refused before it is read into
  // memory. The limit text receives the limit and then the path.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec)
    return fail("read plugin directory file metadata {} failed: {}", path.string(), sys_text(ec));
  const auto over = [&] {
    return fail("{}", fmt::format(fmt::runtime(limit_text), kPluginPayloadLimit, path.string()));
  };
  if (!budget.admits(size)) return over();
  auto bytes = read_whole(path, "read plugin directory file {} failed: {}");
  if (!bytes) return std::unexpected(bytes.error());
  // Tested again on the bytes that were read, since the file may have grown after its size was
  // taken. The budget is charged with the real length, not the reported one.
  if (!budget.admits(bytes->size())) return over();
  budget.total += bytes->size();
  return std::optional<std::string>(std::move(*bytes));
}

// A depth-first walk with an explicit stack from `start`; `visit` answers for each entry whether
// it is a folder to walk into. `listing` and `entry` word a folder that cannot be listed and an
// entry that cannot be read (the folder and the system's text).
Status walk_depth_first(
    const fs::path& start,
    const std::function<Error(const fs::path&, const std::error_code&)>& listing,
    const std::function<Error(const fs::path&, const std::error_code&)>& entry,
    const std::function<Result<bool>(const fs::path&)>& visit) {
  // The folder found last is walked first, and entries come in the order the file system gives
  // them. Callers that need a stable order must sort, as the bundle map and
  // package_canonical_bytes do.
  std::vector<fs::path> stack{start};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(listing(dir, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(entry(dir, ec));
      // An error from the visitor ends the whole walk at once, which is how a refused entry
      // refuses the package.
      NUVRA_TRY_LET(bool descend, visit(it->path()));
      if (descend) stack.push_back(it->path());
    }
    // A failing increment turns the iterator into the end iterator, so the loop simply stops.
    // Without this test a listing that broke off halfway would pass for a complete one.
    if (ec) return fail(entry(dir, ec));
  }
  return ok();
}

Result<std::vector<BundleFile>> collect_directory_bundle_files(const fs::path& root,
                                                               ByteBudget& budget) {
  constexpr std::string_view kLimit = "plugin directory validate payload exceeds {} bytes at {}";
  // Keyed by path, which sorts the result and keeps one content per path. hooks/hooks.json is met
  // twice, by name here and again in the walk of "hooks", and the first content stays.
  std::map<std::string, std::string> files;
  for (std::string_view name :
       {"plugin.json", "mcp.json", ".codex-plugin/plugin.json", ".claude-plugin/plugin.json",
        ".mcp.json", ".app.json", "hooks/hooks.json", "README.md", "AGENTS.md"}) {
    const fs::path file = root / fs::path(std::string(name));
    // A well-known file that is absent is left out and not an error, as a package normally has
    // just a few of them.
    if (!is_regular_following(file)) continue;
    auto bytes = read_budgeted(file, budget, kLimit);
    if (!bytes) return std::unexpected(bytes.error());
    files.emplace(std::string(name), std::move(**bytes));
  }
  for (std::string_view folder : {"skills", "commands", "agents", "hooks", "assets"}) {
    const fs::path start = root / folder;
    if (!is_dir_following(start)) continue;
    NUVRA_TRY(walk_depth_first(
        start,
        [](const fs::path& dir, const std::error_code& ec) {
          return Error(
              fmt::format("read plugin directory {} failed: {}", dir.string(), sys_text(ec)));
        },
        [](const fs::path& dir, const std::error_code& ec) {
          return Error(
              fmt::format("read plugin directory entry {} failed: {}", dir.string(), sys_text(ec)));
        },
        [&](const fs::path& p) -> Result<bool> {
          if (is_dir_following(p)) return true;
          if (!is_regular_following(p)) return false;
          // Taken relative to the package root with forward slashes, so that the relevance rules
          // and the projections see the same form of path for a folder as for a zip archive.
          const std::string rel =
              normalize_bundle_path(p.lexically_relative(root).generic_string());
          // Filtered before reading, so files that no rule wants cost nothing of the budget.
          if (!is_bundle_relevant_path(rel)) return false;
          auto bytes = read_budgeted(p, budget, kLimit);
          if (!bytes) return std::unexpected(bytes.error());
          files.emplace(rel, std::move(**bytes));
          return false;
        }));
  }
  std::vector<BundleFile> out;
  // The map's keys are constant, so the path is copied while the content can be moved.
  for (auto& [path, content] : files) out.push_back({path, std::move(content)});
  return out;
}

// Both folder walks: links refused, every file under a portable path seen once. With
// `collect`, file contents are read (10 MiB, the top-level envelope left out) and returned.
Result<std::vector<BundleFile>> walk_directory_package(const fs::path& root, bool collect) {
  std::vector<BundleFile> files;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  NUVRA_TRY(walk_depth_first(
      root,
      [](const fs::path& dir, const std::error_code& ec) {
        return Error(
            fmt::format("read plugin package directory {} failed: {}", dir.string(), sys_text(ec)));
      },
      [](const fs::path&, const std::error_code& ec) {
        return Error(fmt::format("read plugin package directory entry failed: {}", sys_text(ec)));
      },
      [&](const fs::path& p) -> Result<bool> {
        std::error_code ec;
        // Asks about the entry itself and not its target. A status that follows links would report
        // a link as the file or folder behind it, and the refusal below would not be reached.
        const auto st = fs::symlink_status(p, ec);
        if (ec) return fail("read plugin package metadata {} failed: {}", p.string(), sys_text(ec));
        if (fs::is_symlink(st)) {
          return fail("plugin directory package must not contain symlinks: {}", p.string());
        }
        if (fs::is_directory(st)) return true;
        if (!fs::is_regular_file(st)) {
          return fail("plugin directory package contains unsupported entry: {}", p.string());
        }
        std::string why;
        // The path is judged relative to the root, so where the package lies on disk has no part
        // in it. The reason word picks the message.
        auto portable = portable_package_path(p.lexically_relative(root).string(), why);
        if (!portable) {
          if (why == "utf8") {
            return fail("plugin directory package path must be valid UTF-8: {}", p.string());
          }
          if (why == "empty") return fail("plugin directory package path is empty");
          return fail("plugin directory package path is not portable: {}", p.string());
        }
        // Different names can have one portable form: on a system where a backslash may be part of
        // a file name, a file named "a\b" and a file b in folder a both become "a/b". Taking both
        // would make the digested content ambiguous.
        if (!seen.insert(*portable).second) {
          return fail("plugin directory package contains duplicate portable path: {}", *portable);
        }
        const auto size = fs::file_size(p, ec);
        if (ec) return fail("read plugin package metadata {} failed: {}", p.string(), sys_text(ec));
        // Without collecting, the walk checks the structure alone: links, entry types, paths and
        // the sum of the reported sizes under the separate structure limit. No content is read and
        // the returned list is empty.
        if (!collect) {
          total += size;
          if (total > kPluginFolderStructureLimit) {
            return fail("plugin directory package exceeds {} bytes", kPluginFolderStructureLimit);
          }
          return false;
        }
        // The envelope holds the digest of the bytes gathered here, so including it would make
        // that digest impossible to state. load_zip leaves it out in the same way, which keeps
        // folder and archive digests comparable.
        if (*portable == "install-envelope.json") return false;
        const auto over = [&] {
          return fail("plugin directory package exceeds {} bytes at {}", kPluginPayloadLimit,
                      p.string());
        };
        // The file's own size is tested before the sum, so the addition cannot wrap. The total is
        // tested once more after reading, in case the file grew in between.
        if (size > kPluginPayloadLimit || total + size > kPluginPayloadLimit) return over();
        auto bytes = read_whole(p, "read plugin package file {} failed: {}");
        if (!bytes) return std::unexpected(bytes.error());
        total += bytes->size();
        if (total > kPluginPayloadLimit) return over();
        files.push_back({*portable, std::move(*bytes)});
        return false;
      }));
  return files;
}

Result<LoadedPluginPackage> load_directory(const fs::path& root,
                                           std::optional<std::uint64_t> expected_size) {
  // A folder is not one stream of bytes with a length to compare, so an expected size is refused
  // outright and not ignored.
  if (expected_size) return fail("plugin_install_expected_size_unsupported_source_kind");
  LoadedPluginPackage out;
  out.source_label = root.string();
  out.source_kind = "local_directory";
  out.payload_files.resize(kPayloadNames.size());
  // One budget spans the named documents and the bundle files: together they must fit the payload
  // limit. The package walk further down keeps its own total.
  ByteBudget budget;
  for (std::size_t i = 0; i < kPayloadNames.size(); ++i) {
    const fs::path file = root / kPayloadNames[i];
    if (!is_regular_following(file)) continue;
    auto bytes =
        read_budgeted(file, budget, "plugin directory validate payload exceeds {} bytes at {}");
    if (!bytes) return std::unexpected(bytes.error());
    out.payload_files[i] = std::move(*bytes);
  }
  auto bundle = collect_directory_bundle_files(root, budget);
  if (!bundle) return std::unexpected(bundle.error());
  out.bundle_files = std::move(*bundle);
  // Tests whether the slots are filled, not what they hold. Having either document makes the
  // folder a native package whose files are collected for the digest; any other folder gets the
  // structure walk and no canonical bytes.
  const bool native = out.payload_files[kManifest] || out.payload_files[kEnvelope];
  auto walked = walk_directory_package(root, native);
  if (!walked) return std::unexpected(walked.error());
  if (native) out.package_canonical_bytes = package_canonical_bytes(std::move(*walked));
  out.has_automation_payload = is_dir_following(root / "automation");
  return out;
}

struct ZipCloser {
  // Discarding releases the archive without writing anything back, which is all that an archive
  // opened for reading needs.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

Result<ZipHandle> open_zip(const std::string& payload) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero flag leaves the buffer with the caller, and the archive reads straight from it. The
  // payload must therefore stay alive and unmoved for as long as the returned handle is open.
  zip_source_t* source = zip_source_buffer_create(payload.data(), payload.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("open .nuvra-plugin zip failed: {}", text);
  }
  // The consistency flag makes the library compare the archive's local headers with its central
  // directory and refuse one where they disagree.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open the archive owns it, and freeing it as well would release it twice.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("open .nuvra-plugin zip failed: {}", text);
  }
  zip_error_fini(&error);
  return ZipHandle(archive);
}

Result<std::string> read_zip_member(zip_t* archive, zip_uint64_t index, std::string_view name,
                                    zip_uint64_t size) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) {
    return fail("read zip entry {} failed: {}", name, zip_strerror(archive));
  }
  // One byte more than declared is asked for: a member whose content runs past its declared
  // size is refused instead of being cut to it unnoticed.
  std::string out;
  // The buffer is as large as the declared size, so the callers must test that size against the
  // payload limit first; all three calls in load_zip do.
  out.resize(static_cast<std::size_t>(size) + 1);
  zip_uint64_t taken = 0;
  std::string error;
  while (taken < out.size()) {
    const zip_int64_t got = zip_fread(file, out.data() + taken, out.size() - taken);
    if (got < 0) {
      // Copied into a string before the member is closed, because the error text belongs to the
      // open file.
      error = zip_file_strerror(file);
      break;
    }
    if (got == 0) break;
    taken += static_cast<zip_uint64_t>(got);
  }
  zip_fclose(file);
  if (!error.empty()) return fail("read zip entry {} failed: {}", name, error);
  if (taken > size) {
    return fail("read zip entry {} failed: {}", name, "content is longer than its declared size");
  }
  // A member that ends early is cut to what was delivered, so callers count the returned length
  // and not the declared one.
  out.resize(static_cast<std::size_t>(taken));
  return out;
}

// A member's name as it is stored when it is all ASCII: the reader's guess would read a name
// without the UTF-8 mark that holds a control byte as code page 437 and turn the control into a
// printable sign, so the path checks would never see it. Other names keep the reader's reading.
std::string zip_member_name(zip_t* archive, zip_int64_t index, const zip_stat_t& st) {
  const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  if (raw != nullptr) {
    const std::string_view stored(raw);
    if (std::all_of(stored.begin(), stored.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return std::string(stored);
    }
  }
  // A missing name becomes an empty one, which portable_package_path then refuses as "empty".
  return st.name != nullptr ? st.name : "";
}

Result<LoadedPluginPackage> load_zip(std::string label, std::string_view kind,
                                     std::string payload) {
  auto archive = open_zip(payload);
  if (!archive) return std::unexpected(archive.error());
  LoadedPluginPackage out;
  out.source_label = std::move(label);
  out.source_kind = std::string(kind);
  // One optional for each known document, all unset at first; an unset slot later means that the
  // document is absent.
  out.payload_files.resize(kPayloadNames.size());
  std::set<std::string> seen;
  std::vector<BundleFile> files;
  // Counts the members that go into the package digest, which leaves out the envelope. The bundle
  // total below counts the named documents and bundle files taken in the second reading, so the
  // two sums are held apart.
  std::uint64_t total = 0;
  std::uint64_t bundle_total = 0;
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  struct Member {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
  };
  std::vector<Member> members;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return fail("read zip entry index {} failed: {}", i, zip_strerror(archive->get()));
    }
    // The name from this helper is used for the checks below and for the later lookup, so a member
    // is judged and found under the same name.
    const std::string name = zip_member_name(archive->get(), i, st);
    if (st.encryption_method != ZIP_EM_NONE) {
      return fail("read zip entry index {} failed: encrypted entry", i);
    }
    // Must be asked of the stored name: portable_package_path drops empty segments, so "a/" would
    // turn into "a" and pass for a file.
    if (name.ends_with('/') || name.ends_with('\\')) {
      return fail("plugin zip package contains unsupported directory entry: {}", name);
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For members written on Unix the upper 16 bits of the attributes hold the file mode. Masking
    // with 0170000 leaves the file type, and 0120000 is a symbolic link: mode 0120777 masks to
    // 0120000 and is refused, 0100644 masks to 0100000 and goes on.
    if (zip_file_get_external_attributes(archive->get(), static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000) {
      return fail("plugin zip package must not contain symlinks: {}", name);
    }
    std::string why;
    auto portable = portable_package_path(name, why);
    if (!portable) {
      if (why == "utf8") return fail("plugin zip package path must be valid UTF-8: {}", name);
      if (why == "empty") return fail("plugin zip package path is empty");
      return fail("plugin zip package path is not portable: {}", name);
    }
    // Works on the portable form, so "a\b" and "a/b" in one archive collide although their stored
    // names differ.
    if (!seen.insert(*portable).second) {
      return fail("plugin zip package contains duplicate portable path: {}", *portable);
    }
    // Recorded before the envelope is skipped, so the second reading can still fill the envelope's
    // slot while its bytes stay out of the digest.
    members.push_back({static_cast<zip_uint64_t>(i), name, st.size});
    if (*portable == "install-envelope.json") continue;
    const auto over = [&] {
      return fail("plugin zip package exceeds {} bytes at {}", kPluginPayloadLimit, name);
    };
    // The declared size is refused before a buffer of that length is made. Testing it alone first
    // also keeps the sum from wrapping on a very large declared value.
    if (st.size > kPluginPayloadLimit || total + st.size > kPluginPayloadLimit) return over();
    auto bytes = read_zip_member(archive->get(), members.back().index, name, st.size);
    if (!bytes) return std::unexpected(bytes.error());
    total += bytes->size();
    if (total > kPluginPayloadLimit) return over();
    files.push_back({*portable, std::move(*bytes)});
  }
  // Made from the portable paths, so the digest does not depend on the order of the members, on
  // compression or on the style of slash.
  out.package_canonical_bytes = package_canonical_bytes(std::move(files));
  for (std::size_t slot = 0; slot < kPayloadNames.size(); ++slot) {
    // Compares the stored name exactly, so a manifest.json inside a folder does not fill the slot.
    // Two members with this name cannot occur here, as the duplicate check has already refused
    // them.
    const auto m = std::find_if(members.begin(), members.end(),
                                [&](const Member& x) { return x.name == kPayloadNames[slot]; });
    if (m == members.end()) continue;
    // Needed for the envelope: the other members met this limit in the first loop, but the
    // envelope left that loop before the test.
    if (m->size > kPluginPayloadLimit) {
      return fail("read zip entry {} failed: {}", m->name, "entry exceeds the payload limit");
    }
    auto bytes = read_zip_member(archive->get(), m->index, m->name, m->size);
    if (!bytes) return std::unexpected(bytes.error());
    bundle_total += bytes->size();
    out.payload_files[slot] = std::move(*bytes);
  }
  for (const Member& m : members) {
    // Just the presence of a member under automation/ is noted, and the report later adds a note
    // about it.
    if (m.name.starts_with("automation/")) out.has_automation_payload = true;
    const std::string normalized = normalize_bundle_path(m.name);
    if (!is_bundle_relevant_path(normalized)) continue;
    const auto over = [&] {
      return fail("plugin zip validate payload exceeds {} bytes at {}", kPluginPayloadLimit,
                  m.name);
    };
    // Runs on top of what the named documents took, and only for paths that passed the relevance
    // filter, so unrelated large files do not count here.
    if (m.size > kPluginPayloadLimit || bundle_total + m.size > kPluginPayloadLimit) return over();
    auto bytes = read_zip_member(archive->get(), m.index, m.name, m.size);
    if (!bytes) return std::unexpected(bytes.error());
    bundle_total += bytes->size();
    if (bundle_total > kPluginPayloadLimit) return over();
    out.bundle_files.push_back({normalized, std::move(*bytes)});
  }
  // The archive reads from the payload's buffer, so it has to be released before the payload is
  // moved away. Swapping these two steps would leave it pointing into a string it no longer
  // shares.
  archive->reset();
  out.zip_payload = std::move(payload);
  return out;
}

bool is_zip_archive(std::string_view bytes) {
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K') return false;
  const auto a = static_cast<unsigned char>(bytes[2]);
  const auto b = static_cast<unsigned char>(bytes[3]);
  // The three signatures that can open a zip file: a local file header, the end record of an empty
  // archive, and the marker of a split or spanned archive.
  return (a == 3 && b == 4) || (a == 5 && b == 6) || (a == 7 && b == 8);
}

Result<LoadedPluginPackage> load_payload(std::string label, std::string_view kind,
                                         std::string payload) {
  // Applies to the whole source as one block of bytes, before any parsing. The limits inside
  // load_zip apply to unpacked sizes, so a small archive can pass here and still be refused there.
  if (payload.size() > kPluginPayloadLimit) {
    return fail("plugin validate source exceeds {} bytes", kPluginPayloadLimit);
  }
  if (is_zip_archive(payload)) return load_zip(std::move(label), kind, std::move(payload));
  // Text that is not JSON at this point is a loading error, not a finding, because there is no
  // document to report on. Accepted text is kept as it came, since the digest checks need the
  // original bytes.
  auto parsed = json::parse(payload);
  if (!parsed)
    return fail("plugin source must be JSON or .nuvra-plugin zip: {}", parsed.error().text());
  LoadedPluginPackage out;
  out.source_label = std::move(label);
  out.source_kind = std::string(kind);
  out.payload_files.resize(kPayloadNames.size());
  // Either digest key marks an object as an install envelope. Any other JSON, an array included,
  // goes to the manifest slot, where the record reader reports it if it does not fit. Neither case
  // has canonical bytes, so the package digest check is skipped.
  const bool envelope = parsed->is_object() && (parsed->get_object().contains("manifestDigest") ||
                                                parsed->get_object().contains("packageDigest"));
  out.payload_files[envelope ? kEnvelope : kManifest] = std::move(payload);
  return out;
}

// Removes the staging file on every path once it exists.
struct StagedBody {
  // Set only after the file has been created by this object. If creation fails because the name
  // exists, the path stays empty and the destructor leaves the other file alone.
  fs::path path;
  int fd = -1;
  // Closes before removing, and ignores a failed removal because a destructor has no way to report
  // it. One object has to own a staging file, as a copy would close and remove it a second time.
  ~StagedBody() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take just part of the bytes, so the view is advanced by what was taken and the
    // loop goes on. A call interrupted by a signal is repeated without losing its place.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("{}", std::error_code(errno, std::generic_category()).message());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// A link source: fetched once without following redirects, its body staged on disk beside the
// plugin lockfile under the payload limit, read back and loaded like a file. Nothing of the
// package is installed or run here; the pipeline's checks and digest binding follow.
Result<LoadedPluginPackage> load_link(const std::string& url,
                                      std::optional<std::uint64_t> expected_size) {
  http::HttpRequest request;
  request.url = url;
  // Asks for the body unencoded, because the size checks and the staged file work on the bytes as
  // they arrive and nothing here decodes them. A reply that is encoded anyway is refused below.
  request.headers = {{"Accept-Encoding", "identity"}};
  request.timeout = std::chrono::seconds(15);
  http::HttpExchange exchange(request);
  if (auto started = exchange.start(); !started) {
    return fail("fetch plugin source failed: {}", started.error().message);
  }
  // Anything outside 200 to 299 stops here, redirects included: a 302 is reported with its number
  // and its Location is not used.
  if (exchange.status() < 200 || exchange.status() > 299) {
    return fail("fetch plugin source failed with HTTP status {}", exchange.status());
  }
  // Collects the repeated headers too, as looking up one value could hide a second. Two headers
  // are refused even if both say identity; one is accepted in any letter case. The name is
  // compared in lowercase, so the exchange has to deliver it that way.
  std::vector<std::string_view> encodings;
  for (const auto& [name, value] : exchange.headers()) {
    if (name == "content-encoding") encodings.push_back(value);
  }
  if (!encodings.empty() &&
      (encodings.size() > 1 || ascii_lowercase(encodings.front()) != "identity")) {
    return fail("plugin_install_content_encoding_unsupported");
  }
  if (auto length = exchange.header("content-length")) {
    std::uint64_t announced = 0;
    const auto [end, ec] =
        std::from_chars(length->data(), length->data() + length->size(), announced);
    // Believed only if the whole text is a number that fits. Anything else is passed over, and the
    // count kept while copying and the final size comparison decide instead.
    if (ec == std::errc() && end == length->data() + length->size()) {
      if (announced > kPluginPayloadLimit) {
        return fail("plugin URL payload exceeds {} bytes", kPluginPayloadLimit);
      }
      // Refuses from the header alone, before a staging file exists or any of the body is read.
      if (expected_size && *expected_size != announced) return fail("plugin_install_size_mismatch");
    }
  }
  auto folder = runtime::nuvra_runtime::prepare_plugin_lockfile_dir();
  if (!folder) return std::unexpected(folder.error());
  StagedBody staged;
  const fs::path path = *folder / fmt::format("install-{}.staging", new_uuid_v4());
  // The create and exclusive flags refuse a name that already exists, and the no-follow flag
  // refuses a link in its place. The file is readable and writable by its owner alone and is not
  // passed on to started programs.
  staged.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (staged.fd < 0) {
    return fail("create plugin URL staging file failed: {}",
                std::error_code(errno, std::generic_category()).message());
  }
  // Hands the file over for removal now that it exists; from here on every return cleans it up.
  staged.path = path;
  std::uint64_t copied = 0;
  // Goes on until the body ends or one byte past the limit is stored. With 10485000 bytes copied
  // and a piece of 1000, 761 are kept, the count becomes 10485761, and the loop ends with the
  // refusal below.
  while (copied <= kPluginPayloadLimit) {
    auto piece = exchange.read_some();
    if (!piece) return fail("stage plugin URL body failed: {}", piece.error().message);
    // A result without a piece is the normal end of the body, apart from the error tested above.
    if (!*piece) break;
    std::string_view bytes = **piece;
    // At most one byte past the limit is kept: enough to know the body is too long.
    bytes = bytes.substr(0, static_cast<std::size_t>(kPluginPayloadLimit + 1 - copied));
    if (auto written = write_all(staged.fd, bytes); !written) {
      return fail("stage plugin URL body failed: {}", written.error().text());
    }
    copied += bytes.size();
  }
  if (copied > kPluginPayloadLimit) {
    return fail("plugin URL payload exceeds {} bytes", kPluginPayloadLimit);
  }
  ::close(staged.fd);
  // Tells the destructor that the file is closed. Otherwise it would close the same number again,
  // which by then could belong to another open file.
  staged.fd = -1;
  auto body = read_whole(path, "read staged plugin source body failed: {1}");
  if (!body) return std::unexpected(body.error());
  // Repeated on the real length because the reply may have had no usable Content-Length.
  if (expected_size && *expected_size != body->size()) return fail("plugin_install_size_mismatch");
  return load_payload(url, "url", std::move(*body));
}

// Missing, not an object and not a string all come back as empty text, so the required-field and
// matching checks treat them alike and need no test for null.
std::string field_text(const bj::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return "";
  const bj::value* m = v->get_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

// The pointer leads into the optional's own value, so it is good only while that optional is
// neither reassigned nor moved.
const bj::value* member(const std::optional<bj::value>& v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

std::string value_text(const bj::value* v) {
  if (v == nullptr) return "null";
  return bj::serialize(*v);
}

// The document parsed as JSON; none for an absent one, and none with "<code> failed: <error>"
// for text that is not JSON.
std::optional<bj::value> parse_reported(PluginValidationReport& report,
                                        const std::optional<std::string>& text,
                                        std::string_view code) {
  // An absent document adds no finding, so leaving out an optional file does not change the
  // status.
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) {
    push_package_finding(report, code, "failed", "error",
                         fmt::format("{} failed: {}", code, parsed.error().text()));
    return std::nullopt;
  }
  // Success adds no finding here. The caller still has shape checks to make, and reports "passed"
  // under the same code only once those hold.
  return std::move(*parsed);
}

// A package document read as its record and carried in the record's written form. A document
// that does not read (a listed key twice, a value of the wrong type, a required key missing)
// fails like text that is not JSON and counts as absent: its parsed value would give the later
// of two ids, or a publisher mark the record refuses, to the install.
template <class Read>
std::optional<bj::value> parse_record_document(PluginValidationReport& report,
                                               const std::optional<std::string>& text,
                                               std::string_view code, Read read) {
  auto parsed = parse_reported(report, text, code);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) {
    push_package_finding(report, code, "failed", "error",
                         fmt::format("{} failed: expected a JSON object", code));
    return std::nullopt;
  }
  // Reads the original text and not the parsed value, which no longer shows that a key was written
  // twice.
  auto record = read(*text);
  if (!record) {
    push_package_finding(report, code, "failed", "error",
                         fmt::format("{} failed: {}", code, record.error().text()));
    return std::nullopt;
  }
  push_package_finding(report, code, "passed", "info", fmt::format("{} succeeded", code));
  // Later steps look fields up by name in this written form, so they see the record as it was read
  // and not the raw document.
  return record_written_value(*record);
}

// A list document: the array itself, or the array under the wrapper key of an object.
// Each element of a declaration list must read as its declaration.
// Each element is checked on its own text: a declaration that names a key twice is refused.
using DeclarationCheck = std::optional<std::string> (*)(std::string_view);

template <class Read>
std::optional<std::string> declaration_error(std::string_view item, Read read) {
  auto declaration = read(item);
  if (declaration) return std::nullopt;
  return declaration.error().text();
}

template <class Read>
void carry_written_forms(std::vector<bj::value>& items, Read read) {
  for (bj::value& item : items) {
    // An element that does not read keeps its parsed form. In the pipeline the elements of both
    // lists have already passed the check on their text, so this step settles their form and
    // reports nothing.
    if (auto record = read(item)) item = record_written_value(*record);
  }
}

std::optional<std::string> permission_declaration_error(std::string_view item) {
  return declaration_error(item, read_plugin_permission_declaration_text);
}
std::optional<std::string> route_declaration_error(std::string_view item) {
  return declaration_error(item, read_plugin_route_declaration_text);
}

// "capabilities.json": its `capabilities` member when it is an object that has one, else the
// whole document, read as overlays and carried in their written form.
std::vector<bj::value> parse_capability_overlays(PluginValidationReport& report,
                                                 const std::optional<std::string>& text) {
  constexpr std::string_view kCode = "capabilities.parse";
  auto parsed = parse_reported(report, text, kCode);
  if (!parsed) return {};
  // The list and its text must describe the same part of the document: both start as the whole and
  // both move to the inner member together. They point into the parsed value and the caller's
  // text, so neither may go away before the overlays are read.
  const bj::value* list = &*parsed;
  std::optional<std::string_view> list_text = *text;
  if (parsed->is_object()) {
    if (const bj::value* inner = parsed->get_object().if_contains("capabilities")) {
      list = inner;
      list_text = json::member_text(*text, "capabilities");
    }
  }
  auto overlays = read_plugin_capability_overlays(*list, list_text);
  if (!overlays) {
    // One overlay that does not read drops the whole list, so the report shows either all overlays
    // or none.
    push_package_finding(report, kCode, "failed", "error",
                         fmt::format("{} failed: {}", kCode, overlays.error().text()));
    return {};
  }
  push_package_finding(report, kCode, "passed", "info", fmt::format("{} succeeded", kCode));
  std::vector<bj::value> out;
  for (const PluginCapabilityOverlay& overlay : *overlays) {
    out.push_back(record_written_value(overlay));
  }
  return out;
}

std::vector<bj::value> parse_list_document(PluginValidationReport& report,
                                           const std::optional<std::string>& text,
                                           std::string_view code, std::string_view wrapper,
                                           DeclarationCheck check = nullptr) {
  auto parsed = parse_reported(report, text, code);
  if (!parsed) return {};
  bj::value* list = &*parsed;
  std::optional<std::string_view> list_text = *text;
  if (parsed->is_object()) {
    if (bj::value* inner = parsed->get_object().if_contains(wrapper)) {
      list = inner;
      list_text = json::member_text(*text, wrapper);
    }
  }
  // An empty array passes and gives an empty list. A single element that is not an object fails
  // the whole document.
  if (list->is_array() && std::all_of(list->get_array().begin(), list->get_array().end(),
                                      [](const bj::value& item) { return item.is_object(); })) {
    if (check) {
      // Splits the array into the raw text of its elements, because the check has to see what was
      // written; the parsed values would already have merged a repeated key.
      auto items = from_json_text<std::vector<RawJson>>(list_text.value_or(std::string_view()));
      if (!items) {
        push_package_finding(report, code, "failed", "error",
                             fmt::format("{} failed: {}", code, items.error().text()));
        return {};
      }
      for (const RawJson& item : *items) {
        // Stops at the first declaration that fails and returns no list, so a document adds one
        // finding under its code and a half-read set of permissions or routes does not reach the
        // report.
        if (auto error = check(item.text)) {
          push_package_finding(report, code, "failed", "error",
                               fmt::format("{} failed: {}", code, *error));
          return {};
        }
      }
    }
    push_package_finding(report, code, "passed", "info", fmt::format("{} succeeded", code));
    return {list->get_array().begin(), list->get_array().end()};
  }
  push_package_finding(report, code, "failed", "error",
                       fmt::format("{} failed: expected an array of objects", code));
  return {};
}

std::string missing_fields(const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Blank values are the missing ones, named in the order given: with an empty id, an empty
    // version and displayName "Notes" the result is "id, version". An empty result means that
    // nothing is missing.
    if (!is_blank(value)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

void check_required(PluginValidationReport& report, const std::string& code,
                    std::string_view subject,
                    const std::vector<std::pair<std::string_view, std::string>>& fields) {
  // Adds exactly one finding per call, with all the missing names in one message.
  const std::string missing = missing_fields(fields);
  if (!missing.empty()) {
    push_package_finding(report, code, "failed", "error",
                         fmt::format("{} missing required fields: {}", subject, missing));
  } else {
    push_package_finding(report, code, "passed", "info",
                         fmt::format("{} required fields are present", subject));
  }
}

std::string_view kind_word(std::string_view kind) {
  if (kind == "url") return "Url";
  if (kind == "local_file") return "LocalFile";
  if (kind == "local_directory") return "LocalDirectory";
  // The loader settles "auto" before it stores the kind, so a loaded package carries one of the
  // three words above and this is the answer for any other text.
  return "Auto";
}

// The length of the first array found at one of the pointers, in order.
std::optional<std::size_t> count_first_array(const bj::value& item,
                                             std::initializer_list<std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    boost::system::error_code ec;
    // The error code keeps a missing path from throwing and is otherwise ignored. A value that is
    // found but is not an array is passed over, and the next pointer gets its turn.
    const bj::value* found = item.find_pointer(pointer, ec);
    if (found != nullptr && found->is_array()) return found->get_array().size();
  }
  return std::nullopt;
}

bj::value count_json(std::optional<std::size_t> n) {
  // Null says that no list was found, and 0 that a list is there but empty.
  return n ? bj::value(static_cast<std::uint64_t>(*n)) : bj::value(nullptr);
}

// One template of a declarative document: its identity and how much it holds, never its body.
std::optional<bj::value> summarize_declarative_template(PluginValidationReport& report,
                                                        std::string_view code,
                                                        std::string_view kind, std::size_t index,
                                                        const bj::value& item) {
  // Failures are coded by the item's position, since it may have no usable id: the third item
  // fails as "declarative.workflow_templates.parse.2.shape". A passed template is coded by its id
  // instead.
  if (!item.is_object()) {
    push_package_finding(report, fmt::format("{}.{}.shape", code, index), "failed", "error",
                         "declarative template must be a JSON object");
    return std::nullopt;
  }
  const auto id = json_object_first_string_of_keys(item, {"id", "templateId"});
  const auto name = json_object_first_string_of_keys(item, {"displayName", "name", "title"});
  // Each field is looked up under several keys, in the order listed. Without either field the
  // template yields a finding and no summary, and the items after it are still read.
  if (!id || !name) {
    push_package_finding(report, fmt::format("{}.{}.required_fields", code, index), "failed",
                         "error",
                         fmt::format("declarative template missing required fields: {}",
                                     missing_fields({{"id", id.value_or("")},
                                                     {"displayName", name.value_or("")}})));
    return std::nullopt;
  }
  push_package_finding(report, fmt::format("declarative.{}.{}.required_fields", kind, *id),
                       "passed", "info", "declarative template required fields are present");
  // The counts lead, then the identity.
  return bj::value(bj::object{
      {"nodeCount", count_json(count_first_array(
                        item, {"/nodes", "/workflowDraft/nodes", "/flows/0/workflowDraft/nodes"}))},
      {"stepCount",
       count_json(count_first_array(item, {"/steps", "/workflowDraft/steps", "/flows/0/steps"}))},
      {"deliverableCount",
       count_json(count_first_array(item, {"/deliverables", "/artifactContracts"}))},
      {"id", *id},
      {"displayName", *name},
      {"kind", kind}});
}

std::optional<bj::value> summarize_capability_mapping(PluginValidationReport& report,
                                                      std::size_t index, const bj::value& item) {
  if (!item.is_object()) {
    push_package_finding(report, fmt::format("declarative.capability_mappings.{}.shape", index),
                         "failed", "error", "capability mapping must be a JSON object");
    return std::nullopt;
  }
  // As with templates, several spellings of the two ends are accepted, and the summary settles on
  // sourceCapabilityId and targetCapabilityId whichever was used.
  const auto source =
      json_object_first_string_of_keys(item, {"sourceCapabilityId", "fromCapabilityId", "source"});
  const auto target = json_object_first_string_of_keys(
      item, {"targetCapabilityId", "toCapabilityId", "capabilityId", "target"});
  if (!source || !target) {
    push_package_finding(
        report, fmt::format("declarative.capability_mappings.{}.required_fields", index),
        "failed", "error",
        fmt::format("capability mapping missing required fields: {}",
                    missing_fields({{"sourceCapabilityId", source.value_or("")},
                                    {"targetCapabilityId", target.value_or("")}})));
    return std::nullopt;
  }
  // Without its own id a mapping is named by the two capabilities it joins.
  const std::string id =
      json_object_first_string_of_keys(item, {"id"}).value_or(*source + "->" + *target);
  push_package_finding(report, fmt::format("declarative.capability_mapping.{}.required_fields", id),
                       "passed", "info", "capability mapping required fields are present");
  return bj::value(
      bj::object{{"id", id}, {"sourceCapabilityId", *source}, {"targetCapabilityId", *target}});
}

// The summaries of one declarative document's items; items that fail are left out.
std::vector<bj::value> summarize_section(PluginValidationReport& report,
                                         const std::optional<std::string>& text,
                                         std::string_view code, std::string_view wrapper,
                                         std::string_view kind) {
  std::vector<bj::value> out;
  auto items = parse_package_section(report, text, code, wrapper);
  if (!items) return out;
  // The index is the position in the document, so a failed item does not shift the numbers used
  // for those after it.
  for (std::size_t i = 0; i < items->size(); ++i) {
    // An empty kind selects the capability mapping reader; the template kinds pass their word,
    // which ends up in the finding codes and in the summary.
    auto summary = kind.empty() ? summarize_capability_mapping(report, i, (*items)[i])
                                : summarize_declarative_template(report, code, kind, i, (*items)[i]);
    if (summary) out.push_back(std::move(*summary));
  }
  return out;
}

bj::value finding_json(const PackageFinding& f) {
  return bj::object{
      {"code", f.code}, {"status", f.status}, {"message", f.message}, {"severity", f.severity}};
}

bj::value optional_json(const std::optional<bj::value>& v) { return v ? *v : bj::value(nullptr); }

bj::array list_json(const std::vector<bj::value>& items) {
  return bj::array(items.begin(), items.end());
}

}  // namespace

OrderedJson plugin_validation_report_json(const PluginValidationReport& r) {
  bj::array checks;
  for (const PackageFinding& f : r.checks) checks.push_back(finding_json(f));
  bj::array notes;
  for (const std::string& n : r.notes) notes.emplace_back(n);
  // Absent documents are written as null and empty lists as empty arrays, so the members are the
  // same for every report. The lifecycle state is a constant, because this pipeline does nothing
  // beyond validation.
  return OrderedJson(bj::object{
      {"status", r.status},
      {"lifecycleState", "validate-only"},
      {"plugin", optional_json(r.plugin)},
      {"envelope", optional_json(r.envelope)},
      {"candidateLockRecord", optional_json(r.candidate_lock_record)},
      {"permissions", list_json(r.permissions)},
      {"capabilityOverlays", list_json(r.capability_overlays)},
      {"routes", list_json(r.routes)},
      {"declarative", bj::object{{"workflowTemplates", list_json(r.workflow_templates)},
                                 {"workpackTemplates", list_json(r.workpack_templates)},
                                 {"capabilityMappings", list_json(r.capability_mappings)}}},
      {"localConnectorProjections", list_json(r.local_connector_projections)},
      {"compatibilityProjection", optional_json(r.compatibility_projection)},
      {"checks", std::move(checks)},
      {"notes", std::move(notes)}});
}

void push_package_finding(PluginValidationReport& report, std::string_view code,
                          std::string_view status, std::string_view severity,
                          std::string_view message) {
  // The record's members are ordered code, status, message, severity, while the parameters have
  // severity before message; the braces have to follow the record.
  report.checks.push_back(
      {std::string(code), std::string(status), std::string(message), std::string(severity)});
  // The status only gets worse: valid, then warning, then invalid. A warning after a failure
  // changes nothing, and "passed" and "skipped" leave it as it is. The severity is stored but has
  // no say.
  if (status == "failed") {
    report.status = "invalid";
  } else if (status == "warning" && report.status == "valid") {
    report.status = "warning";
  }
}

// The code also opens the message, so one helper words both digest fields. A digest missing from
// the envelope arrives here as empty text.
void check_digest_format(PluginValidationReport& report, std::string_view code,
                         std::string_view value) {
  if (is_sha256_digest_text(value)) {
    push_package_finding(report, code, "passed", "info", fmt::format("{} format is valid", code));
  } else {
    push_package_finding(report, code, "failed", "error",
                         fmt::format("{} must be sha256:<64 lowercase hex>", code));
  }
}

void check_digest_match(PluginValidationReport& report, std::string_view code,
                        std::string_view expected, std::string_view bytes) {
  const std::string computed = "sha256:" + sha256_hex_of_bytes(bytes);
  // Compares whole texts, the "sha256:" prefix included, so a digest in another spelling counts as
  // a mismatch even if it names the same bytes.
  if (computed == expected) {
    push_package_finding(report, code, "passed", "info",
                         fmt::format("{} matches {}", code, expected));
  } else {
    push_package_finding(report, code, "failed", "error",
                         fmt::format("{} mismatch: expected {}, got {}", code, expected, computed));
  }
}

std::optional<std::vector<bj::value>> parse_package_section(PluginValidationReport& report,
                                                            const std::optional<std::string>& text,
                                                            std::string_view code,
                                                            std::string_view wrapper_key) {
  auto parsed = parse_reported(report, text, code);
  if (!parsed) return std::nullopt;
  bj::value value = std::move(*parsed);
  if (value.is_object()) {
    // The section's own key comes first, then the two general ones. The first key present is taken
    // even if its value is not an array, and then the section fails without trying the others.
    for (std::string_view key :
         {wrapper_key, std::string_view("templates"), std::string_view("mappings")}) {
      if (bj::value* inner = value.get_object().if_contains(key)) {
        // The inner value lives inside the one being assigned, so it is moved out to a temporary
        // first; assigning it straight away would overwrite the object that owns it.
        bj::value taken = std::move(*inner);
        value = std::move(taken);
        break;
      }
    }
  }
  if (!value.is_array()) {
    push_package_finding(report, code, "failed", "error",
                         fmt::format("{} expected an array or wrapper object", code));
    return std::nullopt;
  }
  push_package_finding(report, code, "passed", "info", fmt::format("{} succeeded", code));
  // An empty array gives an empty list, while no result means that the document was absent or
  // failed. Only the failure leaves a finding.
  return std::vector<bj::value>(value.get_array().begin(), value.get_array().end());
}

std::string package_canonical_bytes(std::vector<BundleFile> files) {
  // Sorting by path makes the result independent of how the files were found, so a folder and an
  // archive with the same files give the same bytes. The vector is taken by value because it is
  // reordered here.
  std::stable_sort(files.begin(), files.end(),
                   [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
  std::string out("nuvra-plugin-package-v1");
  // Appended by itself because building a string from the literal stops at its end mark. The
  // heading, this byte and the layout below are part of what envelopes have digested, so a change
  // to any of them would break existing digests.
  out.push_back('\0');
  for (const BundleFile& f : files) {
    // Lengths go before path and content so that the borders cannot shift: path "ab" with content
    // "c" and path "a" with content "bc" would otherwise run together into the same bytes. For
    // manifest.json the first number is 13.
    put_u64(out, f.path.size());
    out += f.path;
    put_u64(out, f.content.size());
    out += f.content;
  }
  return out;
}

std::optional<std::string> portable_package_path(std::string_view path, std::string& why) {
  why.clear();
  // Has to come first, since has_control decodes the segments as UTF-8.
  if (!is_valid_utf8(path)) {
    why = "utf8";
    return std::nullopt;
  }
  // An absolute path is refused here; past this point the first segment can be empty only if the
  // whole path is.
  if (path.starts_with('/') || path.starts_with('\\')) {
    why = "not_portable";
    return std::nullopt;
  }
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  bool first = true;
  // Runs one step past the end so that the last segment is closed as well. Both kinds of slash
  // separate segments.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view segment = path.substr(start, i - start);
    start = i + 1;
    const bool leading = first;
    first = false;
    // A dot in front is refused while one further in is dropped: "./a" fails, "a/./b" becomes
    // "a/b".
    if (segment == "." && leading) {
      why = "not_portable";
      return std::nullopt;
    }
    if (segment.empty() || segment == ".") continue;
    // Looks for a first segment such as "C:", a letter-sized name followed by a colon, so "C:/x"
    // is refused while "a/C:" is not taken for a drive.
    const bool drive = leading && segment.size() == 2 && segment[1] == ':';
    // A parent segment is refused wherever it stands and not resolved, so "a/../b" fails although
    // it would stay inside the package.
    if (segment == ".." || drive || has_control(segment)) {
      why = "not_portable";
      return std::nullopt;
    }
    segments.push_back(segment);
  }
  if (segments.empty()) {
    why = "empty";
    return std::nullopt;
  }
  // Joined again with single forward slashes, which also removes empty segments: "a\b//c" becomes
  // "a/b/c".
  std::string out;
  for (std::string_view s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

std::string normalize_bundle_path(std::string_view path) {
  // Looser than portable_package_path: it turns the slashes, strips leading "./" pairs and refuses
  // nothing. The slashes must be turned first so that a leading ".\" is stripped too.
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.starts_with("./")) out.erase(0, 2);
  return out;
}

bool is_bundle_relevant_path(std::string_view p) {
  const std::string_view last =
      p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  // At most one slash allows for a single folder around the package: "plugin.json" and
  // "x/plugin.json" count, "x/y/plugin.json" does not. The dotted plugin files below may lie at
  // any depth.
  if (slash_count(p) <= 1 && (last == "plugin.json" || last == "mcp.json")) return true;
  for (std::string_view m : {".codex-plugin/plugin.json", ".claude-plugin/plugin.json"}) {
    if (p == m || p.ends_with("/" + std::string(m))) return true;
  }
  for (std::string_view m : {".mcp.json", ".app.json", "hooks/hooks.json"}) {
    if (p == m || p.ends_with("/" + std::string(m))) return true;
  }
  if (p.ends_with(".md") && slash_count(p) <= 1) return true;
  if (under(p, "hooks") && ends_with_any(p, {".json", ".sh", ".js", ".mjs", ".ts", ".py"}))
    return true;
  if (under(p, "agents") && ends_with_any(p, {".md", ".md.tmpl", ".yaml", ".yml"})) return true;
  if (under(p, "assets") && ends_with_any(p, {".png", ".svg", ".jpg", ".jpeg", ".webp"}))
    return true;
  // The slash in the suffix makes SKILL.md the whole file name, so "skills/x/SKILL.md" counts and
  // "skills/MYSKILL.md" does not.
  if (under(p, "skills") && p.ends_with("/SKILL.md")) return true;
  if (under(p, "commands") && ends_with_any(p, {".toml", ".md", ".md.tmpl"})) return true;
  return false;
}

Result<LoadedPluginPackage> load_plugin_package_source(std::string_view source,
                                                       std::string_view source_kind,
                                                       std::optional<std::uint64_t> expected_size) {
  // Trimmed once here, and the trimmed text is what the readers use and what ends up as the source
  // label.
  const std::string text(trim(source));
  if (text.empty()) return fail("plugin validate source is required");
  std::string kind = source_kind.empty() ? std::string("auto") : std::string(source_kind);
  if (kind != "auto" && kind != "url" && kind != "local_file" && kind != "local_directory") {
    return fail("unknown plugin source kind: {}", kind);
  }
  if (kind == "auto") {
    // The prefixes are compared in lowercase as written, and whatever lacks them is treated as a
    // path. A path that does not exist becomes "local_file", so the read below reports it by name.
    if (text.starts_with("http://") || text.starts_with("https://")) {
      kind = "url";
    } else {
      kind = is_dir_following(text) ? "local_directory" : "local_file";
    }
  }
  if (kind == "url") return load_link(text, expected_size);
  if (kind == "local_directory") return load_directory(fs::path(text), expected_size);
  auto bytes = read_whole(fs::path(text), "read plugin source file {} failed: {}");
  if (!bytes) return std::unexpected(bytes.error());
  // Compared before the bytes are parsed or unpacked, so a wrong file is reported as a size
  // mismatch and not by whatever its content would trigger.
  if (expected_size && *expected_size != bytes->size()) return fail("plugin_install_size_mismatch");
  return load_payload(fs::path(text).string(), "local_file", std::move(*bytes));
}

Result<PluginValidatedSource> validate_plugin_package_source(
    std::string_view source, std::string_view source_kind,
    std::optional<std::uint64_t> expected_size) {
  // From here on nothing is returned as an error: problems in the documents become findings, and
  // the caller has to read the report's status as well as the result.
  auto loaded = load_plugin_package_source(source, source_kind, expected_size);
  if (!loaded) return std::unexpected(loaded.error());
  LoadedPluginPackage& pkg = *loaded;
  PluginValidationReport report;
  push_package_finding(report, "source.read", "passed", "info",
                       fmt::format("Read plugin source as {}", kind_word(pkg.source_kind)));
  if (pkg.has_automation_payload) {
    report.notes.emplace_back(
        "automation/ payload detected; Phase 1 validate-only records it but does not parse or "
        "execute it.");
  }
  report.plugin = parse_record_document(report, pkg.payload_files[kManifest], "manifest.parse",
                                        read_nuvra_plugin_manifest);
  report.envelope = parse_record_document(report, pkg.payload_files[kEnvelope], "envelope.parse",
                                          read_nuvra_plugin_install_envelope);

  // The formats are tried in a fixed order and the first that yields a projection wins. They share
  // the report, so findings from an earlier attempt stay in it.
  report.compatibility_projection = project_agent_plugins_package(pkg.bundle_files, report);
  if (!report.compatibility_projection) {
    report.compatibility_projection = project_codex_plugin_package(pkg.bundle_files, report);
  }
  if (!report.compatibility_projection) {
    report.compatibility_projection = project_claude_plugin_package(pkg.bundle_files, report);
  }
  if (report.compatibility_projection) {
    // Put into the record's written form if it reads as one; otherwise the projection stays as the
    // reader built it.
    if (auto projection = read_plugin_compatibility_projection(*report.compatibility_projection)) {
      report.compatibility_projection = record_written_value(*projection);
    }
  }
  // Depends on the parsed manifest and not on the file being there. A foreign package whose
  // manifest.json fails to parse is foreign too, but the failed parse has already made the report
  // invalid.
  const bool foreign = report.compatibility_projection.has_value() && !report.plugin;

  report.capability_overlays = parse_capability_overlays(report, pkg.payload_files[kCapabilities]);
  report.permissions = parse_list_document(report, pkg.payload_files[kPermissions],
                                           "permissions.parse", "permissions",
                                           &permission_declaration_error);
  report.routes = parse_list_document(report, pkg.payload_files[kRoutes], "routes.parse", "routes",
                                      &route_declaration_error);
  // Runs after the lists are checked and before the required-field checks and the lock record,
  // which both read the written forms.
  carry_written_forms(report.permissions, read_plugin_permission_declaration);
  carry_written_forms(report.routes, read_plugin_route_declaration);

  report.workflow_templates =
      summarize_section(report, pkg.payload_files[kWorkflowTemplates],
                        "declarative.workflow_templates.parse", "workflowTemplates",
                        "workflow_template");
  report.workpack_templates =
      summarize_section(report, pkg.payload_files[kWorkpackTemplates],
                        "declarative.workpack_templates.parse", "workpackTemplates",
                        "workpack_template");
  report.capability_mappings =
      summarize_section(report, pkg.payload_files[kCapabilityMappings],
                        "declarative.capability_mappings.parse", "capabilityMappings", "");
  // Asks for summaries, not for documents, so a section whose items all failed does not add the
  // preview finding.
  if (!report.workflow_templates.empty() || !report.workpack_templates.empty() ||
      !report.capability_mappings.empty()) {
    push_package_finding(report, "declarative.preview_only", "passed", "info",
                         "L0 declarative payload parsed as preview-only; no executable route or "
                         "contribution is registered.");
    report.notes.emplace_back(
        "L0 declarative payload is validate-only: workflow/workpack templates and capability "
        "mappings are summarized but not installed, executed, or registered.");
  }
  if (auto connectors = parse_package_section(report, pkg.payload_files[kLocalConnectors],
                                              "local_connectors.parse", "localConnectors")) {
    for (std::size_t i = 0; i < connectors->size(); ++i) {
      if (auto projection = parse_local_connector_projection(report, i, (*connectors)[i])) {
        report.local_connector_projections.push_back(std::move(*projection));
      }
    }
  }

  // These pointers lead into the report, so its plugin and envelope must not be replaced while
  // they are in use; the report is moved out only at the very end.
  const bj::value* manifest = report.plugin ? &*report.plugin : nullptr;
  const bj::value* publisher = member(report.plugin, "publisher");
  if (!manifest && foreign) {
    push_package_finding(report, "manifest.present", "skipped", "info",
                         "Foreign plugin package detected; Nuvra manifest.json is not required "
                         "for validate-only compatibility projection.");
  } else if (!manifest) {
    push_package_finding(report, "manifest.present", "failed", "error",
                         "manifest.json is required for a complete validate-only report.");
  } else {
    const bj::value* schema = member(report.plugin, "schemaVersion");
    // The number must be held as an unsigned 64-bit value; a 1 stored as a signed integer would
    // give the warning. This relies on the form in which the record is written.
    if (schema == nullptr || !schema->is_uint64() || schema->get_uint64() != 1) {
      push_package_finding(
          report, "manifest.schema_version", "warning", "warning",
          fmt::format("manifest schemaVersion {} differs from supported 1", value_text(schema)));
    }
    check_required(report, "manifest.required_fields", "manifest",
                   {{"id", field_text(manifest, "id")},
                    {"displayName", field_text(manifest, "displayName")},
                    {"version", field_text(manifest, "version")},
                    {"publisher.id", field_text(publisher, "id")},
                    {"publisher.displayName", field_text(publisher, "displayName")}});
  }

  const bj::value* envelope = report.envelope ? &*report.envelope : nullptr;
  if (!envelope && foreign) {
    push_package_finding(report, "envelope.present", "skipped", "info",
                         "Foreign plugin package detected; install-envelope.json is not "
                         "required and no lock record will be produced.");
  } else if (!envelope) {
    push_package_finding(report, "envelope.present", "warning", "warning",
                         "install-envelope.json was not provided; digest binding can only be "
                         "previewed.");
  } else {
    const bj::value* schema = member(report.envelope, "schemaVersion");
    if (schema == nullptr || !schema->is_uint64() || schema->get_uint64() != 1) {
      push_package_finding(
          report, "envelope.schema_version", "warning", "warning",
          fmt::format("envelope schemaVersion {} differs from supported 1", value_text(schema)));
    }
    const std::string manifest_digest = field_text(envelope, "manifestDigest");
    const std::string package_digest = field_text(envelope, "packageDigest");
    check_digest_format(report, "envelope.manifest_digest", manifest_digest);
    check_digest_format(report, "envelope.package_digest", package_digest);
    // With no parsed manifest there is nothing to compare the envelope with. The three comparisons
    // add a finding on a mismatch only, so silence here means agreement.
    if (manifest) {
      if (field_text(envelope, "pluginId") != field_text(manifest, "id")) {
        push_package_finding(report, "envelope.plugin_match", "failed", "error",
                             "envelope pluginId does not match manifest id");
      }
      if (field_text(envelope, "version") != field_text(manifest, "version")) {
        push_package_finding(report, "envelope.version_match", "failed", "error",
                             "envelope version does not match manifest version");
      }
      if (field_text(envelope, "publisherId") != field_text(publisher, "id")) {
        push_package_finding(report, "envelope.publisher_match", "failed", "error",
                             "envelope publisherId does not match manifest publisher.id");
      }
    }
    // Digests the document's original bytes from the slot and not the written form in the report,
    // where spacing and key order may differ. It therefore also runs for a manifest that failed to
    // parse.
    if (pkg.payload_files[kManifest]) {
      check_digest_match(report, "digest.manifest", manifest_digest, *pkg.payload_files[kManifest]);
    }
    // Zip archives and native folders have these bytes. An envelope loaded as a lone JSON document
    // does not, and its package digest stays unchecked with a "skipped" finding that leaves the
    // status alone.
    if (pkg.package_canonical_bytes) {
      check_digest_match(report, "digest.package", package_digest, *pkg.package_canonical_bytes);
    } else {
      push_package_finding(report, "digest.package", "skipped", "info",
                           "packageDigest match skipped because no package bytes were provided");
    }
  }

  // The id is part of the finding's code, so a permission without one is reported under a code
  // with an empty middle part.
  for (const bj::value& p : report.permissions) {
    check_required(report, fmt::format("permission.{}.required_fields", field_text(&p, "id")),
                   "permission",
                   {{"permission.id", field_text(&p, "id")},
                    {"permission.kind", field_text(&p, "kind")},
                    {"permission.displayName", field_text(&p, "displayName")},
                    {"permission.description", field_text(&p, "description")}});
  }
  for (const bj::value& c : report.capability_overlays) {
    check_required(report, fmt::format("capability.{}.required_fields", field_text(&c, "id")),
                   "capability overlay",
                   {{"capability.id", field_text(&c, "id")},
                    {"capability.capabilityId", field_text(&c, "capabilityId")},
                    {"capability.displayName", field_text(&c, "displayName")}});
  }

  if (!foreign) {
    // The manifest's value wins and the envelope fills the gaps, so a lone envelope can supply all
    // three identities by itself.
    const auto pick = [&](const std::string& first, const std::string& second) {
      return !first.empty() ? first : second;
    };
    const std::string plugin_id =
        pick(field_text(manifest, "id"), field_text(envelope, "pluginId"));
    const std::string version =
        pick(field_text(manifest, "version"), field_text(envelope, "version"));
    const std::string publisher_id =
        pick(field_text(publisher, "id"), field_text(envelope, "publisherId"));
    // Built whenever the three identities are known, whatever the status of the report. Having a
    // candidate record is therefore no sign that the package is valid.
    if (!plugin_id.empty() && !version.empty() && !publisher_id.empty()) {
      bj::array granted;
      for (const bj::value& p : report.permissions) granted.emplace_back(field_text(&p, "id"));
      const auto digest = [&](std::string_view key) -> bj::value {
        // Null means that there was no envelope at all, while an envelope without the field gives
        // empty text.
        if (!envelope) return nullptr;
        return bj::value(field_text(envelope, key));
      };
      // Only looks whether a signature text is there. Nothing verifies it, which is what the
      // "present_unverified" word tells the reader of the record.
      const bj::value* signature = member(report.envelope, "signature");
      report.candidate_lock_record = bj::object{
          {"schemaVersion", 1},
          {"pluginId", plugin_id},
          {"version", version},
          {"publisherId", publisher_id},
          {"source", pkg.source_label},
          {"manifestDigest", digest("manifestDigest")},
          {"packageDigest", digest("packageDigest")},
          {"signatureStatus",
           signature != nullptr && signature->is_string() ? "present_unverified" : "missing"},
          {"lifecycleState", "validate-only"},
          {"trustLevel", "community-unreviewed"},
          {"grantedPermissionsSnapshot", std::move(granted)}};
    }
  }
  // The archive bytes are handed on beside the report, and are unset for sources that were not a
  // zip archive.
  return PluginValidatedSource{std::move(report), std::move(pkg.zip_payload)};
}

Result<std::string> plugin_archive_package_digest(std::string archive) {
  // Refuses other content up front, because this path goes straight to load_zip and skips the
  // sorting that load_payload does for JSON. The label given to load_zip has no part in the
  // digest.
  if (!is_zip_archive(archive)) return fail("plugin package archive is not a zip archive");
  NUVRA_TRY_LET(LoadedPluginPackage loaded,
                load_zip("archive", "local_file", std::move(archive)));
  if (!loaded.package_canonical_bytes) return fail("plugin package archive has no package bytes");
  return "sha256:" + sha256_hex_of_bytes(*loaded.package_canonical_bytes);
}

Result<PluginValidationReport> validate_plugin_package(std::string_view source,
                                                       std::string_view source_kind) {
  // For callers that want the report alone: no size is expected, and the archive bytes are dropped
  // with the rest of the result.
  NUVRA_TRY_LET(PluginValidatedSource validated,
                validate_plugin_package_source(source, source_kind, std::nullopt));
  return std::move(validated.report);
}

}  // namespace nuvra::domain::plugins
