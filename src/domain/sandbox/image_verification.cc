/*
 * Decides whether a sandbox image may be used, first from its signed manifest alone and later from
 * the folder it was installed into. The installed checks share one path: the manifest on disk is
 * tied to the identity, architecture and release sequence the caller gives, and only then are
 * files hashed, the tree searched for extras, or tools and SBOM examined. No result is kept
 * between calls, so each check reads the disk again. Contradictions with the manifest come back as
 * StoreStateInvalid, a lacking tool or attestation as ContractIncompatible.
 */
#include "domain/sandbox/image_verification.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "proto/setup_request.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;
using enum SandboxImageErrorKind;

namespace {

std::unexpected<SandboxImageErrorKind> fail_kind(SandboxImageErrorKind kind) {
  return std::unexpected(kind);
}

// Used for buffers on the stack, so raising it costs stack space in both reading loops.
constexpr std::size_t kHashChunk = 65'536;

// The whole of a pinned file of at most `limit` bytes (a larger one is StoreStateInvalid).
ImageResult<std::string> read_pinned(const fs::path& path, std::uint64_t limit) {
  auto pin = open_pinned_file(path);
  if (!pin) return std::unexpected(pin.error());
  struct stat st {};
  if (::fstat(pin->last().fd(), &st) != 0) return fail_kind(kStoreIo);
  // Refuses an oversized file before any of it is read into memory.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail_kind(kStoreStateInvalid);
  std::string bytes;
  char chunk[kHashChunk];
  for (;;) {
    const ssize_t n = ::read(pin->last().fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_kind(map_io_error_kind(errno));
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    // The size from fstat may be out of date by now. A file that grows while being read is stopped
    // at most one chunk past the limit.
    if (bytes.size() > limit) return fail_kind(kStoreStateInvalid);
  }
  return bytes;
}

// Components compared one by one, so "a/b" and "a\b" are the same path.
std::vector<std::string> components(std::string_view relative) {
  // Empty parts are dropped, so "/a//b/" gives the same two components as "a/b".
  std::vector<std::string> out;
  std::string part;
  for (char c : relative) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) out.push_back(std::move(part));
      // A moved-from string has no specified content, so it is cleared before the next component
      // is collected.
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

}  // namespace

std::optional<SandboxImageVerifier> sandbox_image_verifier() {
  auto key = sandbox_image::image_signing_key();
  if (!key) return std::nullopt;
  return SandboxImageVerifier{std::move(*key)};
}

// Hashes the bytes as they stand: a change of white space alone gives another identity.
std::string sandbox_image_identity(std::string_view manifest_bytes) {
  return sha256_hex_of_bytes(manifest_bytes);
}

ImageResult<VerifiedSandboxImage> verify_sandbox_image_manifest(
    const SandboxImageVerifier& verifier, std::string_view manifest_bytes,
    std::string_view signature_bytes, std::uint64_t minimum_release_sequence) {
  auto verified = sandbox_image::verify_signed_manifest(verifier.key, manifest_bytes,
                                                        signature_bytes, 1,
                                                        minimum_release_sequence);
  if (!verified) return std::unexpected(verified.error());
  // The original bytes travel with the parsed manifest, because an installed image is checked
  // against their hash and signature, which JSON written anew might not match.
  return VerifiedSandboxImage{verified->manifest_digest, std::move(verified->manifest),
                              std::string(manifest_bytes), std::string(signature_bytes)};
}

ImageResult<SandboxImageManifest> load_installed_image_manifest(
    const SandboxImageVerifier& verifier, const fs::path& image_dir, std::string_view identity,
    SandboxImageArchitecture architecture, std::uint64_t release_sequence) {
  // The folder itself is checked before anything inside it is opened.
  if (auto real = require_real_directory(image_dir, GuardSide::kVerification); !real)
    return std::unexpected(real.error());
  auto manifest_bytes = read_pinned(image_dir / "manifest.json", kMaxManifestBytes);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  // Ties the file to the caller's identity first; a manifest that is validly signed but belongs to
  // another image stops here.
  if (sandbox_image_identity(*manifest_bytes) != identity) return fail_kind(kStoreStateInvalid);
  auto signature = read_pinned(image_dir / "manifest.sig", kMaxSignatureBytes);
  if (!signature) return std::unexpected(signature.error());
  if (!sandbox_image::verify_manifest_signature(verifier.key, *manifest_bytes, *signature))
    return fail_kind(kStoreStateInvalid);
  // Parsed only once identity and signature both hold.
  auto manifest = sandbox_image::read_sandbox_image_manifest(*manifest_bytes);
  // check_manifest_contents returns something only when it objects. The release sequence must
  // equal the recorded one, whereas a newly offered manifest is held to a minimum.
  if (!manifest || sandbox_image::check_manifest_contents(*manifest) ||
      manifest->schema_version != 2 || manifest->architecture != architecture ||
      manifest->release_sequence != release_sequence)
    return fail_kind(kStoreStateInvalid);
  return std::move(*manifest);
}

ImageStatus verify_installed_sandbox_image(const SandboxImageVerifier& verifier,
                                           std::string_view identity,
                                           SandboxImageArchitecture architecture,
                                           std::uint64_t release_sequence,
                                           const fs::path& image_dir) {
  auto manifest =
      load_installed_image_manifest(verifier, image_dir, identity, architecture, release_sequence);
  if (!manifest) return std::unexpected(manifest.error());
  // The store's own two files are added by hand; the rest of the set comes from the manifest's
  // list as each file passes.
  std::set<std::string> expected = {"manifest.json", "manifest.sig"};
  for (const auto& file : manifest->files) {
    const fs::path path = image_dir / file.path;
    // Listed paths are joined to the folder, so each must be shown to stay inside it before it is
    // opened.
    if (auto within = require_path_within(image_dir, path); !within) return within;
    auto pin = open_pinned_file(path);
    if (!pin) return std::unexpected(pin.error());
    const int fd = pin->last().fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_kind(kStoreIo);
    // A wrong size is refused without hashing the content.
    if (static_cast<std::uint64_t>(st.st_size) != file.size) return fail_kind(kStoreStateInvalid);
    // Read at most one byte past the listed size: a file that grew hashes differently.
    Sha256Hasher hasher;
    // With a listed size of 3000, up to 3001 bytes are hashed, and the extra one is enough to
    // change the digest.
    std::uint64_t left = file.size + 1;
    char chunk[kHashChunk];
    while (left > 0) {
      const ssize_t n = ::read(fd, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_kind(map_io_error_kind(errno));
      if (n == 0) break;
      hasher.update(std::string_view(chunk, static_cast<std::size_t>(n)));
      left -= static_cast<std::uint64_t>(n);
    }
    if (hasher.hex_final() != file.sha256) return fail_kind(kStoreStateInvalid);
    expected.insert(file.path);
  }
  // The loop proved that each listed file is present and unchanged; this last step proves the
  // reverse, that nothing unlisted lies beside them.
  return check_image_tree(image_dir, image_dir, expected);
}

// Walks the tree with `root` fixed and `dir` going down one level per call. It refuses extras
// only: a listed file that is missing goes unnoticed here, so callers must have opened the files
// themselves.
ImageStatus check_image_tree(const fs::path& root, const fs::path& dir,
                             const std::set<std::string>& expected) {
  // Held until this call returns, so a parent folder stays pinned while its subfolders are walked.
  auto pin = pin_directory_chain(dir);
  if (!pin) return std::unexpected(pin.error());
  if (auto real = require_real_directory(dir, GuardSide::kVerification); !real) return real;
  std::vector<std::vector<std::string>> wanted;
  for (const auto& path : expected) wanted.push_back(components(path));
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return fail_kind(map_io_error_kind(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno set to zero beforehand
  // tells the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  const int listed = errno;
  ::closedir(listing);
  if (listed != 0) return fail_kind(map_io_error_kind(listed));
  for (const auto& name : names) {
    const fs::path path = dir / name;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and hide it from the next check.
    if (::lstat(path.c_str(), &st) != 0) return fail_kind(map_io_error_kind(errno));
    if (S_ISLNK(st.st_mode)) return fail_kind(kStoreStateInvalid);
    const auto relative = components(path.lexically_relative(root).generic_string());
    if (S_ISDIR(st.st_mode)) {
      // A folder is accepted only as a true prefix of a listed path. With "image/kernel" listed,
      // "image" passes, while an empty folder "image/extra" or a folder named "image/kernel" is
      // refused.
      const bool on_the_way = std::ranges::any_of(wanted, [&](const auto& w) {
        return w.size() > relative.size() && std::equal(relative.begin(), relative.end(), w.begin());
      });
      if (!on_the_way) return fail_kind(kStoreStateInvalid);
      if (auto inner = check_image_tree(root, path, expected); !inner) return inner;
    } else if (std::ranges::find(wanted, relative) == wanted.end()) {
      // Whatever is neither a link nor a folder must match a listed path in full.
      return fail_kind(kStoreStateInvalid);
    }
  }
  return {};
}

ImageStatus check_image_tool_versions(const SandboxImageVerifier& verifier,
                                      const fs::path& image_dir, std::string_view identity,
                                      SandboxImageArchitecture architecture,
                                      std::uint64_t release_sequence) {
  auto manifest =
      load_installed_image_manifest(verifier, image_dir, identity, architecture, release_sequence);
  if (!manifest) return std::unexpected(manifest.error());
  // The version must match exactly; a newer Node does not count.
  const bool node = std::ranges::any_of(manifest->tools, [](const auto& tool) {
    return tool.key == sandbox_image::SandboxImageToolKey::kNode &&
           tool.version == kRequiredNodeVersion;
  });
  if (!node) return fail_kind(kContractIncompatible);
  return {};
}

ImageStatus check_image_root_attestation(const SandboxImageVerifier& verifier,
                                         const fs::path& image_dir, std::string_view identity,
                                         SandboxImageArchitecture architecture,
                                         std::uint64_t release_sequence) {
  // Runs first, so an image with the wrong Node is refused before its SBOM is read. The manifest
  // is then loaded and checked a second time, as that call returns only a status.
  if (auto tools = check_image_tool_versions(verifier, image_dir, identity, architecture,
                                             release_sequence);
      !tools)
    return tools;
  auto manifest =
      load_installed_image_manifest(verifier, image_dir, identity, architecture, release_sequence);
  if (!manifest) return std::unexpected(manifest.error());
  const auto sbom = std::ranges::find_if(manifest->files, [](const auto& file) {
    return file.kind == sandbox_image::SandboxImageFileKind::kSbom;
  });
  if (sbom == manifest->files.end()) return fail_kind(kContractIncompatible);
  const fs::path path = image_dir / sbom->path;
  if (auto within = require_path_within(image_dir, path); !within) return within;
  // Bounds the memory used, since the whole document is read at once.
  if (sbom->size > kMaxSbomBytes) return fail_kind(kStoreStateInvalid);
  auto bytes = read_pinned(path, std::min<std::uint64_t>(sbom->size, kMaxSbomBytes));
  if (!bytes) return std::unexpected(bytes.error());
  // The other files are not hashed on this path, so the SBOM must be matched against the manifest
  // here before its content is believed.
  if (bytes->size() != sbom->size || sha256_hex_of_bytes(*bytes) != sbom->sha256)
    return fail_kind(kStoreStateInvalid);
  if (!image_attests_egress_relay(*bytes)) return fail_kind(kContractIncompatible);
  return {};
}

bool image_attests_egress_relay(std::string_view sbom_bytes) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(sbom_bytes, ec);
  // Text that does not parse counts as no attestation, the same answer as a missing list.
  if (ec) return false;
  const auto* fixed = json_at_pointer(doc, "/nuvraRootAttestation/fixedBinaries");
  if (fixed == nullptr || !fixed->is_array()) return false;
  // One matching entry is enough, and malformed entries beside it are passed over. The digest is
  // checked for its form only, not compared with a file.
  return std::ranges::any_of(fixed->as_array(), [](const boost::json::value& entry) {
    if (!entry.is_object()) return false;
    const auto* path = entry.as_object().if_contains("path");
    const auto* digest = entry.as_object().if_contains("sha256");
    return path && path->is_string() && path->as_string() == "/usr/libexec/nuvra-egress-relay" &&
           digest && digest->is_string() && proto::is_lower_hex_digest(digest->as_string());
  });
}

// Nothing returned means that the image passed; otherwise the text names the failure.
std::optional<std::string> verify_sandbox_image_package(const SandboxImageDescription& image,
                                                        const fs::path& image_dir) {
  auto verifier = sandbox_image_verifier();
  if (!verifier) return "sandbox_image_verifier_unavailable";
  // The particular error kind is dropped here, so callers see one text for every failed
  // verification.
  if (!verify_installed_sandbox_image(*verifier, image.identity, image.architecture,
                                      image.release_sequence, image_dir))
    return "sandbox_image_verify_failed";
  return std::nullopt;
}

}  // namespace nuvra::sandbox
