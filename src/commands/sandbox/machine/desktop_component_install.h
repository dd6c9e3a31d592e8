// Installs from the product's download host: the release index, the signed manifest and the
// image archive fetched with progress. The desktop component's archive is unpacked into a
// staging folder beside its store and put in place by rename, and the store's state replaced
// atomically last; a crash at any point leaves the old state or the new one, and what an
// interrupted install left behind is cleared by the next one. The chat commands' VM image goes
// into the sandbox image store as its candidate and becomes current after its smoke test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
// called with the running count. Errors: "sandbox_desktop_component_download_failed",
// "sandbox_desktop_component_too_large", or the sink's own error.
using DesktopComponentDownloader = std::function<Status(
    const std::string& url, std::uint64_t limit,
    const std::function<Status(std::string_view)>& sink,
    const std::function<void(std::uint64_t)>& received)>;

inline constexpr std::string_view kDesktopReleasePath = "/sandbox-vm-windows-desktop";
inline constexpr std::string_view kDesktopImagePrefix = "nuvra-sandbox-vm-desktop-x86_64";
inline constexpr std::string_view kChatImageReleasePath = "/sandbox-vm-windows";
inline constexpr std::string_view kChatImagePrefix = "nuvra-sandbox-vm-x86_64";

// The download host's base URL: NUVRA_ENDPOINT_SANDBOX_DOWNLOAD when set, else the product's.
std::string sandbox_download_base();

// The plain HTTP(S) downloader over the program's client.
DesktopComponentDownloader http_desktop_component_downloader();

// Installs the release the index names into the component's store below `desktop_dir`;
// returns the installed release sequence.
// The release sequence the component's store recorded for its image, when it recorded one.
std::optional<std::uint64_t> recorded_release_sequence(const std::filesystem::path& desktop);

Result<std::uint64_t> install_desktop_component_from_index(
    const std::filesystem::path& desktop_dir, const DesktopComponentDownloader& download,
    std::string_view download_base, std::string_view index_url, std::string_view release_path,
    std::string_view image_prefix, const DesktopComponentReporter& report);

// The chat commands' VM image of the release the index names, installed into the sandbox image
// store below `storage_root` and promoted by its smoke test; returns the release sequence.
Result<std::uint64_t> install_sandbox_image_from_release_index(
    const std::filesystem::path& storage_root, const DesktopComponentDownloader& download,
    std::string_view download_base, std::string_view index_url,
    const DesktopComponentReporter& report,
    const nuvra::sandbox::SmokeRunner& smoke = nuvra::sandbox::run_sandbox_vm_helper);

}  // namespace nuvra::commands::sandbox
