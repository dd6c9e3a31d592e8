// `video_editor_read_source_intelligence_index`: a stored source intelligence index read back
// with its segments, only from inside the ingest cache.
#pragma once

#include <string_view>

#include "domain/video_records/ingest_records.h"
#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::cache {

// The canonical manifest path must lie below the canonical ingest cache root; the index is
// then read and verified with its shards.
Result<domain::video_records::LoadedSourceIntelligenceIndex> read_governed_source_intelligence_index(
    std::string_view manifest_path);

Status register_source_intelligence_commands(invoke::CommandTable& table);
invoke::CommandFamily source_intelligence_command_family();

}  // namespace nuvra::commands::video_editor::cache
