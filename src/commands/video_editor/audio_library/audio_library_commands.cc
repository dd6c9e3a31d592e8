// The sound-effect and music commands over the libraries, on the blocking pool.
#include "commands/video_editor/audio_library/audio_library_commands.h"

#include <string>

#include <boost/json.hpp>

#include "commands/video_editor/audio_library/audio_library.h"
#include "commands/video_editor/audio_library/speech_fit.h"
#include "commands/video_editor/web_media/web_media_commands.h"
#include "domain/video_records/audio_edit_records.h"
#include "invoke/asset_scope_grants.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::video_editor::audio_library {

namespace bj = boost::json;
using invoke::json_arg;

namespace {

using domain::video_records::AddSfxInput;
using domain::video_records::FitSpeechInput;
using domain::video_records::PickMusicInput;

// Answers three commands that put audio files into a video project and hand back the asset entries
// describing them. A handler passes the read-only guard, opens the project, has the library code
// write the file, grants that file to the asset scope and returns its entry. The adding and
// picking handlers also match the caller's expected revision and content hash, while the speech
// handler opens the project without them. An error at one step ends the handler there, and the
// handlers do not undo files already written.
Result<bj::value> add_sfx(AddSfxInput input) {
  NUVRA_TRY(storage::guard_read_only_write("video.sfx.add"));
  NUVRA_TRY_LET(auto project, web_media::check_video_project_revision(
                                  input.nuvra_project_id, input.video_project_id,
                                  input.expected_revision_id, input.expected_content_hash));
  NUVRA_TRY_LET(auto placed,
                add_sfx_assets(project.workspace_root, project.project_folder, input.sounds));
  bj::array entries;
  // Bound by non-const reference so that the entry can be moved into the array. A path is granted
  // before its entry is added, and one failed grant means the caller gets no entries at all.
  for (auto& [entry, path] : placed) {
    NUVRA_TRY(invoke::grant_asset_file(path));
    entries.push_back(std::move(entry));
  }
  return bj::value(std::move(entries));
}

Result<bj::value> pick_music(PickMusicInput input) {
  NUVRA_TRY(storage::guard_read_only_write("video.music.pick"));
  // The choice needs no project, so an unusable mood, length or tempo is refused before the
  // project is looked up.
  NUVRA_TRY_LET(auto track, pick_music_track(input.mood, input.duration_seconds, input.bpm));
  NUVRA_TRY_LET(auto project, web_media::check_video_project_revision(
                                  input.nuvra_project_id, input.video_project_id,
                                  input.expected_revision_id, input.expected_content_hash));
  NUVRA_TRY_LET(auto placed, build_music_asset(project.workspace_root, project.project_folder, track));
  NUVRA_TRY(invoke::grant_asset_file(placed.second));
  // `placed.first` is a member and not a whole local, so a plain return would copy the JSON value.
  return std::move(placed.first);
}

Result<bj::value> fit_speech(FitSpeechInput input) {
  NUVRA_TRY(storage::guard_read_only_write("video.speech.fit"));
  NUVRA_TRY_LET(auto project,
                web_media::open_video_project(input.nuvra_project_id, input.video_project_id));
  NUVRA_TRY_LET(auto placed,
                fit_speech_to_speed(project.project_folder, input.source_path, input.speed));
  NUVRA_TRY(invoke::grant_asset_file(placed.second));
  return std::move(placed.first);
}

}  // namespace

// A failed registration returns at once, and the commands after it are not added.
Status register_audio_library_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "video_editor_add_sfx", "video_editor_add_sfx",
                                         &add_sfx, json_arg<AddSfxInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "video_editor_fit_speech",
                                         "video_editor_fit_speech", &fit_speech,
                                         json_arg<FitSpeechInput>("input")));
  return invoke::add_blocking_command(table, "video_editor_pick_music", "video_editor_pick_music",
                                      &pick_music, json_arg<PickMusicInput>("input"));
}

// Carries the registration function as a value; building the family registers nothing by itself.
invoke::CommandFamily audio_library_command_family() {
  return invoke::CommandFamily{.name = "video_audio_library",
                               .register_commands = register_audio_library_commands};
}

}  // namespace nuvra::commands::video_editor::audio_library
