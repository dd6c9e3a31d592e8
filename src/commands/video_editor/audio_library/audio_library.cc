// Library files, the sound-effect library and the music library.
#include "commands/video_editor/audio_library/audio_library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>

#include "commands/video_editor/audio_library/library_recordings.h"
#include "commands/video_editor/web_media/web_media_commands.h"
#include "invoke/asset_scope_grants.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/logging.h"

namespace nuvra::commands::video_editor::audio_library {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Places library sounds and music in a project as FLAC files and builds the JSON asset entries
// that refer to them. A file is named by the SHA-256 of its bytes, under Artifacts/sfx or
// Artifacts/music, and its entry repeats that digest in the id, path and hash. add_sfx_assets
// works through a list of sound ids; for music, pick_music_track chooses a catalogue track and
// build_music_asset places one. The preview functions go the other way: from stored entries,
// collect_library_asset_files keeps those whose path and file content agree with the hash, and
// access is granted for these alone.
constexpr std::string_view kLicenseUrl = "https://creativecommons.org/publicdomain/zero/1.0/";

// add_sfx_assets looks sounds up here by id and fails if the entry has no numeric durationSeconds.
// There are nine sounds, which is also the largest selection it accepts, so a new sound means
// looking at that limit too.
constexpr std::string_view kSfxCatalog = R"({
  "schemaVersion": "nuvra.video.sfx-library.v1",
  "license": "CC0-1.0",
  "peakDb": -3,
  "sounds": [
    {"id": "whoosh", "title": "Whoosh", "use": "A graphic transition or a fast move across the frame", "durationSeconds": 0.7},
    {"id": "swish", "title": "Swish", "use": "A quick slide, wipe or card flying in", "durationSeconds": 0.32},
    {"id": "pop", "title": "Pop", "use": "An element, sticker or icon popping in", "durationSeconds": 0.16},
    {"id": "tick", "title": "Tick", "use": "A number counting, or each point of a list appearing", "durationSeconds": 0.06},
    {"id": "click", "title": "Click", "use": "A cursor or button press in a product demo", "durationSeconds": 0.05},
    {"id": "ding", "title": "Ding", "use": "A key fact or result being revealed", "durationSeconds": 1.4},
    {"id": "shutter", "title": "Shutter", "use": "A screenshot or photo appearing", "durationSeconds": 0.22},
    {"id": "impact", "title": "Impact", "use": "A title or big number landing", "durationSeconds": 0.8},
    {"id": "rise", "title": "Rise", "use": "Building up to a reveal; ends where the reveal lands", "durationSeconds": 1.2}
  ]
})";

// A track has no stored length; it follows from bars and bpm at four beats a bar. The three tracks
// last 40, 32 and 48 seconds, and the upper limit in pick_music_track equals the longest of them.
// The mastering block is copied into the asset's metadata as it stands.
constexpr std::string_view kMusicCatalog = R"({
  "schemaVersion": "nuvra.video.music-library.v1",
  "license": "CC0-1.0",
  "tracks": [
    {"id": "morning-paper", "title": "Morning Paper", "mood": "warm", "bpm": 96, "bars": 16,
     "chords": [[60,64,67,71],[57,60,64,67],[53,57,60,64],[55,59,62,67]],
     "melody": [76,79,83,79,76,74,72,71],
     "mastering": {"integratedLufs": -14, "truePeakDb": -1.5, "loudnessRangeLu": 11}},
    {"id": "fresh-start", "title": "Fresh Start", "mood": "bright", "bpm": 120, "bars": 16,
     "chords": [[62,66,69,73],[59,62,66,69],[55,59,62,66],[57,61,64,69]],
     "melody": [78,81,85,81,78,76,74,73],
     "mastering": {"integratedLufs": -14, "truePeakDb": -1.5, "loudnessRangeLu": 11}},
    {"id": "clear-thought", "title": "Clear Thought", "mood": "focused", "bpm": 80, "bars": 16,
     "chords": [[57,60,64,67],[53,57,60,64],[60,64,67,71],[55,59,62,65]],
     "melody": [76,72,79,76,74,71,67,72],
     "mastering": {"integratedLufs": -14, "truePeakDb": -1.5, "loudnessRangeLu": 11}}
  ]
})";

