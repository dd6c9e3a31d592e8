// Signed sandbox images as both the service and the desktop read them: the error kinds, the
// manifest (manifest.json) with its content rules, and its Ed25519 signature (manifest.sig)
// checked with the publisher key built into the program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::sandbox_image {


// The values index the text table in image_error_text, so the order here and there must change
// together. Errors about the archive contents and the store share the type with the manifest
// checks.
enum class SandboxImageError : std::uint8_t {
  kSignatureInvalid,
  kManifestInvalid,
  kArchitectureMismatch,
  kHostIncompatible,
  kContractIncompatible,
  kDowngradeRejected,
  kArchiveDigestMismatch,
  kArchiveLayoutInvalid,
  kArchiveFileMismatch,
  kDiskSpaceInsufficient,
  kStoreIo,
  kStoreStateInvalid,
};
// Expects a declared enumerator, since the value is used as an index unchecked. The view refers to
// constant text and stays valid for the life of the program.
std::string_view image_error_text(SandboxImageError error);

// Schema 2 manifests must name x86_64, and verify_signed_manifest accepts nothing else; arm64 can
// still pass the content rules under schemas 1 and 3.
enum class SandboxImageArchitecture { kArm64, kX86_64 };
NUVRA_STRING_ENUM(SandboxImageArchitecture, "SandboxImageArchitecture",
                  value(SandboxImageArchitecture::kArm64, "arm64"),
                  value(SandboxImageArchitecture::kX86_64, "x86_64"))
enum class SandboxImageFileKind {
  // The first two kinds are optional in a manifest; the other six must each appear exactly once.
  kContainmentFixture,
  kForeignHostJsonlRelay,
  kGuestRunner,
  kInitrd,
  kKernel,
  kLicenseBundle,
  kRootDisk,
  kSbom,
};
// The quoted names are the texts used in manifest.json. They are covered by the signature, so a
// renamed text no longer matches manifests that are already signed.
NUVRA_STRING_ENUM(SandboxImageFileKind, "SandboxImageFileKind",
                  value(SandboxImageFileKind::kContainmentFixture, "containment_fixture"),
                  value(SandboxImageFileKind::kForeignHostJsonlRelay, "foreign_host_jsonl_relay"),
                  value(SandboxImageFileKind::kGuestRunner, "guest_runner"),
                  value(SandboxImageFileKind::kInitrd, "initrd"),
                  value(SandboxImageFileKind::kKernel, "kernel"),
                  value(SandboxImageFileKind::kLicenseBundle, "license_bundle"),
                  value(SandboxImageFileKind::kRootDisk, "root_disk"),
                  value(SandboxImageFileKind::kSbom, "sbom"))
enum class SandboxImageToolKey {
  // Every key listed here must appear once in a manifest, with the install path that
  // check_manifest_contents gives it.
  kGit,
  kNode,
  kNpm,
  kCorepack,
  kPnpm,
  kYarn,
  kBun,
  kPython,
  kUv,
  kCargo,
  kRustc,
  kGo,
};
NUVRA_STRING_ENUM(
    SandboxImageToolKey, "SandboxImageToolKey", value(SandboxImageToolKey::kGit, "git"),
    value(SandboxImageToolKey::kNode, "node"), value(SandboxImageToolKey::kNpm, "npm"),
    value(SandboxImageToolKey::kCorepack, "corepack"), value(SandboxImageToolKey::kPnpm, "pnpm"),
    value(SandboxImageToolKey::kYarn, "yarn"), value(SandboxImageToolKey::kBun, "bun"),
    value(SandboxImageToolKey::kPython, "python"), value(SandboxImageToolKey::kUv, "uv"),
    value(SandboxImageToolKey::kCargo, "cargo"), value(SandboxImageToolKey::kRustc, "rustc"),
    value(SandboxImageToolKey::kGo, "go"))

struct SandboxImageArchive {
  // Only "tar.gz" passes the content rules.
  std::string format;
  // The digest of the archive as compressed; uncompressed_sha256 is that of the tar inside it. The
  // manifest check looks only at the form of both, not at an archive.
  std::string sha256;
  // Zero is refused for both sizes, so a default value never passes as a real one.
  std::uint64_t compressed_size = 0;
  std::string uncompressed_sha256;
  std::uint64_t uncompressed_size = 0;
};
// The JSON keys are in camel case while the members are not, so each name is spelled out and both
// sides must be kept in step.
NUVRA_RECORD(SandboxImageArchive, "SandboxImageArchive", field("format", &T::format),
             field("sha256", &T::sha256), field("compressedSize", &T::compressed_size),
             field("uncompressedSha256", &T::uncompressed_sha256),
             field("uncompressedSize", &T::uncompressed_size), deny_unknown_fields())

