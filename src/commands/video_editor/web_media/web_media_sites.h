// Which web addresses are pages of known video sites or HLS playlists, and how the site
// downloader's failure output becomes a message for the agent and the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::commands::video_editor::web_media {

struct WebMediaUrlKind {
  enum class Kind { kKnownSite, kStream, kNotSite };
  Kind kind = Kind::kNotSite;
  std::string site_name;  // for a known site
};

// `host` as the URL has it (may be empty) and the URL's path without the query.
WebMediaUrlKind classify_web_media_url(std::string_view host, std::string_view path);

std::string map_site_downloader_error(std::string_view output, std::string_view site_label);

}  // namespace nuvra::commands::video_editor::web_media
