// Shards are read and written through the record codec alone, so their texts are the JSON
// reader's own.
#include "domain/video_records/source_segment_evidence.h"

namespace nuvra::domain::video_records {

Result<std::vector<VideoSourceSegmentEvidence>> read_source_segment_shard(std::string_view bytes) {
  return from_json_text<std::vector<VideoSourceSegmentEvidence>>(bytes);
}

std::string write_source_segment_shard(const std::vector<VideoSourceSegmentEvidence>& segments) {
  return to_json_text(segments);
}

}  // namespace nuvra::domain::video_records
