// Site pages and HLS playlists fetched by yt-dlp behind a private loopback proxy, checked,
// named by their digest and moved into the project's "Artifacts/web".
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/video_editor/web_media/web_media_download.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::web_media {

namespace fs = std::filesystem;

struct SiteDownload {
  fs::path path;
  boost::json::value info;  // null when the downloader printed none
};

struct SiteMediaMetadata {
  std::string site;
  std::optional<std::string> webpage_url, title, uploader, license;
};

inline constexpr std::string_view kSiteFormatSelector =
    "best[protocol^=http][ext=mp4][height<=1080][protocol~='^(https?|m3u8(_native)?|http_dash_"
    "segments)$']/bv*[protocol^=http][ext=mp4][height<=1080][protocol~='^(https?|m3u8(_native)?|"
    "http_dash_segments)$']+ba[protocol^=http][ext=m4a][protocol~='^(https?|m3u8(_native)?|http_"
    "dash_segments)$']/best[protocol^=http][ext=mp4][protocol~='^(https?|m3u8(_native)?|http_"
    "dash_segments)$']/bv*[height<=1080][ext=mp4][protocol~='^(https?|m3u8(_native)?|http_dash_"
    "segments)$']+ba[ext=m4a][protocol~='^(https?|m3u8(_native)?|http_dash_segments)$']/"
    "best[height<=1080][protocol~='^(https?|m3u8(_native)?|http_dash_segments)$']/"
    "best[protocol~='^(https?|m3u8(_native)?|http_dash_segments)$']";

// The bare failure of a site download, with no cause after the code: the cause (a listing
// or read error of the download folder) is not for the user.
std::unexpected<Error> web_media_site_failed_error();

std::optional<boost::json::value> last_json_line(std::string_view text);
std::optional<std::string> info_json_text_field(const boost::json::value& info,
                                                std::string_view key);
SiteMediaMetadata site_media_metadata(const boost::json::value& info, std::string_view fallback);
std::optional<fs::path> largest_output_file(const fs::path& folder);

// The downloader's environment changes: every inherited "*_proxy" variable removed, and
// NO_PROXY / no_proxy set to ",".
std::map<std::string, std::optional<std::string>> site_downloader_environment();

// `time_limit` is the product's ten minutes; tests shorten it.
Result<SiteDownload> download_site_media(
    std::string_view url, std::optional<std::string_view> site_name, const fs::path& folder,
    std::chrono::milliseconds time_limit = std::chrono::minutes(10));

Result<fs::path> remux_mpegts_to_mp4(const fs::path& file, const fs::path& folder);

Result<domain::video_editor::web_media::FetchedWebMedia> import_site_media(
    const fs::path& root, std::string_view url, std::optional<std::string_view> site_name);

}  // namespace nuvra::commands::video_editor::web_media
