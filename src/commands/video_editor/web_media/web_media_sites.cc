// The site table and the downloader message mapping.
#include "commands/video_editor/web_media/web_media_sites.h"

#include <array>
#include <utility>
#include <vector>

#include "utils/text.h"

namespace nuvra::commands::video_editor::web_media {

namespace {

// Pairs a domain with its display name; several domains may share one name. Entries must be
// lowercase and without a trailing dot, because the host is brought to that form before the
// comparison. A full host such as "drive.google.com" covers itself and its subdomains but not
// "docs.google.com".
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kSites = {{
    {"youtube.com", "YouTube"},
    {"youtu.be", "YouTube"},
    {"bilibili.com", "Bilibili"},
    {"b23.tv", "Bilibili"},
    {"tiktok.com", "TikTok"},
    {"douyin.com", "Douyin"},
    {"iesdouyin.com", "Douyin"},
    {"vimeo.com", "Vimeo"},
    {"instagram.com", "Instagram"},
    {"facebook.com", "Facebook"},
    {"fb.watch", "Facebook"},
    {"x.com", "X"},
    {"twitter.com", "X"},
    {"twitch.tv", "Twitch"},
    {"dailymotion.com", "Dailymotion"},
    {"dai.ly", "Dailymotion"},
    {"rumble.com", "Rumble"},
    {"streamable.com", "Streamable"},
    {"loom.com", "Loom"},
    {"drive.google.com", "Google Drive"},
    {"dropbox.com", "Dropbox"},
    {"dl.dropboxusercontent.com", "Dropbox"},
    {"ted.com", "TED"},
    {"archive.org", "Internet Archive"},
}};

// These are searched for in lowercased output, so a marker with a capital letter would never
// match. They match anywhere in the text, not just in the line that becomes the detail.
constexpr std::array<std::string_view, 9> kLoginMarkers = {
    "sign in", "log in",       "login",          "cookies",       "not a bot",
    "private video", "members only", "age-restricted", "authentication"};

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Picks one line to quote: the last one containing "ERROR", or else the last line, trimmed and cut
// to 240 characters. The lines are views into the output, and only the chosen one is copied.
std::string detail_of(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound is inclusive so that empty output still yields one empty line. For "a\n" the second
  // pass starts at 2, the size, finds an empty line and stops without adding it.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The newline that ends the last line opens no empty line after it.
    if (end == output.size() && line.empty() && !lines.empty()) break;
    lines.push_back(line);
    if (end == output.size()) break;
    start = end + 1;
  }
  std::string_view chosen = lines.empty() ? std::string_view() : lines.back();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // The search is case-sensitive, so a usage message with a lowercase "error:" does not count
    // and is chosen only as the last line.
    if (it->find("ERROR") != std::string_view::npos) {
      chosen = *it;
      break;
    }
  }
  return std::string(truncate_chars(trim(chosen), 240));
}

}  // namespace

WebMediaUrlKind classify_web_media_url(std::string_view host, std::string_view path) {
  // An empty host is never a site or a stream, even when the path ends in ".m3u8".
  if (host.empty()) return {};
  std::string name = ascii_lower(host);
  while (name.ends_with('.')) name.pop_back();
  for (const auto& [domain, display] : kSites) {
    // A suffix counts only after a dot. "notyoutube.com" ends with "youtube.com", but the byte
    // before it, at 14 - 11 - 1 = 2, is 't'. The size check comes first so that this index cannot
    // wrap below zero.
    if (name == domain ||
        (name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.')) {
      return {WebMediaUrlKind::Kind::kKnownSite, std::string(display)};
    }
  }
  // Tested after the table, so a playlist address on a known site is still reported as that site.
  if (ascii_lower(path).ends_with(".m3u8")) return {WebMediaUrlKind::Kind::kStream, {}};
  return {};
}

std::string map_site_downloader_error(std::string_view output, std::string_view site_label) {
  const std::string lower = ascii_lower(output);
  const std::string detail = detail_of(output);
  const std::string label(site_label);
  // Login markers are tried first, so output that mentions both signing in and the size limit is
  // reported as a login problem.
  for (std::string_view marker : kLoginMarkers) {
    if (lower.find(marker) != std::string::npos) {
      return "video_web_media_login_required: " + label +
             " asks for a signed-in account for this video. Nuvra does not use the user's "
             "accounts for this; ask the user to download it and give you the file (" +
             detail + ")";
    }
  }
  if (lower.find("file is larger than max-filesize") != std::string::npos) {
    return "video_web_media_too_large: video files are limited to 300 MB; pick a shorter or "
           "smaller version";
  }
  if (lower.find("unsupported url") != std::string::npos) {
    return "video_web_media_not_media: " + label + " has no video at this address (" + detail + ")";
  }
  return "video_web_media_site_failed: " + label + " could not be downloaded (" + detail + ")";
}

}  // namespace nuvra::commands::video_editor::web_media
