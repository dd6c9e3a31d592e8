// Small pieces of other subsystems' logic, built ahead of them: the update folder's temporary
// file sweep, the spreadsheet runtime's output entry check, the audio voice fallback id, the
// Digest challenge parameters of a provider pool runtime, and the two orders of the personal
// agents (assistant list, recall ranking).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/audio_assets/audio_voice_store.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

// <data>/state/runtime/app-update/package.cache.
std::filesystem::path update_package_cache_path();
// Deletes the regular files whose names begin with ".tmp" in the package cache's folder;
// folders, symbolic links and files that cannot be deleted stay. Never fails.
void sweep_update_temp_files();

struct SpreadsheetOutputEntry {
  std::string id;
  std::string path;
  std::string kind;
  std::string primary_preview;
};
// An element of a spreadsheet run's output list that names a real, non-empty produced file.
std::optional<SpreadsheetOutputEntry> check_spreadsheet_output_entry(const boost::json::value& v);

// The voice store's own fallback id of a voice row.
using audio_assets::audio_voice_fallback_id;

// The parameters of a Digest challenge (after "Digest "): names ASCII lower-cased, values
// trimmed of blanks and double quotes; later names replace earlier ones.
std::map<std::string, std::string> digest_challenge_parameters(std::string_view challenge);

// Assistant list items ranked: kind "assistant" first, then "needs_you", "new_result",
// "running", the rest; within a rank the latest "lastActivityAt" first. Stable.
void sort_assistant_list_items(std::vector<boost::json::value>& items);

struct RecallCandidate {
  std::string key;
  std::string first_field;
  std::string second_field;
  std::string ordering;
};
std::int32_t recall_candidate_score(const RecallCandidate& candidate, std::string_view query,
                                    std::span<const std::string> preferred_keys);
// Highest score first; then the larger ordering text, the smaller key, the earlier candidate.
void sort_recall_candidates(std::vector<RecallCandidate>& candidates, std::string_view query,
                            std::span<const std::string> preferred_keys);

}  // namespace nuvra::domain::shared_helpers
