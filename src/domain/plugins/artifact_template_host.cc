// Artifact template host request checks, entrypoint resolution and package fingerprint.
#include "domain/plugins/artifact_template_host.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Plain ASCII ranges are compared instead of calling isalnum, so the answer does not depend on the
// locale and a byte above 0x7F, negative where char is signed, simply matches no range. The limit
// counts bytes, and the empty string fails.
bool portable_identifier(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// A name passes when taking its last path component changes nothing: "a/deck.pptx" yields
// "deck.pptx" and fails. POSIX treats a backslash as an ordinary character, so "a\deck.pptx" would
// survive that comparison and needs its own search.
bool bare_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  return fs::path(name).filename().string() == name && name.find('\\') == std::string_view::npos;
}

bool non_blank_within(std::string_view text, std::size_t max_bytes) {
  return !is_blank(text) && text.size() <= max_bytes;
}

// The returned view points into string literals, so it stays valid after the call. Matching is
// exact and case-sensitive, and no value means the kind is unknown.
std::optional<std::string_view> extension_of_kind(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKinds = {{
      {"image", "png"},
      {"email", "txt"},
      {"slack", "txt"},
      {"document", "docx"},
      {"spreadsheet", "xlsx"},
      {"presentation", "pptx"},
  }};
  for (const auto& [k, extension] : kKinds) {
    if (k == kind) return extension;
  }
  return std::nullopt;
}

// Every failure to read the tree, a file's bytes included, leaves the package unavailable.
std::unexpected<Error> unavailable() { return fail("provider_package_unavailable"); }

// Subfolders' entries first, then the folder's own files and links, each in name order.
Status walk(const fs::path& root, const fs::path& folder, bj::array& out) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // The error_code overloads keep the loop from throwing. A failed open or increment ends it with
  // `ec` set, and the check after the loop turns that into a failure instead of digesting a
  // partial listing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return unavailable();
  // Directory iteration has no guaranteed order, so without this sort the same package could give
  // different digests. The order is by bytes: "B.txt" comes before "a.txt".
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const fs::path& entry : entries) {
    // The status of the link itself is read, so a link to a folder is not a directory here. That
    // keeps the recursion from leaving the tree or looping through links.
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) return unavailable();
    if (fs::is_directory(status)) NUVRA_TRY(walk(root, entry, out));
  }
  for (const fs::path& entry : entries) {
    // Paths are taken relative to the root, so a package keeps its digest when its folder moves.
    // The computation is purely lexical and resolves no link.
    const fs::path relative = entry.lexically_relative(root);
    if (relative.empty()) return unavailable();
    std::string path = relative.generic_string();
    std::replace(path.begin(), path.end(), '\\', '/');
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) return unavailable();
    if (fs::is_symlink(status)) {
      // The target is recorded as text and not opened, so a dangling link is still listed, and a
      // change in the content behind a link outside the package goes unnoticed.
      const fs::path target = fs::read_symlink(entry, ec);
      if (ec) return unavailable();
      out.emplace_back(
          bj::object{{"path", path}, {"type", "symlink"}, {"target", target.string()}});
    } else if (!fs::is_directory(status)) {
      // Whatever is neither link nor folder lands here, sockets and other special files included,
      // and one that cannot be hashed fails the whole walk. Folders get no entry of their own.
      auto digest = sha256_hex_of_file(entry.string());
      if (!digest) return unavailable();
      out.emplace_back(bj::object{{"path", path}, {"type", "file"}, {"digest", *digest}});
    }
  }
  return ok();
}

}  // namespace

