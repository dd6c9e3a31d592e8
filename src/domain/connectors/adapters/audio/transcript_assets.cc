// Transcript segments, subtitle and transcript files, and their asset rows.
#include "domain/connectors/adapters/audio/transcript_assets.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/project_workspace.h"
#include "domain/connectors/adapters/audio/audio_output.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Turns a provider's transcript answer into uniform segments, renders those as SubRip, WebVTT or
// plain text, and records each stored file as an asset row. The JSON items become objects with the
// keys id, startMs, endMs and text, and the subtitle writers read the same keys back, so a renamed
// key must change on both sides. Files then take one path: they are stored as audio outputs,
// staged and hashed, and end in a row that is tied to the named project or the default one. No
// state is kept between calls; a failing step returns its error at once and the later steps do not
// run.
std::optional<std::uint64_t> millis_of(const bj::object& item, std::string_view ms_key,
                                       std::string_view seconds_key) {
  if (const bj::value* ms = item.if_contains(ms_key)) {
    if (ms->is_uint64()) return ms->as_uint64();
    if (ms->is_int64() && ms->as_int64() >= 0) return static_cast<std::uint64_t>(ms->as_int64());
  }
  if (const bj::value* s = item.if_contains(seconds_key); s && s->is_number()) {
    const double value = std::trunc(s->to_number<double>() * 1000.0);
    // Written as a negation so that NaN is caught together with zero and negative numbers. A
    // numeric seconds value therefore yields a time in every case, and the caller's default is
    // left for keys that are missing or not numeric.
    if (!(value > 0)) return 0;
    // Converting a double beyond the range of the 64-bit type is undefined in C++, so large values
    // stop at the maximum. The literal rounds to 2^64 as a double, which is why the test is >= and
    // not >.
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

// Reads both integer kinds because the segments hold both: a literal 0 is stored as a signed
// integer, a time from millis_of as an unsigned one. A negative number counts as missing.
std::uint64_t segment_number(const bj::object& segment, std::string_view key,
                             std::uint64_t fallback) {
  const bj::value* v = segment.if_contains(key);
  if (v && v->is_uint64()) return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return fallback;
}

std::string segment_text(const bj::object& segment) {
  const bj::value* v = segment.if_contains("text");
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// 3723004 ms gives 01:02:03 and 004: one hour, 123004 ms left for two minutes, 3004 ms left for
// three seconds. The hours are padded to two digits but grow beyond 99.
std::string timestamp(std::uint64_t ms, char separator) {
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, ms % 3600000 / 60000,
                     ms % 60000 / 1000, separator, ms % 1000);
}

std::string mime_of(const fs::path& stored) {
  std::string ext = stored.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "vtt") return "text/vtt";
  if (ext == "txt") return "text/plain";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg" || ext == "opus") return "audio/ogg";
  if (ext == "wav") return "audio/wav";
  if (ext == "flac") return "audio/flac";
  // SubRip has no test of its own: "srt" gets its type here, as does any extension not named
  // above.
  return "application/x-subrip";
}

Result<std::string> read_file(const fs::path& path) {
  Result<std::string> bytes = read_audio_file(path);
  if (!bytes) return fail(fmt::format("读取资产文件失败: {}", bytes.error().text()));
  return bytes;
}

// Compares path by path component after links and dots are resolved, so /a/bc is not inside /a/b
// as a plain text prefix would have it. The folder itself counts as inside.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  const fs::path f = fs::weakly_canonical(folder, ec);
  // An empty folder has no components, so the comparison below would reach its end at once and
  // call every path inside it.
  if (ec || f.empty()) return false;
  auto [fe, pe] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fe == f.end();
}

}  // namespace

