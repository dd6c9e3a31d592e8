// Pickers, directory scans and small text and number operations other subsystems call.
#include "commands/capability_runtime/video_auto_edit/neighbour_pickers.h"

#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/json/object.hpp>

#include "domain/connectors/catalog/notion_properties.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace fs = std::filesystem;
namespace catalog = domain::connectors::catalog;
namespace {

// Trims the text and tests it against the set in lower case, but returns it in its own case. The
// insert is both test and record, so a hit is marked as taken at once. Blank text returns before
// the insert and never enters the set.
std::optional<std::string> pass_seen(std::string_view text, SeenTexts& seen) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (!seen.insert(lowercase_unicode(trimmed)).second) return std::nullopt;
  return std::string(trimmed);
}

// Here n limits how many positions are examined, not how many usable values are found. A null from
// the simplifier means nothing usable, and the search moves on.
template <class Simplify>
std::optional<boost::json::value> first_simplified(const std::vector<boost::json::value>& values,
                                                   std::size_t n, Simplify simplify) {
  for (std::size_t i = 0; i < values.size() && i < n; ++i) {
    boost::json::value simplified = simplify(values[i]);
    if (!simplified.is_null()) return simplified;
  }
  return std::nullopt;
}

// Only the part after the last dot counts, so "clip.mp4.part" has the extension "part". A name
// without a dot matches nothing.
bool extension_in(const fs::path& path, const std::vector<std::string>& extensions) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = ascii_lowercase(std::string_view(name).substr(dot + 1));
  for (const std::string& wanted : extensions)
    if (ascii_lowercase(wanted) == ext) return true;
  return false;
}

// Entries in listing order; an unreadable directory gives none.
template <class Visit>
bool each_entry(const fs::path& directory, Visit visit) {
  // The visitor returns false to stop the scan. The error_code overloads are used so that a
  // missing or unreadable directory ends in a return value and not in an exception.
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!visit(*it)) break;
  }
  // A scan cut short by the visitor or by an iteration error still returns true. Only a directory
  // that could not be opened gives false, and the pickers below tell that case from their still
  // empty result.
  return true;
}

// The check follows symbolic links, so a link to a regular file counts. If the status cannot be
// read, the answer is false and the entry is skipped.
bool is_file_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec);
}

// Accepts any number of leading "#" and reads the first six hex digits; anything after them, such
// as an alpha pair, is ignored. "#ff8000" gives 255, 128, 0. Fewer than six characters or a
// non-hex digit gives no colour.
std::optional<std::array<int, 3>> parse_hex_colour(std::string_view text) {
  while (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() < 6) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<int, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    rgb[i] = hi * 16 + lo;
  }
  return rgb;
}

}  // namespace

// Values without a string at that path are passed over, and so are overviews already in the set.
// Because a hit is recorded, a second call with the same list and set moves on to the next
// different overview.
std::optional<std::string> first_research_overview(const std::vector<boost::json::value>& values,
                                                   SeenTexts& seen) {
  for (const boost::json::value& value : values) {
    const boost::json::value* overview = json_at_pointer(value, "/researchDossier/overview");
    if (!overview || !overview->is_string()) continue;
    if (auto hit = pass_seen(overview->get_string(), seen)) return hit;
  }
  return std::nullopt;
}

// When the caller passes the set that first_research_overview used, a text taken there is refused
// here too, whatever its case.
std::optional<std::string> first_unseen_record_text(
    const std::vector<std::optional<std::string>>& record_texts, SeenTexts& seen) {
  for (const auto& text : record_texts) {
    if (!text) continue;
    if (auto hit = pass_seen(*text, seen)) return hit;
  }
  return std::nullopt;
}

