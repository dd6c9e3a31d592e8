// One picture, sound or video downloaded from a public web address into a folder's
// "Artifacts/web", named by its SHA-256 digest and detected type. Every hop is checked for a
// public address and pinned to it; redirects are followed by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include "domain/video_editor/web_media/web_media_types.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::web_media {

inline constexpr int kMaxWebMediaRedirects = 5;

struct WebMediaSite {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> uploader;
  std::optional<std::string> license;
};

struct FetchedWebMedia {
  std::filesystem::path absolute_path;
  std::string project_relative_path;
  std::string digest;
  std::string final_url;
  std::optional<WebMediaSite> site;
  WebMediaType media_type;
  std::uint64_t bytes = 0;
};

// The trimmed address when it is absolute http(s) with a host and no user name or password;
// else "video_web_media_url_invalid".
Result<std::string> check_web_media_url(std::string_view address);
// Every "web_http" becomes "video_web_media".
std::string rename_web_http_error_code(std::string_view text);

// The addresses a host may be reached at, all public; errors "video_web_media_private_address"
// and "video_web_media_dns_failed". Names listed in NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS (tests
// only) stand for the loopback address.
Result<std::vector<std::string>> check_public_web_media_host(const std::string& host,
                                                             std::uint16_t port);

// "<root>/Artifacts/web", each level made when missing and else required to be its own
// canonical path: "video_web_media_write_failed: ..." or "video_web_media_path_invalid".
Result<std::filesystem::path> prepare_web_artifacts_folder(const std::filesystem::path& root);

// The HTTP client's pinned resolution entry ("host:port:address,...") of an absolute address
// whose host passes the public check above.
Result<std::string> pin_public_web_media_address(std::string_view address);

// `root` is the canonical project folder.
Result<FetchedWebMedia> fetch_web_media_to_artifacts(const std::filesystem::path& root,
                                                     std::string_view address,
                                                     std::optional<std::string_view> required_kind);

// The same GET as the download (public hops only, pinned, redirects by hand, a 2xx status),
// its body handed to `on_chunk` piece by piece. A local or private host, or one that does not
// resolve, is refused in the public-address guard's own words ("web_http_private_address",
// "web_http_dns_failed"). `in_body` tells a break in the body, or an
// error of `on_chunk` (its text unchanged), from a refused request (the fetcher's code).
struct WebStreamFailure {
  std::string text;
  bool in_body = false;
};
std::expected<void, WebStreamFailure> stream_web_media_response(
    std::string_view address, const std::function<Status(std::string_view chunk)>& on_chunk);

// A media file already on disk copied into "<root>/Artifacts/web" under its digest and the
// extension its first bytes give; no final URL and no site. "video_web_media_failed" when the
// source cannot be opened, read or measured, bare "video_web_media_not_media" for other files.
Result<FetchedWebMedia> import_local_file_to_web_artifacts(const std::filesystem::path& root,
                                                           const std::filesystem::path& source);

}  // namespace nuvra::domain::video_editor::web_media