// Keeps the items' order and uses their positions as ids. Without a usable list the answer is one
// segment that spans the whole duration with the whole text, so the result has at least one entry.
std::vector<bj::object> build_transcript_segments(const bj::value* items, std::uint64_t duration_ms,
                                                  std::string_view text) {
  std::vector<bj::object> out;
  if (items && items->is_array() && !items->as_array().empty()) {
    const bj::array& list = items->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      bj::object segment;
      segment["id"] = i;
      if (!list[i].is_object()) {
        segment["startMs"] = 0;
        segment["endMs"] = duration_ms;
        segment["text"] = text;
        out.push_back(std::move(segment));
        continue;
      }
      const bj::object& item = list[i].as_object();
      const bj::value* t = item.if_contains("text");
      // A "text" that is absent or not a string gives way to "word", the key of word lists; if
      // that fails too, the segment carries the whole transcript. An empty string is a string and
      // is kept.
      if (!t || !t->is_string()) t = item.if_contains("word");
      segment["text"] = t && t->is_string() ? std::string(t->as_string()) : std::string(text);
      segment["startMs"] = millis_of(item, "start_ms", "start").value_or(0);
      segment["endMs"] = millis_of(item, "end_ms", "end").value_or(duration_ms);
      // The first key present decides, even if its value is neither string nor integer; the
      // segment then has no speakerId. A number is made into a label, so speaker 2 becomes
      // "speaker-2".
      for (std::string_view key :
           {"speakerId", "speaker", "speaker_label", "speakerLabel", "voiceId"}) {
        const bj::value* v = item.if_contains(key);
        if (!v) continue;
        if (v->is_string())
          segment["speakerId"] = v->as_string();
        else if (v->is_int64())
          segment["speakerId"] = fmt::format("speaker-{}", v->as_int64());
        else if (v->is_uint64())
          segment["speakerId"] = fmt::format("speaker-{}", v->as_uint64());
        break;
      }
      for (std::string_view key : {"confidence", "speakerConfidence"}) {
        const bj::value* v = item.if_contains(key);
        if (!v) continue;
        if (v->is_number()) segment["confidence"] = v->to_number<double>();
        break;
      }
      out.push_back(std::move(segment));
    }
    return out;
  }
  out.push_back(bj::object{{"id", 0}, {"startMs", 0}, {"endMs", duration_ms}, {"text", text}});
  return out;
}

std::string srt_timestamp(std::uint64_t ms) { return timestamp(ms, ','); }
std::string vtt_timestamp(std::uint64_t ms) { return timestamp(ms, '.'); }

std::string srt_text(const std::vector<bj::object>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::uint64_t start = segment_number(segments[i], "startMs", 0);
    const std::uint64_t end = segment_number(segments[i], "endMs", start);
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, srt_timestamp(start), srt_timestamp(end),
                       segment_text(segments[i]));
  }
  return out;
}

// The format demands the header line and a blank line before the first cue, so an empty list still
// yields a valid file. Cues go without numbers, and the milliseconds follow a dot.
std::string vtt_text(const std::vector<bj::object>& segments) {
  std::string out = "WEBVTT\n\n";
  for (const bj::object& segment : segments) {
    const std::uint64_t start = segment_number(segment, "startMs", 0);
    const std::uint64_t end = segment_number(segment, "endMs", start);
    out += fmt::format("{} --> {}\n{}\n\n", vtt_timestamp(start), vtt_timestamp(end),
                       segment_text(segment));
  }
  return out;
}

Result<std::pair<AudioAssetRecord, AudioAssetRecord>> write_subtitle_assets(
    std::string_view provider, const std::vector<bj::object>& segments, std::string_view model_id,
    const std::optional<std::string>& project_id) {
  // Both files are stored before either row is made, so a failure to store one of them leaves no
  // row behind.
  NUVRA_TRY_LET(fs::path srt, persist_audio_output(srt_text(segments), project_id, "srt"));
  NUVRA_TRY_LET(fs::path vtt, persist_audio_output(vtt_text(segments), project_id, "vtt"));
  const auto metadata = [&](std::string_view format) {
    return std::optional<bj::value>(
        bj::object{{"format", format}, {"modelId", model_id}, {"provider", provider}});
  };
  NUVRA_TRY_LET(AudioAssetRecord first,
                register_project_audio_file(srt, "subtitle", metadata("srt"), project_id));
  NUVRA_TRY_LET(AudioAssetRecord second,
                register_project_audio_file(vtt, "subtitle", metadata("vtt"), project_id));
  return std::pair{std::move(first), std::move(second)};
}