Status validate_artifact_template_operation(const ArtifactTemplateOperation& r) {
  const auto invalid = [] { return fail("provider_request_invalid"); };
  const bool create = r.tool_id == "create";
  if (!create && r.tool_id != "update") return invalid();
  if (!portable_identifier(r.idempotency_key, 128) || !non_blank_within(r.display_name, 64) ||
      !non_blank_within(r.description, 600)) {
    return invalid();
  }
  const auto extension = extension_of_kind(r.kind);
  if (!extension || !bare_file_name(r.reference_file_name)) return invalid();
  // extension() gives the last suffix with its dot, so "DECK.PPTX" gives ".PPTX", which becomes
  // "pptx" for the comparison. The empty test must come first, because substr(1) throws on an
  // empty string.
  const std::string file_extension = fs::path(r.reference_file_name).extension().string();
  if (file_extension.empty() || ascii_lowercase(file_extension.substr(1)) != *extension) {
    return invalid();
  }
  if (r.reference_bytes.empty() || r.reference_bytes.size() > kArtifactTemplateFileLimit) {
    return invalid();
  }
  // The signature contains no zero byte, so the view built from the literal spans all eight bytes.
  // Nothing after them is parsed, and a preview of exactly these bytes passes.
  constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
  if (r.preview_bytes.size() < 8 || r.preview_bytes.size() > kArtifactTemplateFileLimit ||
      !std::string_view(r.preview_bytes).starts_with(kPngSignature)) {
    return invalid();
  }
  // A gallery kind is required for images and forbidden for the other kinds, so a stray value is
  // refused and not ignored.
  if (r.kind == "image") {
    if (!r.gallery_kind || (*r.gallery_kind != "product-design" && *r.gallery_kind != "imagegen")) {
      return invalid();
    }
  } else if (r.gallery_kind) {
    return invalid();
  }
  // Create must carry neither target field and update must carry both. The presence test comes
  // before the dereference and relies on short-circuiting.
  if (create) {
    if (r.target_skill_id || r.target_skill_dir) return invalid();
  } else if (!r.target_skill_id || !portable_identifier(*r.target_skill_id, 64) ||
             !r.target_skill_dir) {
    return invalid();
  }
  return ok();
}

Result<fs::path> resolve_provider_entrypoint(const fs::path& package_dir,
                                             std::string_view relative_entrypoint) {
  const fs::path relative(relative_entrypoint);
  // The empty test also protects the dereference of begin(). Only a leading "." is refused here:
  // "./bin/run.py" fails, while "bin/./run.py" goes on and is normalized by canonical().
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
      relative.has_root_directory() || *relative.begin() == ".") {
    return fail("provider_entrypoint_invalid");
  }
  // A ".." is refused wherever it stands, even in "bin/../bin/run.py", which would end up inside
  // the package again.
  for (const fs::path& part : relative) {
    if (part == "..") return fail("provider_entrypoint_invalid");
  }
  std::error_code ec;
  // canonical() follows links and needs the path to exist, so a missing file is reported here as
  // unavailable, before the containment test below.
  const fs::path resolved = fs::canonical(package_dir / relative, ec);
  if (ec) return fail("provider_entrypoint_unavailable");
  // Comparing by component keeps "/x/pkg-other/run.py" out of "/x/pkg", which a plain string
  // prefix would let in. `package_dir` must already be canonical, or a link among its own
  // components would make files inside it look outside.
  auto inside =
      std::mismatch(package_dir.begin(), package_dir.end(), resolved.begin(), resolved.end());
  if (inside.first != package_dir.end() || !fs::is_regular_file(resolved, ec)) {
    return fail("provider_entrypoint_invalid");
  }
  return resolved;
}

Result<std::string> plugin_package_tree_digest(const fs::path& package_dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(package_dir, ec);
  // canonical() also succeeds on a plain file, so the folder test is needed separately.
  if (ec || !fs::is_directory(root, ec)) return unavailable();
  bj::array entries;
  NUVRA_TRY(walk(root, root, entries));
  // The digest covers the serialized text, so renaming or reordering the fields that walk() writes
  // changes the digest of any package with entries. An empty package hashes "[]".
  return "sha256:" + sha256_hex_of_bytes(bj::serialize(entries));
}

}  // namespace nuvra::domain::plugins