// Turns an errno value into its message; errno values belong to the generic category.
std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Accepts any JSON number, whole or not, and gives nothing for a missing member or another type,
// so callers can test for both at once.
std::optional<double> number(const bj::value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

// JSON has no way to write infinity or NaN, so such results are stored as null.
bj::value finite_or_null(double value) {
  return std::isfinite(value) ? bj::value(value) : bj::value(nullptr);
}

bj::value member_or_null(const bj::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found ? *found : bj::value(nullptr);
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Creates one folder level, so the parent must exist already. A folder that exists must equal its
// own canonical path, which refuses one that is a symbolic link or is reached through one. Callers
// therefore have to pass a path that is already canonical.
Status prepare_folder(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // EEXIST counts as success because another process may create the folder between the check
    // above and this call. The mode is narrowed by the process umask.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail("video_music_asset_write_failed: " + system_text(errno));
    }
    return ok();
  }
  auto canonical = fs::canonical(folder, ec);
  if (ec || canonical != folder) return fail(std::string("video_music_asset_path_invalid"));
  return ok();
}

bj::object library_entry(std::string_view prefix, std::string_view id, std::string_view kind,
                         const std::string& digest, const fs::path& path, double duration_ms) {
  return bj::object{{"id", std::string(prefix) + std::string(id) + ":" + digest.substr(0, 16)},
                    {"kind", "audio"},
                    {"source", "project-file"},
                    {"uri", path.string()},
                    {"projectRelativePath",
                     "Artifacts/" + std::string(kind) + "/" + digest + ".flac"},
                    {"mimeType", "audio/flac"},
                    {"durationMs", finite_or_null(std::round(duration_ms))},
                    {"hash", "sha256:" + digest}};
}

}  // namespace

// A bar has four beats of 60 / bpm seconds, hence 240 / bpm per bar: 16 bars at 120 bpm last 32
// seconds. The extra 0.001 keeps rounding from rejecting a track that fits exactly. Without a
// usable bars value the length is 0, so such a track covers practically nothing.
bool music_track_covers_duration(const bj::value& track, double duration_seconds) {
  const auto* object = track.if_object();
  const double bars = object ? number(object->if_contains("bars")).value_or(0) : 0;
  const double bpm = object ? number(object->if_contains("bpm")).value_or(1) : 1;
  return bars * 240.0 / bpm + 0.001 >= duration_seconds;
}

// Recognises entries by the three values that the builders below write: the schema version in the
// metadata, the kind and the source. Each member's type is checked before it is read, so entries
// of any other shape simply give false.
bool is_library_project_audio(const bj::value& entry, std::string_view schema) {
  const auto* object = entry.if_object();
  if (!object) return false;
  const auto* metadata = object->if_contains("metadata");
  const auto* schema_value =
      metadata && metadata->is_object() ? metadata->as_object().if_contains("schemaVersion") : nullptr;
  if (!schema_value || !schema_value->is_string() || schema_value->get_string() != schema) return false;
  const auto* kind = object->if_contains("kind");
  if (!kind || !kind->is_string() || kind->get_string() != "audio") return false;
  const auto* source = object->if_contains("source");
  return source && source->is_string() && source->get_string() == "project-file";
}

// Both views point into compiled-in text and stay valid for the whole run.
std::string_view sfx_catalog_text() { return kSfxCatalog; }
std::string_view music_catalog_text() { return kMusicCatalog; }