std::optional<std::string> first_non_blank_text(const std::vector<boost::json::value>& values) {
  for (const boost::json::value& value : values) {
    const auto* text = value.if_string();
    if (!text) continue;
    std::string_view trimmed = trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// The id may be of any JSON type except null, so an object or a number is returned as it stands.
std::optional<boost::json::value> first_present_id(const std::vector<boost::json::value>& values,
                                                   std::size_t n) {
  for (std::size_t i = 0; i < values.size() && i < n; ++i) {
    const auto* object = values[i].if_object();
    if (!object) continue;
    const auto* id = object->if_contains("id");
    if (id && !id->is_null()) return *id;
  }
  return std::nullopt;
}

// The "type" string names the member that holds the value: {"type":"number","number":4} hands 4 to
// the flattening. A missing member is passed on as null.
std::optional<boost::json::value> first_simplified_typed_value(
    const std::vector<boost::json::value>& values, std::size_t n) {
  return first_simplified(values, n, [](const boost::json::value& v) -> boost::json::value {
    const auto* object = v.if_object();
    if (!object) return nullptr;
    const auto* type = object->if_contains("type");
    if (!type || !type->is_string()) return nullptr;
    const auto* member = object->if_contains(type->get_string());
    return catalog::flatten_notion_property_value(type->get_string(),
                                                  member ? *member : boost::json::value());
  });
}

std::optional<boost::json::value> first_simplified_option(
    const std::vector<boost::json::value>& values, std::size_t n) {
  return first_simplified(values, n, catalog::notion_option_name);
}

std::optional<boost::json::value> first_simplified_user(
    const std::vector<boost::json::value>& values, std::size_t n) {
  return first_simplified(values, n, catalog::flatten_notion_user);
}

std::optional<fs::path> newest_file_with_extension(const fs::path& directory,
                                                   const std::vector<std::string>& extensions) {
  std::optional<fs::path> best;
  // Kept apart from the path because a file can be chosen without a known time.
  std::optional<fs::file_time_type> best_time;
  each_entry(directory, [&](const fs::directory_entry& entry) {
    if (!is_file_entry(entry) || !extension_in(entry.path(), extensions)) return true;
    std::error_code ec;
    fs::file_time_type time = entry.last_write_time(ec);
    // A file whose time cannot be read serves only as a fallback. It is taken if nothing is chosen
    // yet, and since best_time stays unset, the next match with a readable time replaces it.
    if (ec) {
      if (!best) best = entry.path();
      return true;
    }
    // On equal times the first one listed stays.
    if (!best_time || time > *best_time) {
      best = entry.path();
      best_time = time;
    }
    return true;
  });
  return best;
}

// The standard library leaves directory order unspecified, so "first" means first listed, not
// first by name.
std::optional<fs::path> first_file_entry(const fs::path& directory) {
  std::optional<fs::path> hit;
  each_entry(directory, [&](const fs::directory_entry& entry) {
    if (!is_file_entry(entry)) return true;
    hit = entry.path();
    return false;
  });
  return hit;
}

std::optional<fs::path> largest_file_entry(const fs::path& directory) {
  std::optional<fs::path> best;
  std::uintmax_t best_size = 0;
  each_entry(directory, [&](const fs::directory_entry& entry) {
    if (!is_file_entry(entry)) return true;
    std::error_code ec;
    std::uintmax_t size = entry.file_size(ec);
    // An unreadable size counts as zero, so such a file can be chosen but gives way to the next
    // file listed.
    if (ec) size = 0;
    // With ">=" the last listed of several equally large files wins, unlike the newest-file scan,
    // where the first one stays.
    if (!best || size >= best_size) {
      best = entry.path();
      best_size = size;
    }
    return true;
  });
  return best;
}

std::optional<fs::path> first_pdf_file(const fs::path& directory) {
  std::optional<fs::path> hit;
  each_entry(directory, [&](const fs::directory_entry& entry) {
    if (!extension_in(entry.path(), {"pdf"})) return true;
    hit = entry.path();
    return false;
  });
  return hit;
}

// Collects the indented block that follows a key. Blank lines are skipped without ending the
// block, and the first line that starts with neither space nor tab ends it.
std::vector<std::string> indented_continuation_lines(
    const std::vector<std::string>& lines_after_key) {
  std::vector<std::string> out;
  for (const std::string& line : lines_after_key) {
    // This test must come before front(), which is undefined on an empty string.
    if (is_blank(line)) continue;
    if (line.front() != ' ' && line.front() != '\t') break;
    out.emplace_back(trim(line));
  }
  return out;
}

// The offset is the count of lines numbered before, so an offset of 9 starts at "10. ".
std::vector<std::string> numbered_lines(const std::vector<std::string>& texts, std::size_t offset) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back(std::to_string(offset + i + 1) + ". " + texts[i]);
  return out;
}

std::vector<std::string> label_with_detail(
    const std::vector<std::pair<std::string, std::string>>& items, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size() && i < n; ++i)
    out.push_back(items[i].second + " (" + items[i].first + ")");
  return out;
}

