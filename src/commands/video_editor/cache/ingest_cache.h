// Where video ingest derivatives live (one bundle per project, one entry per ingest cache key),
// how an ingest request becomes its stable key, and the governed cache mirror a later ingest
// or preview is restored from.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/video_records/ingest_records.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::cache {

using domain::video_records::VideoEditorIngestLocalMediaInput;
using domain::video_records::VideoEditorIngestResult;

// The ingest source as the ingest command resolved it.
struct ResolvedIngestSource {
  std::string kind;
  std::string locator;
  std::optional<std::filesystem::path> local_path;
};

struct CacheEntryRef {
  std::string ns;
  std::string tenant_id;
  std::string key;
};

std::filesystem::path video_ingest_derivatives_root();
// Every file below `dir`, depth first in listing order; entries that are neither files nor
// folders are passed over, and a folder that cannot be read adds nothing (its siblings still
// count).
std::vector<std::filesystem::path> list_files_recursive(const std::filesystem::path& dir);
Result<std::string> ingest_cache_key(const ResolvedIngestSource& source,
                                     const VideoEditorIngestLocalMediaInput& request);
std::filesystem::path project_bundle_dir(std::string_view project_id);
// temp/<kind>/<first 24 hex of the SHA-256 of the trimmed key>
std::filesystem::path hashed_temp_cache_path(std::string_view kind, std::string_view key);
std::string ingest_cache_file_key(std::string_view cache_key, std::string_view relative_path);
Result<CacheEntryRef> ingest_cache_entry_ref(std::string_view project_id, std::string_view key);

// Never fails towards the caller: a skipped commit is a warning in the log.
void commit_ingest_file_to_cache(std::string_view project_id, std::string_view key,
                                 const std::filesystem::path& file);
void commit_ingest_bundle_to_cache(std::string_view project_id, std::string_view cache_key,
                                   const std::filesystem::path& entry_dir);
// True when a usable entry was fetched into `target`; a miss takes the 300 s fill lease.
bool restore_cached_media_entry(std::string_view project_id, std::string_view key,
                                const std::filesystem::path& target);
// The plain relative paths strictly below `entry_dir` that strings of `value` name.
void collect_bundle_relative_paths(const boost::json::value& value,
                                   const std::filesystem::path& entry_dir,
                                   std::set<std::string>& paths);
std::optional<VideoEditorIngestResult> restore_ingest_bundle_from_cache(
    std::string_view project_id, std::string_view cache_key,
    const std::filesystem::path& entry_dir);

// A warning that concerns a transcript source (site captions or recognition, remote media,
// the transcription connection, Whisper or the local audio runtime); the labels match exactly.
bool is_transcript_source_note(std::string_view warning);

}  // namespace nuvra::commands::video_editor::cache