// Callers must keep the target directly inside Artifacts/kind, because only those two folders are
// prepared here.
Status write_library_asset_file(const fs::path& project_folder, std::string_view kind,
                                const fs::path& target, std::string_view bytes) {
  // Artifacts comes first, since prepare_folder makes a single level and the kind folder lies
  // inside it.
  NUVRA_TRY(prepare_folder(project_folder / "Artifacts"));
  NUVRA_TRY(prepare_folder(project_folder / "Artifacts" / std::string(kind)));
  // The temporary file sits beside its target so that both are on one filesystem, which an atomic
  // rename requires. The random name keeps two writers of the same recording from sharing a
  // temporary file.
  const fs::path temporary = target.parent_path() / (new_uuid_v4() + ".tmp");
  storage::AtomicWriteStep step = storage::AtomicWriteStep::kCreateTemporary;
  if (auto written = storage::write_file_atomic_stepwise(temporary, target, bytes, step); !written) {
    return fail("video_music_asset_write_failed: " + written.error().text());
  }
  return ok();
}

// A file that can't be read counts as a mismatch. The comparison is exact, so the case of the hex
// digits matters.
bool file_matches_sha256(const fs::path& path, std::string_view expected) {
  auto digest = sha256_hex_of_file(path.string());
  return digest && *digest == expected;
}

// Returns only files that are proven to belong to the library: the entry has the right schema, its
// uri equals the path rebuilt from its hash, and the content still gives that hash. Entries that
// fail are skipped without an error, and a project folder that can't be resolved gives an empty
// list.
std::vector<fs::path> collect_library_asset_files(const fs::path& workspace_root,
                                                  const fs::path& project_folder,
                                                  const bj::array& assets, std::string_view schema,
                                                  std::string_view kind) {
  std::vector<fs::path> files;
  auto folder = web_media::resolve_video_music_asset_path(workspace_root, project_folder);
  if (!folder) return files;
  for (const auto& asset : assets) {
    if (!is_library_project_audio(asset, schema)) continue;
    const auto& object = asset.get_object();
    const auto* hash = object.if_contains("hash");
    const auto* uri = object.if_contains("uri");
    if (!hash || !hash->is_string() || !uri || !uri->is_string()) continue;
    const std::string_view hash_text = hash->get_string();
    // 71 is the 7 characters of "sha256:" plus 64 hex digits. As the digits become a file name
    // below, this check also keeps separators and dots out of the path.
    if (hash_text.size() != 71 || !hash_text.starts_with("sha256:") || !is_hex64(hash_text.substr(7))) {
      continue;
    }
    const std::string digits(hash_text.substr(7));
    const fs::path expected = *folder / "Artifacts" / std::string(kind) / (digits + ".flac");
    // The path comes from the hash and never from the entry, so an entry can't point at a file
    // elsewhere.
    if (uri->get_string() != expected.string()) continue;
    std::error_code ec;
    // On an error canonical returns an empty path, so a missing file is skipped here as well as
    // one reached through a symbolic link.
    if (fs::canonical(expected, ec) != expected || ec) continue;
    if (!file_matches_sha256(expected, digits)) continue;
    files.push_back(expected);
  }
  return files;
}

namespace {

void allow_library_preview(const fs::path& workspace_root, const fs::path& project_folder,
                           const bj::array& assets, std::string_view schema, std::string_view kind,
                           std::string_view warning, std::string_view target) {
  for (const auto& path : collect_library_asset_files(workspace_root, project_folder, assets,
                                                      schema, kind)) {
    // A refused grant is only logged, and the remaining files still get their turn.
    if (!invoke::grant_asset_file(path)) log::log(log::Level::kWarn, target, "{}", warning);
  }
}

}  // namespace

void allow_sfx_preview(const fs::path& workspace_root, const fs::path& project_folder,
                       const bj::array& assets) {
  allow_library_preview(workspace_root, project_folder, assets, kSfxSchema, "sfx",
                        "video_sfx_preview_scope_unavailable",
                        "nuvra::commands::video_editor::sfx_library");
}

void allow_music_preview(const fs::path& workspace_root, const fs::path& project_folder,
                         const bj::array& assets) {
  allow_library_preview(workspace_root, project_folder, assets, kMusicSchema, "music",
                        "video_music_preview_scope_unavailable",
                        "nuvra::commands::video_editor::music_library");
}

