// The audio completion evidence.
#include "domain/connectors/adapters/audio/completion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Decides whether an audio result can be confirmed, by comparing its asset reference with the
// database record and the file on disk. The capability selects which asset is checked, and a
// transcription's file must also match the reported text. An edited transcript, when present, has
// to pass too, or the main reference is dropped with it. Problems are not raised as errors: they
// leave the reference out, and the status becomes "unverifiable".
std::optional<std::string> string_member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* m = v.as_object().if_contains(key);
  if (m && m->is_string()) return std::string(m->as_string());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> verify_audio_asset_ref(const bj::value& reference,
                                                  std::string_view capability_id,
                                                  const std::optional<std::string>& expected_text) {
  const std::optional<std::string> id = string_member(reference, "id");
  if (!id) return std::nullopt;
  auto db = storage::open_app_database();
  if (!db) return std::nullopt;
  auto loaded = audio_assets::load_audio_asset(*db, *id);
  // The load can fail, or succeed without finding a record; both end here.
  if (!loaded || !*loaded) return std::nullopt;
  const audio_assets::AudioAssetRecord& asset = **loaded;
  // An empty file normally proves nothing. The exception is a transcription whose reported text is
  // itself empty, as its transcript rightly has 0 bytes.
  const bool empty_transcript = capability_id == "audio.transcribe" && expected_text &&
                                expected_text->empty() && asset.kind == "transcript";
  if (asset.bytes == 0 && !empty_transcript) return std::nullopt;
  // A missing storagePath is also unequal, so the reference must name the recorded path exactly.
  if (string_member(reference, "storagePath") != asset.storage_path) return std::nullopt;
  // Size and hash are read through one descriptor, so both describe the same file even if the path
  // is replaced meanwhile.
  const int fd = ::open(asset.storage_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  const bool sized =
      ::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == asset.bytes;
  // A wrong size skips the hashing. The placeholder error lets both outcomes pass through the
  // single close below.
  auto digest = sized ? sha256_hex_of_fd(fd) : Result<std::string>(fail("size"));
  ::close(fd);
  if (!digest || *digest != asset.sha256) return std::nullopt;
  // The file already matched the recorded hash, so this shows that it holds exactly the expected
  // text; one extra newline would fail.
  if (expected_text && sha256_hex_of_bytes(*expected_text) != asset.sha256) return std::nullopt;
  return "audio_asset:" + asset.id;
}

bj::object audio_completion_evidence(const bj::value& result, std::string_view capability_id) {
  const bool transcribe = capability_id == "audio.transcribe";
  const std::string_view main_key = transcribe ? "transcriptAsset" : "asset";
  bj::array refs;
  bool confirmed = false;
  if (result.is_object()) {
    const bj::object& r = result.as_object();
    std::optional<std::string> expected;
    // A result without a text leaves this unset: the text comparison is skipped, and an empty
    // transcript is no longer accepted.
    if (transcribe) expected = string_member(result, "text");
    if (const bj::value* main = r.if_contains(main_key)) {
      if (auto ref = verify_audio_asset_ref(*main, capability_id, expected)) {
        confirmed = true;
        refs.emplace_back(*ref);
      }
    }
    if (confirmed && transcribe) {
      if (const bj::value* edited = r.if_contains("editedTranscriptAsset")) {
        std::optional<std::string> edited_text;
        if (const bj::value* review = r.if_contains("transcriptReview")) {
          edited_text = string_member(*review, "text");
        }
        std::optional<std::string> ref;
        // Without the review's text there is nothing to compare the edited file with, so it counts
        // as failed.
        if (edited_text) ref = verify_audio_asset_ref(*edited, capability_id, edited_text);
        if (!ref) {
          confirmed = false;
          refs.clear();
        } else if (refs.empty() || refs[0].as_string() != *ref) {
          // An edited reference to the same asset as the main one is listed only once.
          refs.emplace_back(*ref);
        }
      }
    }
  }
  // An "unverifiable" status comes with an empty evidenceRefs, since references are added only
  // after a check passes and cleared if the edited one fails.
  return bj::object{
      {"schemaVersion", 1},
      {"method", "artifact_validation"},
      {"status", confirmed ? "confirmed" : "unverifiable"},
      {"evidenceRefs", std::move(refs)},
      {"remoteRefs", bj::array()},
      {"summary",
       "Audio output checked against Nuvra's asset registry, file size and content hash."},
      {"checkedAt", now_rfc3339()}};
}

}  // namespace nuvra::domain::connectors::adapters::audio