struct SandboxImageFile {
  SandboxImageFileKind kind = SandboxImageFileKind::kKernel;
  // A relative path with forward slashes, checked by check_image_file_path and then matched
  // exactly against the name fixed for its kind.
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  // Permission bits, written as a decimal number in the JSON: 493 for executables (octal 0755) and
  // 420 for the rest (octal 0644).
  std::uint32_t mode = 0;
};
NUVRA_RECORD(SandboxImageFile, "SandboxImageFile", field("kind", &T::kind), field("path", &T::path),
             field("sha256", &T::sha256), field("size", &T::size), field("mode", &T::mode),
             deny_unknown_fields())

struct SandboxImageTool {
  SandboxImageToolKey key = SandboxImageToolKey::kGit;
  // Free text for the content rules, apart from being non-empty and without surrounding
  // whitespace; it is not compared with any expected version.
  std::string version;
  // An absolute path inside the guest, unlike the relative paths of SandboxImageFile.
  std::string path;
};
NUVRA_RECORD(SandboxImageTool, "SandboxImageTool", field("key", &T::key),
             field("version", &T::version), field("path", &T::path), deny_unknown_fields())

struct SandboxImageManifest {
  // Selects the host family and so which of the four optional fields below must be present: 1
  // takes only the macOS version, 2 (Windows) and 3 (Linux) take the other three.
  std::uint32_t schema_version = 0;
  std::uint32_t guest_contract_version = 0;
  SandboxImageArchitecture architecture = SandboxImageArchitecture::kX86_64;
  // Compared with the caller's minimum to refuse downgrades. It starts at 1, since zero is
  // invalid.
  std::uint64_t release_sequence = 0;
  std::optional<std::string> minimum_macos_version;
  std::optional<std::string> host_platform;
  std::optional<std::string> backend;
  std::optional<std::string> disk_format;
  // The inclusive range of contract versions the image works with. A minimum above the maximum is
  // refused as kContractIncompatible.
  std::uint32_t minimum_contract_version = 0;
  std::uint32_t maximum_contract_version = 0;
  std::uint64_t source_date_epoch = 0;
  std::string source_digest;
  std::string build_recipe_digest;
  // An RFC 3339 date and time with an offset. It is checked for form only and not compared with
  // source_date_epoch or the clock.
  std::string created_at;
  SandboxImageArchive archive;
  std::vector<SandboxImageFile> files;
  std::vector<SandboxImageTool> tools;
};
// Optional members are marked omissible here; whether one may really be absent depends on the
// schema version and is decided in check_manifest_contents.
NUVRA_RECORD(
    SandboxImageManifest, "SandboxImageManifest", field("schemaVersion", &T::schema_version),
    field("guestContractVersion", &T::guest_contract_version),
    field("architecture", &T::architecture), field("releaseSequence", &T::release_sequence),
    field("minimumMacosVersion", &T::minimum_macos_version).omissible(),
    field("hostPlatform", &T::host_platform).omissible(), field("backend", &T::backend).omissible(),
    field("diskFormat", &T::disk_format).omissible(),
    field("minimumNuvraSandboxContractVersion", &T::minimum_contract_version),
    field("maximumNuvraSandboxContractVersion", &T::maximum_contract_version),
    field("sourceDateEpoch", &T::source_date_epoch), field("sourceDigest", &T::source_digest),
    field("buildRecipeDigest", &T::build_recipe_digest), field("createdAt", &T::created_at),
    field("archive", &T::archive), field("files", &T::files), field("tools", &T::tools),
    deny_unknown_fields())

std::optional<SandboxImageManifest> read_sandbox_image_manifest(std::string_view bytes);
// An empty result means the manifest passed. It knows nothing of the signature or the running
// host, which verify_signed_manifest handles.
std::optional<SandboxImageError> check_manifest_contents(const SandboxImageManifest& manifest);
bool check_image_file_path(std::string_view path);
bool is_rfc3339_date_time(std::string_view text);

// The built-in publisher key (32 bytes), or SignatureInvalid when none decodes.
std::optional<std::string> image_signing_key();
// 64 raw bytes, or Base64 text with at most one trailing line feed; strict Ed25519 over the
// context "nuvra.sandbox-image.manifest.v1" and a zero byte, then the manifest bytes.
bool verify_manifest_signature(std::string_view key, std::string_view manifest_bytes,
                               std::string_view signature_bytes);

// The lower-case hexadecimal SHA-256 of the bytes: the identity of an image's manifest.
std::string manifest_digest_hex(std::string_view bytes);

// The result of verify_signed_manifest once every check has passed. It owns copies of both inputs,
// so it outlives the caller's buffers.
struct VerifiedManifest {
  SandboxImageManifest manifest;
  std::string manifest_digest;
  // The bytes that were verified, as they came.
  std::string manifest_bytes;
  // Kept as received, raw or Base64, so the pair can be passed to verify_signed_manifest again.
  std::string signature_bytes;
};
// The checks in their order: sizes, signature, reader, content rules, then the host: x86_64,
// schema 2, contract version 1 within range, release sequence at least the minimum.
std::expected<VerifiedManifest, SandboxImageError> verify_signed_manifest(
    std::string_view key, std::string_view manifest_bytes, std::string_view signature_bytes,
    std::uint32_t contract_version, std::uint64_t minimum_release_sequence);

}  // namespace nuvra::sandbox_image