Result<AudioAssetRecord> write_transcript_asset(std::string_view text, std::string_view provider,
                                                std::string_view model_id,
                                                const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(fs::path stored, persist_audio_output(text, project_id, "txt"));
  return register_project_audio_file(
      stored, "transcript",
      bj::object{
          {"format", "txt"}, {"modelId", model_id}, {"provider", provider}, {"kind", "transcript"}},
      project_id);
}

Result<fs::path> stage_audio_output_file(const fs::path& path,
                                         const std::optional<std::string>& project_id) {
  // The whole content is in memory before anything is stored or removed.
  NUVRA_TRY_LET(std::string bytes, read_file(path));
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!is_valid_utf8(ext)) ext.clear();
  NUVRA_TRY_LET(fs::path stored, persist_audio_output(bytes, project_id, ext));
  // A download left in the temporary folder goes once it is stored; a file already among the
  // stored outputs (another writer's, or this one) stays, also when a check of it fails.
  std::error_code ec;
  // Two levels up from the stored file: for a/b/c.srt the folder is a. Any source below it counts
  // as an output already and is kept.
  const fs::path outputs = stored.parent_path().parent_path();
  const bool temporary = inside(path, storage_plane::data_dir() / "temp") ||
                         (inside(path, fs::temp_directory_path(ec)) && !ec);
  if (!inside(path, outputs) && temporary) {
    // Compares the files themselves, not their names, since two paths can lead to one file. If the
    // check fails the source stays; if the removal fails, the stored copy is still the answer.
    const bool same = fs::equivalent(path, stored, ec);
    if (!ec && !same) fs::remove(path, ec);
  }
  return stored;
}

Result<AudioAssetRecord> register_project_audio_file(const fs::path& path, std::string_view kind,
                                                     const std::optional<bj::value>& metadata,
                                                     const std::optional<std::string>& project_id) {
  // Must come before the staging, which may delete the source; the hash is taken from these bytes.
  NUVRA_TRY_LET(std::string bytes, read_file(path));
  NUVRA_TRY_LET(fs::path stored, stage_audio_output_file(path, project_id));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(stored, ec);
  if (ec) return fail(fmt::format("读取资产元数据失败: {}", ec.message()));
  // Rows made on this way carry no duration. A caller that knows it calls
  // insert_project_file_asset itself.
  return insert_project_file_asset(stored, sha256_hex_of_bytes(bytes), size, kind, mime_of(stored),
                                   std::nullopt, metadata, project_id);
}

Result<AudioAssetRecord> insert_project_file_asset(const fs::path& stored, std::string sha256,
                                                   std::uint64_t size, std::string_view kind,
                                                   std::string mime_type,
                                                   std::optional<std::uint64_t> duration_ms,
                                                   const std::optional<bj::value>& metadata,
                                                   const std::optional<std::string>& project_id) {
  audio_assets::AudioAssetInput input;
  input.kind = std::string(kind);
  input.mime_type = std::move(mime_type);
  input.sha256 = std::move(sha256);
  input.storage_path = utf8_lossy(stored.string());
  input.bytes = size;
  input.duration_ms = duration_ms;
  input.storage_kind = "project-file";
  input.metadata = metadata;
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // A blank id counts as none, so such a row goes to the default project instead of one without a
  // name.
  if (project_id && !is_blank(*project_id)) {
    input.project_id = *project_id;
  } else {
    // The file was stored in the default project, which therefore stands: one lookup instead
    // of ensuring it again.
    auto standing = company::find_default_project_id(db, std::nullopt);
    if (standing) {
      input.project_id = std::move(*standing);
    } else {
      // Reached when the lookup yields no default project; resolving the workspace root supplies
      // the id, as the row needs one.
      NUVRA_TRY_LET(company::ProjectWorkspaceEntry project,
                    company::resolve_project_workspace_root(std::nullopt));
      input.project_id = project.project_id;
    }
  }
  return audio_assets::insert_audio_asset(db, input);
}

}  // namespace nuvra::domain::connectors::adapters::audio