// Straight-line distance in RGB as a percentage of the black to white distance, one result per
// pair in input order. An unreadable colour counts as the full 100.
std::vector<double> colour_distance_percent(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<double> out;
  out.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    auto ca = parse_hex_colour(a), cb = parse_hex_colour(b);
    if (!ca || !cb) {
      out.push_back(100.0);
      continue;
    }
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
      double d = (*ca)[i] - (*cb)[i];
      sum += d * d;
    }
    // 441.673 is the square root of 3 * 255 * 255. Scaling by 1000, rounding, then dividing by 10
    // leaves one decimal: a distance of 1 gives 2.26, then 2, then 0.2.
    out.push_back(std::round(std::sqrt(sum) / 441.673 * 1000.0) / 10.0);
  }
  return out;
}

std::vector<std::uint64_t> audio_clip_durations_ms(const std::vector<AudioClip>& clips,
                                                   const DurationProbe& probe_seconds) {
  std::vector<std::uint64_t> out;
  out.reserve(clips.size());
  for (const AudioClip& clip : clips) {
    if (clip.duration_ms) {
      out.push_back(*clip.duration_ms);
      continue;
    }
    // The probe is asked only when the clip carries no duration, and an empty probe function
    // counts as no answer, since calling it would throw.
    std::optional<double> seconds = probe_seconds ? probe_seconds(clip.path) : std::nullopt;
    if (!seconds || std::isnan(*seconds)) {
      out.push_back(0);
      continue;
    }
    double ms = std::round(*seconds * 1000.0);
    // As a double this literal rounds up to 2^64, the first value that no longer fits. Converting
    // such a value to uint64_t is undefined, so the ">=" test has to catch it before the cast.
    constexpr double kMax = 18446744073709551615.0;
    if (ms <= 0)
      out.push_back(0);
    else if (ms >= kMax)
      out.push_back(std::numeric_limits<std::uint64_t>::max());
    else
      out.push_back(static_cast<std::uint64_t>(ms));
  }
  return out;
}

// Numbering starts at 1 and has no zero digit, hence the decrement before each division. For 28:
// 27 gives "B" and leaves 1, then 0 gives "A", so the result is "AB". Column 0 gives an empty
// string.
std::string spreadsheet_column_letters(std::uint64_t column) {
  std::string letters;
  while (column > 0) {
    --column;
    letters.insert(letters.begin(), static_cast<char>('A' + column % 26));
    column /= 26;
  }
  return letters;
}

// A header that is present wins even when it is empty; letters stand in only for an absent one.
std::vector<std::string> spreadsheet_column_labels(
    const std::vector<std::pair<std::uint64_t, std::optional<std::string>>>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& [number, header] : columns)
    out.push_back(header ? *header : spreadsheet_column_letters(number));
  return out;
}

// The result has one pair per key. Keys beyond the values get nullopt, and surplus values are
// dropped.
std::vector<std::pair<std::string, std::optional<std::string>>> pair_with_optional(
    const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    out.emplace_back(keys[i],
                     i < values.size() ? std::optional<std::string>(values[i]) : std::nullopt);
  return out;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
