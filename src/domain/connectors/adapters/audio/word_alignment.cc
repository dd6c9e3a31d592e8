// The word alignment document and local file registration.
#include "domain/connectors/adapters/audio/word_alignment.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/project_workspace.h"
#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// By the stored file's extension as written (no case folding): the local engine writes wav,
// flac or mp3 audio, and anything else it names is typed as wav.
std::string mime_for(std::string_view kind, const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (kind == "transcript") return "text/plain";
  if (kind == "subtitle") return ext == "vtt" ? "text/vtt" : "application/x-subrip";
  if (ext == "flac") return "audio/flac";
  if (ext == "mp3") return "audio/mpeg";
  return "audio/wav";
}

}  // namespace

std::uint64_t alignment_word_count(const bj::value& segments) {
  std::uint64_t count = 0;
  if (!segments.is_array()) return 0;
  for (const bj::value& segment : segments.as_array()) {
    if (!segment.is_object()) continue;
    const bj::value* words = segment.as_object().if_contains("words");
    if (words && words->is_array()) count += words->as_array().size();
  }
  return count;
}

std::string word_alignment_document(const SidecarTranscribeResponse& r,
                                    std::string_view input_path) {
  bj::object doc;
  doc["durationMs"] = r.duration_ms;
  doc["inputPath"] = input_path;
  doc["language"] = text_or_null(r.language);
  doc["modelId"] = r.model_id;
  doc["providerId"] = text_or_null(r.provider_id);
  doc["schemaVersion"] = "nuvra.audio.word-alignment.v1";
  doc["segments"] = r.segments;
  doc["text"] = r.text;
  doc["wordCount"] = alignment_word_count(r.segments);
  return json::write(doc);
}

Result<std::optional<audio_assets::AudioAssetRecord>> write_word_alignment_asset(
    const SidecarTranscribeResponse& response, std::string_view input_path,
    const std::optional<std::string>& project_id) {
  const std::uint64_t words = alignment_word_count(response.segments);
  if (!response.segments.is_array() || words == 0) {
    return std::optional<audio_assets::AudioAssetRecord>();
  }
  NUVRA_TRY_LET(fs::path stored, persist_audio_output(word_alignment_document(response, input_path),
                                                      project_id, "json"));
  const bj::object metadata{{"format", "word_alignment_v1"},
                            {"modelId", response.model_id},
                            {"providerId", text_or_null(response.provider_id)},
                            {"sourceInputPath", input_path},
                            {"wordCount", words}};
  NUVRA_TRY_LET(audio_assets::AudioAssetRecord record,
                register_local_audio_file(stored, "transcript", response.duration_ms,
                                          bj::value(metadata), project_id));
  return std::optional<audio_assets::AudioAssetRecord>(std::move(record));
}

Result<audio_assets::AudioAssetRecord> register_local_audio_file(
    const fs::path& path, std::string_view kind, std::optional<std::uint64_t> duration_ms,
    const std::optional<bj::value>& metadata, const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(fs::path stored, stage_audio_output_file(path, project_id));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(stored, ec);
  if (ec) return fail(fmt::format("读取音频文件元数据失败: {}", ec.message()));
  std::ifstream in(stored, std::ios::binary);
  if (!in.is_open()) return fail("读取音频文件失败: {}", std::strerror(errno));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return insert_project_file_asset(stored, sha256_hex_of_bytes(bytes), size, kind,
                                   mime_for(kind, stored), duration_ms, metadata, project_id);
}

}  // namespace nuvra::domain::connectors::adapters::audio