// Places the sounds in the order asked for, each id once. The first failing id ends the call with
// its error and no list is returned, but files written for earlier ids remain on disk.
Result<std::vector<PlacedAsset>> add_sfx_assets(const fs::path& workspace_root,
                                                const fs::path& project_folder,
                                                const std::vector<std::string>& sound_ids) {
  // The limit applies to the list as given, before repeated ids are dropped, so ten copies of one
  // id are refused.
  if (sound_ids.empty() || sound_ids.size() > 9) {
    return fail(std::string("video_sfx_selection_invalid"));
  }
  NUVRA_TRY_LET(auto folder, web_media::resolve_video_music_asset_path(workspace_root, project_folder));
  std::vector<PlacedAsset> placed;
  std::vector<std::string> handled;
  for (const auto& id : sound_ids) {
    if (std::find(handled.begin(), handled.end(), id) != handled.end()) continue;
    handled.push_back(id);
    auto catalog = json::parse(kSfxCatalog);
    const auto* sounds = catalog ? catalog->as_object().if_contains("sounds") : nullptr;
    if (!sounds || !sounds->is_array()) return fail(std::string("video_sfx_catalog_invalid"));
    // Points into the catalogue parsed in this round of the loop, so everything needed from it has
    // to be copied into the entry before the round ends.
    const bj::object* sound = nullptr;
    for (const auto& entry : sounds->get_array()) {
      if (entry.is_object() && member_or_null(entry.get_object(), "id") == bj::value(id)) {
        sound = &entry.get_object();
        break;
      }
    }
    if (!sound) return fail("video_sfx_unknown: " + id);
    auto recording = sfx_recording(id);
    if (!recording) return fail(std::string("video_sfx_recording_missing"));
    const std::string digest = sha256_hex_of_bytes(*recording);
    const fs::path path = folder / "Artifacts" / "sfx" / (digest + ".flac");
    auto seconds = number(sound->if_contains("durationSeconds"));
    // This check also protects the metadata below, where at() would throw if durationSeconds were
    // missing.
    if (!seconds) return fail(std::string("video_sfx_catalog_invalid"));
    bj::object entry = library_entry("sfx:", id, "sfx", digest, path, *seconds * 1000.0);
    entry["metadata"] = bj::object{
        {"schemaVersion", kSfxSchema},
        {"sfx", bj::object{{"soundId", id},
                           {"title", member_or_null(*sound, "title")},
                           {"use", member_or_null(*sound, "use")},
                           {"durationSeconds", sound->at("durationSeconds")},
                           {"license", "CC0-1.0"},
                           {"licenseUrl", kLicenseUrl},
                           {"origin", "Nuvra original synthesis; no third-party samples"}}}};
    // The entry joins the result only after its file is written, so a returned entry has its file
    // in place.
    NUVRA_TRY(write_library_asset_file(folder, "sfx", path, *recording));
    placed.emplace_back(std::move(entry), path);
  }
  return placed;
}

