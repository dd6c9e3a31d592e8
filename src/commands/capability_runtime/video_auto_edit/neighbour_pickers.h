// Pickers that choose the first suitable value from a list, directory scans that choose one
// file, and a few text and number operations other subsystems call (research dossiers,
// database and Notion adapters, rendering, web media, plugin import, spreadsheets).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

// Texts already taken, lower-cased; a text passes once.
using SeenTexts = std::set<std::string>;

std::optional<std::string> first_research_overview(const std::vector<boost::json::value>& values,
                                                   SeenTexts& seen);
std::optional<std::string> first_unseen_record_text(
    const std::vector<std::optional<std::string>>& record_texts, SeenTexts& seen);
std::optional<std::string> first_non_blank_text(const std::vector<boost::json::value>& values);
std::optional<boost::json::value> first_present_id(const std::vector<boost::json::value>& values,
                                                   std::size_t n);
std::optional<boost::json::value> first_simplified_typed_value(
    const std::vector<boost::json::value>& values, std::size_t n);
std::optional<boost::json::value> first_simplified_option(
    const std::vector<boost::json::value>& values, std::size_t n);
std::optional<boost::json::value> first_simplified_user(
    const std::vector<boost::json::value>& values, std::size_t n);

// Extensions are given without the dot and compared without regard to ASCII case.
std::optional<std::filesystem::path> newest_file_with_extension(
    const std::filesystem::path& directory, const std::vector<std::string>& extensions);
std::optional<std::filesystem::path> first_file_entry(const std::filesystem::path& directory);
std::optional<std::filesystem::path> largest_file_entry(const std::filesystem::path& directory);
std::optional<std::filesystem::path> first_pdf_file(const std::filesystem::path& directory);

std::vector<std::string> indented_continuation_lines(
    const std::vector<std::string>& lines_after_key);
std::vector<std::string> numbered_lines(const std::vector<std::string>& texts, std::size_t offset);
// "<second> (<first>)" for each of the first n pairs.
std::vector<std::string> label_with_detail(
    const std::vector<std::pair<std::string, std::string>>& items, std::size_t n);
std::vector<double> colour_distance_percent(
    const std::vector<std::pair<std::string, std::string>>& pairs);

struct AudioClip {
  std::filesystem::path path;
  std::optional<std::uint64_t> duration_ms;
};
using DurationProbe = std::function<std::optional<double>(const std::filesystem::path&)>;
std::vector<std::uint64_t> audio_clip_durations_ms(const std::vector<AudioClip>& clips,
                                                   const DurationProbe& probe_seconds);

std::string spreadsheet_column_letters(std::uint64_t column);
std::vector<std::string> spreadsheet_column_labels(
    const std::vector<std::pair<std::uint64_t, std::optional<std::string>>>& columns);
std::vector<std::pair<std::string, std::optional<std::string>>> pair_with_optional(
    const std::vector<std::string>& keys, const std::vector<std::string>& values);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
