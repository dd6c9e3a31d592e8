// The desktop's checks of signed sandbox images: a newly offered manifest and its signature,
// an installed image folder file by file (nothing missing, changed, extra or linked), and the
// readiness checks the command runner asks for before it boots an image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/sandbox/image_guards.h"
#include "proto/sandbox_image.h"

namespace nuvra::sandbox {

using sandbox_image::SandboxImageArchitecture;
using sandbox_image::SandboxImageManifest;

inline constexpr std::size_t kMaxManifestBytes = 1'048'576;
inline constexpr std::size_t kMaxSignatureBytes = 4'096;
inline constexpr std::uint64_t kMaxSbomBytes = 33'554'432;
inline constexpr std::string_view kRequiredNodeVersion = "24.15.0";

// The built-in publisher key, checked as a curve point.
struct SandboxImageVerifier {
  std::string key;
};
std::optional<SandboxImageVerifier> sandbox_image_verifier();

// Lower-case hex SHA-256 of the exact manifest.json bytes.
std::string sandbox_image_identity(std::string_view manifest_bytes);

struct VerifiedSandboxImage {
  std::string identity;
  SandboxImageManifest manifest;
  std::string manifest_bytes;
  std::string signature_bytes;
};

// A newly offered image for this host: Windows, x86_64, contract version 1, a release
// sequence of at least `minimum_release_sequence`.
ImageResult<VerifiedSandboxImage> verify_sandbox_image_manifest(
    const SandboxImageVerifier& verifier, std::string_view manifest_bytes,
    std::string_view signature_bytes, std::uint64_t minimum_release_sequence);

// The installed manifest, equal to the expected identity, signed, valid, for this host and of
// the expected architecture and release sequence; any drift is StoreStateInvalid.
ImageResult<SandboxImageManifest> load_installed_image_manifest(
    const SandboxImageVerifier& verifier, const std::filesystem::path& image_dir,
    std::string_view identity, SandboxImageArchitecture architecture,
    std::uint64_t release_sequence);

// Every listed file at its size and digest, and nothing else in the folder.
ImageStatus verify_installed_sandbox_image(const SandboxImageVerifier& verifier,
                                           std::string_view identity,
                                           SandboxImageArchitecture architecture,
                                           std::uint64_t release_sequence,
                                           const std::filesystem::path& image_dir);

// The folder below `root` holds exactly the `expected` relative paths and the folders on the
// way to them; no link anywhere.
ImageStatus check_image_tree(const std::filesystem::path& root, const std::filesystem::path& dir,
                             const std::set<std::string>& expected);

// The installed image's node tool is exactly the version the runner needs.
ImageStatus check_image_tool_versions(const SandboxImageVerifier& verifier,
                                      const std::filesystem::path& image_dir,
                                      std::string_view identity,
                                      SandboxImageArchitecture architecture,
                                      std::uint64_t release_sequence);
// The tool check, then an SBOM (at most 32 MiB, at its size and digest) attesting the egress
// relay.
ImageStatus check_image_root_attestation(const SandboxImageVerifier& verifier,
                                         const std::filesystem::path& image_dir,
                                         std::string_view identity,
                                         SandboxImageArchitecture architecture,
                                         std::uint64_t release_sequence);

// The SBOM's "/nuvraRootAttestation/fixedBinaries" lists /usr/libexec/nuvra-egress-relay with a
// lower-case hex SHA-256.
bool image_attests_egress_relay(std::string_view sbom_bytes);

struct SandboxImageDescription {
  std::string identity;
  SandboxImageArchitecture architecture = SandboxImageArchitecture::kX86_64;
  std::uint64_t release_sequence = 0;
};
// Nothing, or "sandbox_image_verifier_unavailable" / "sandbox_image_verify_failed".
std::optional<std::string> verify_sandbox_image_package(const SandboxImageDescription& image,
                                                        const std::filesystem::path& image_dir);

}  // namespace nuvra::sandbox
