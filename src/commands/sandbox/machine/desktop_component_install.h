// Installs a signed sandbox image from the product's download host: the release index, the
// checked manifest and signature, and the image archive streamed into the store root's download
// folder; the archive is unpacked into the image store as its candidate, its SBOM must name the
// expected image, and the smoke test promotes or rejects it. The chat image and the VM desktop
// component share the job; only their store roots, release lines and SBOM names differ.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/sandbox/image_smoke.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

struct DesktopComponentProgress {
  std::string stage;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  friend bool operator==(const DesktopComponentProgress&,
                         const DesktopComponentProgress&) = default;
};
NUVRA_RECORD(DesktopComponentProgress, "DesktopComponentProgress", field("stage", &T::stage),
             field("received", &T::received), field("total", &T::total))

using DesktopComponentReporter = std::function<void(const DesktopComponentProgress&)>;

// Fetches `url` into `sink` piece by piece, refusing more than `limit` bytes; `received` is
// called with the running count. Errors: "sandbox_desktop_component_source_invalid",
// "sandbox_desktop_component_unpublished", "sandbox_desktop_component_download_failed",
// "sandbox_desktop_component_too_large", or the sink's own error.
using DesktopComponentDownloader = std::function<Status(
    const std::string& url, std::uint64_t limit,
    const std::function<Status(std::string_view)>& sink,
    const std::function<void(std::uint64_t)>& received)>;

inline constexpr std::string_view kDesktopReleasePath = "/sandbox-vm-windows-desktop";
inline constexpr std::string_view kDesktopSbomName = "nuvra-sandbox-vm-desktop-x86_64";
inline constexpr std::string_view kChatImageReleasePath = "/sandbox-vm-windows";
inline constexpr std::string_view kChatSbomName = "nuvra-sandbox-vm-x86_64";

inline constexpr std::uint64_t kMaxSandboxArchiveBytes = 4'294'967'296;
inline constexpr std::uint64_t kReleaseIndexLimit = 65'536;
inline constexpr std::uint64_t kReleaseManifestLimit = 262'144;
inline constexpr std::size_t kDownloadBufferBytes = 1'048'576;

// The download host's prefix ("https://" and the host): NUVRA_ENDPOINT_SANDBOX_DOWNLOAD when
// set, else the product's.
std::string sandbox_download_base();

// The URL starts with the download host's prefix, then "/", and its path holds no ".." and no
// "@"; the prefix is an HTTPS one (plain HTTP only for a loopback host).
bool is_sandbox_download_url(std::string_view url, std::string_view download_base);

// The plain HTTP(S) downloader over the program's client: no redirect followed, 20 s to
// connect, an hour for the whole request; 2xx only, 404 is "unpublished".
DesktopComponentDownloader http_desktop_component_downloader();

// Copies what `feed` hands its sink into the new file `path` (never over an existing one),
// refusing more than `cap` bytes, and flushes it to disk; `progress` gets the running total.
// Errors: "sandbox_desktop_component_write_failed", "sandbox_desktop_component_too_large", or
// the feed's own (a download's errors).
using DownloadSink = std::function<Status(std::string_view)>;
using DownloadFeed = std::function<Status(const DownloadSink&)>;
Result<std::uint64_t> copy_download_to_file(const std::filesystem::path& path,
                                            const DownloadFeed& feed, std::uint64_t cap,
                                            const std::function<void(std::uint64_t)>& progress);

// The image kind an install serves.
struct SandboxImageKind {
  std::string_view release_path;
  std::string_view sbom_name;
};

// Verifies the offered manifest and signature against the store's current image, downloads the
// archive, installs it as the candidate, checks its SBOM name and runs the smoke test. Answers
// the release sequence of the installed (or already current) image. Every failure leaves the
// store's current image in place.
Result<std::uint64_t> run_sandbox_image_install_job(
    const std::filesystem::path& store_root, std::string_view manifest_bytes,
    std::string_view signature_bytes, const std::string& archive_url,
    std::uint64_t max_archive_bytes, std::string_view expected_sbom_name,
    const DesktopComponentDownloader& download, const DesktopComponentReporter& report,
    const nuvra::sandbox::SmokeRunner& smoke);

// Reads the release index of `kind` from the download host, checks the entry's URLs and the
// manifest's digest, fetches the signature and runs the install job into `store_root`.
Result<std::uint64_t> install_from_release_index(const std::filesystem::path& store_root,
                                                 const DesktopComponentDownloader& download,
                                                 const DesktopComponentReporter& report,
                                                 std::string_view download_base,
                                                 const SandboxImageKind& kind,
                                                 const nuvra::sandbox::SmokeRunner& smoke);

// The current image of the store at <store root>/runtime/sandbox-vm. A store written in the
// earlier form (an "images" list whose first entry is the installed one) is still read.
struct InstalledSandboxImage {
  std::string identity;
  std::optional<std::uint64_t> release_sequence;
};
std::optional<InstalledSandboxImage> installed_sandbox_image(const std::filesystem::path& store_root);

}  // namespace nuvra::commands::sandbox