// Picks the track with the lowest score among those long enough. Another mood costs 40 points and
// each bpm of difference costs one. For "bright" over 35 seconds the 32-second Fresh Start drops
// out, and the other two tie at 40 without a bpm, so Morning Paper wins by coming first. Asking
// for 80 bpm makes it 56 against 40, and Clear Thought wins.
Result<bj::value> pick_music_track(std::string_view mood, double duration, std::optional<double> bpm) {
  const bool mood_ok = mood == "warm" || mood == "bright" || mood == "focused";
  // The finite check comes with the range because the duration is used in arithmetic and
  // comparisons later. 48 seconds is the length of the longest track.
  const bool duration_ok = std::isfinite(duration) && duration >= 0.05 && duration <= 48;
  const bool bpm_ok = !bpm || (std::isfinite(*bpm) && *bpm >= 40 && *bpm <= 200);
  if (!mood_ok || !duration_ok || !bpm_ok) return fail(std::string("video_music_selection_invalid"));
  auto catalog = json::parse(kMusicCatalog);
  const auto* tracks = catalog ? catalog->as_object().if_contains("tracks") : nullptr;
  if (!tracks || !tracks->is_array()) return fail(std::string("video_music_catalog_invalid"));
  const bj::value* best = nullptr;
  double best_score = 0;
  for (const auto& track : tracks->get_array()) {
    if (!track.is_object()) continue;
    const auto& object = track.get_object();
    if (!music_track_covers_duration(track, duration)) continue;
    double score = member_or_null(object, "mood") == bj::value(mood) ? 0 : 40;
    if (bpm) score += std::abs(number(object.if_contains("bpm")).value_or(0) - *bpm);
    // The strict comparison leaves a tie with the earlier track, so the order of the catalogue is
    // part of the result.
    if (!best || score < best_score) {
      best = &track;
      best_score = score;
    }
  }
  if (!best) return fail(std::string("video_music_duration_unavailable"));
  // Returns a copy, as the parsed catalogue goes away with this call.
  return *best;
}

// Takes a whole track object, checks the members it depends on, and derives length and beat times
// from bars and bpm. All checks come before the write, so a refused track leaves no file behind.
Result<PlacedAsset> build_music_asset(const fs::path& workspace_root, const fs::path& project_folder,
                                      const bj::value& track) {
  NUVRA_TRY_LET(auto folder, web_media::resolve_video_music_asset_path(workspace_root, project_folder));
  const auto* object = track.if_object();
  const auto* id = object ? object->if_contains("id") : nullptr;
  if (!id || !id->is_string()) return fail(std::string("video_music_catalog_invalid"));
  const std::string track_id(id->get_string());
  auto recording = music_recording(track_id);
  if (!recording) return fail(std::string("video_music_recording_missing"));
  const std::string digest = sha256_hex_of_bytes(*recording);
  const fs::path path = folder / "Artifacts" / "music" / (digest + ".flac");
  const auto* bpm_value = object->if_contains("bpm");
  const auto* bars_value = object->if_contains("bars");
  auto bpm = number(bpm_value);
  auto bars = number(bars_value);
  if (!bpm || !bars) return fail(std::string("video_music_catalog_invalid"));
  const double seconds = *bars * 240.0 / *bpm;
  bj::array beats;
  // Beats are listed only when bars is a whole number of zero or more; otherwise the list stays
  // empty. JSON integers may be held as signed or unsigned, so both forms are accepted.
  if (bars_value->is_uint64() || (bars_value->is_int64() && bars_value->get_int64() >= 0)) {
    const std::uint64_t count = bars_value->to_number<std::uint64_t>() * 4;
    // Beat times start at 0 and each is computed from its index, so rounding errors don't add up.
    // 16 bars at 96 bpm give 64 beats 0.625 seconds apart, the last at 39.375 of 40 seconds.
    for (std::uint64_t i = 0; i < count; ++i) beats.push_back(static_cast<double>(i) * 60.0 / *bpm);
  }
  bj::object entry = library_entry("music:", track_id, "music", digest, path, seconds * 1000.0);
  entry["metadata"] = bj::object{
      {"schemaVersion", kMusicSchema},
      {"music", bj::object{{"trackId", track_id},
                           {"title", member_or_null(*object, "title")},
                           {"mood", member_or_null(*object, "mood")},
                           {"bpm", finite_or_null(*bpm)},
                           {"license", "CC0-1.0"},
                           {"licenseUrl", kLicenseUrl},
                           {"origin", "Nuvra original score; no third-party samples"},
                           {"beatSeconds", std::move(beats)},
                           {"beatSource", "authored-quarter-notes"},
                           {"durationSeconds", finite_or_null(seconds)},
                           {"mastering", member_or_null(*object, "mastering")}}}};
  NUVRA_TRY(write_library_asset_file(folder, "music", path, *recording));
  return PlacedAsset{std::move(entry), path};
}

}  // namespace nuvra::commands::video_editor::audio_library
