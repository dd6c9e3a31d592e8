// The media, video and design commands as the web interface reaches them over the outside
// test channel: a probe of every named command, the frame's argument refusals, read-only
// refusals with their operation names, drafts written while the program is killed, and the
// capture usage counts.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Noise keeps four bytes a pixel, so a picture of w x h is about 4wh bytes.
std::string noise_png(std::uint32_t w, std::uint32_t h, unsigned seed) {
  // The width is widened to size_t before the product, so the buffer size is not computed in 32
  // bits.
  image_codec::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  // An xorshift state of zero stays zero for ever; the added 1 keeps seed 0 from starting there.
  // The product may wrap, which is defined for unsigned numbers. The same seed gives the same
  // pixels on each run.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : image.pixels) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low eight bits of each state are kept, so every channel, alpha included, is noise
    // that PNG compression can hardly shrink.
    b = static_cast<std::uint8_t>(x);
  }
  // A failed encode comes back as an empty string, not as a test failure at this point.
  auto png = image_codec::encode_png(image);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

// Every command the web interface's media, video and design views call.
constexpr std::string_view kNamedCommands[] = {
    "generate_media_artifact",
    "quick_entry_generate_image",
    "get_managed_audio_request_quote",
    "author_video_rvml",
    "prepare_board_context_snapshot",
    "read_board_context_snapshot",
    "get_board_context_audio_receipt",
    "plan_video_auto_edit",
    "get_video_auto_edit_plan_job",
    "retry_video_auto_edit_plan_job",
    "get_media_job_recovery",
    "video_editor_review_project_visual_critic",
    "save_image_material_set",
    "accept_image_material_candidate",
    "accept_character_anchors",
    "confirm_character_anchors",
    "accept_character_sheet_crops",
    "image_reference_list",
    "image_reference_delete",
    "image_reference_mark_used",
    "image_stage_data_url_attachment",
    "get_or_create_design_board",
    "list_design_boards",
    "commit_design_board",
    "restore_design_board_revision",
    "import_design_board_previs_recording",
    "split_design_board_image",
    "design_board_video_still",
    "design_board_video_duration",
    "list_previs_presets",
    "save_previs_preset",
    "update_previs_preset",
    "prepare_previs_preset",
    "resolve_previs_preset_asset",
    "export_previs_preset_package",
    "import_previs_preset_package",
    "list_previs_poses",
    "save_previs_pose",
    "delete_previs_pose",
    "list_previs_project_assets",
    "import_previs_asset",
    "resolve_previs_asset",
    "list_design_board_previs_shots",
    "previs_pose_image_inspect",
    "previs_pose_video_inspect",
    "previs_scene_proposal_start",
    "video_editor_create_preview_session",
    "video_editor_seek_preview_session",
    "video_editor_render_preview_frame",
    "video_editor_render_media_tile",
    "video_editor_mix_timeline_audio",
    "video_editor_mix_preview_audio",
    "video_editor_get_runtime_status",
    "video_editor_read_project_document",
    "video_editor_list_drafts",
    "video_editor_write_draft",
    "video_editor_remove_draft",
    "video_editor_storyboard_media_fingerprints",
    "video_editor_ingest_local_media",
    "video_editor_get_ingest_job",
    "video_editor_cancel_ingest_job",
    "video_editor_read_source_intelligence_index",
    "video_editor_pick_music",
    "video_editor_add_sfx",
    "video_editor_fit_speech",
    "video_editor_prepare_code_component_proxy",
    "video_editor_sample_clip_faces",
    "video_editor_detect_scene_cuts",
    "video_editor_reference_breakdown",
    "video_media_scan_relink_directory",
    "video_media_plan_cache_cleanup",
    "video_media_execute_cache_cleanup",
    "audio_concat",
    "audio_extract_track",
    "audio_asset_read_word_alignment",
    "delivery_media_readback",
    "audio_runtime_open_download_terminal",
    "audio_runtime_restart",
    "get_office_deck_renderer_status",
    "render_office_deck_preview",
    "create_chat_office_deck",
    "create_native_presentation_pptx_export",
    "read_local_image_preview_data_url",
    "read_media_job_video_poster",
    "sandbox_chat_image_install",
    "sandbox_vm_prune_images",
    "computer_use_write_clipboard_text",
    "computer_use_write_clipboard_image",
    "browser_capture_usage_stats",
    "list_media_jobs",
    "update_media_job_curation",
    "preview_character_sheet_grid",
    "delete_image_material_set",
    "save_scene_asset",
    "import_scene_representation",
    "audio_asset_list",
};

// Those this program must answer: a missing one is a fault, not a gap.
constexpr std::string_view kMustAnswer[] = {
    "browser_capture_usage_stats",
    "video_editor_get_runtime_status",
    "video_editor_list_drafts",
    "video_editor_write_draft",
    "video_editor_remove_draft",
    "video_editor_read_project_document",
    "image_reference_list",
    "image_stage_data_url_attachment",
    "get_or_create_design_board",
    "get_office_deck_renderer_status",
    "audio_runtime_restart",
    "audio_concat",
    "get_managed_audio_request_quote",
    "audio_asset_list",
    "design_board_video_still",
    "design_board_video_duration",
    "split_design_board_image",
    "import_design_board_previs_recording",
    "quick_entry_generate_image",
    "video_editor_prepare_code_component_proxy",
    "previs_pose_image_inspect",
    "previs_pose_video_inspect",
    "list_previs_presets",
    "save_previs_preset",
    "update_previs_preset",
    "prepare_previs_preset",
    "resolve_previs_preset_asset",
    "export_previs_preset_package",
    "import_previs_preset_package",
    "previs_scene_proposal_start",
    "video_editor_read_source_intelligence_index",
    "video_editor_review_project_visual_critic",
    "sandbox_chat_image_install",
    "author_video_rvml",
    "computer_use_write_clipboard_text",
    "computer_use_write_clipboard_image",
    "video_editor_detect_scene_cuts",
    "video_editor_sample_clip_faces",
    "video_editor_reference_breakdown",
};

// Adds to the channel fixture a read-only switch, a prepared project and a way to kill the
// program. Environment values belong before start_desktop, because a running process keeps the
// environment it was started with; a test that changes them kills the program and starts it again.
class MediaHandlerChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaHandlerChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The mode lives in a file, not in a command. Tests write it while the program runs and expect
  // the very next call to be refused, so the program must not read it just once at its start.
  void set_read_only(bool on) {
    testing::write_file(storage::state_system_mode_path(),
                        on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }
  std::string error_of(std::string_view command, bj::value args) {
    return refused(command, std::move(args));
  }
  // The local workspace's default project, made before the program starts.
  void use_default_project() {
    // This runs in the test's own process, on the same database the program opens later, so the
    // migrations are registered before anything here opens it. A failed ASSERT leaves only this
    // helper, which is why each caller looks at HasFatalFailure afterwards.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto workspace = domain::company::project_workspace_dir(*db, *project);
    ASSERT_TRUE(workspace) << workspace.error().text();
    // The members are set only after every step has succeeded; after a failure both stay empty.
    project_ = *project;
    workspace_ = *workspace;
  }
  // A call whose answer is not waited for.
  void send_only(std::string_view command, bj::value args) {
    // Each request takes a new id from the shared counter. The callers kill the program soon
    // afterwards, so nothing here reads the answers or learns whether the command was done.
    channel().send(bj::object{
        {"id", ++id_}, {"window", "main"}, {"command", command}, {"args", std::move(args)}});
  }
  // SIGKILL cannot be caught, so the program gets no chance to finish a write or tidy up. It is
  // then reaped, so the next start does not overlap with it. Call this only after start_desktop:
  // once pid_ is -1, kill would address every process the user may signal.
  void kill_desktop() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
  }

  // Both are empty until use_default_project has run; tests that need no project leave them so.
  std::string project_;
  fs::path workspace_;
};

// Called with no arguments, a command that exists answers something other than "unknown
// command"; the ones still missing are printed for whoever builds them next.
TEST_F(MediaHandlerChannelTest, ProbeListsTheNamedCommandsStillUnknown) {
  start_desktop();
  // A fatal failure inside start_desktop returns from that function alone; without this check the
  // test would go on to talk to a program that is not there.
  if (HasFatalFailure()) return;
  // Read-only, so that no probe changes anything.
  set_read_only(true);
  std::vector<std::string> unknown;
  for (std::string_view name : kNamedCommands) {
    const std::string answer = refused(name, bj::object{});
    // Only this exact text with the command's own name counts as unknown. A refusal for missing
    // arguments or for read-only mode already shows that the command is routed.
    if (answer == fmt::format("unknown command: {}", name)) unknown.emplace_back(name);
  }
  std::string listing;
  for (const std::string& name : unknown) listing += name + "\n";
  std::cout << "commands answering \"unknown command\" (" << unknown.size() << "):\n" << listing;
  // The list goes to the log and into the test report as a property. A name in it fails nothing by
  // itself; only the loop below can fail.
  RecordProperty("unknown_commands", listing);
  // A required name must stand in kNamedCommands as well: `unknown` is filled from that list only,
  // so a name standing just in kMustAnswer would pass without ever being called.
  for (std::string_view name : kMustAnswer) {
    EXPECT_EQ(std::ranges::find(unknown, name), unknown.end()) << name;
  }
}

TEST_F(MediaHandlerChannelTest, FrameRefusesArgumentsByKeyAndPassesBodyTextsUnchanged) {
  start_desktop();
  if (HasFatalFailure()) return;
  struct Case {
    std::string_view command;
    bj::value args;
    std::string error;
  };
  // Two layers answer here. The frame names the argument and the command, and tells an absent key
  // from one that is null; an array in place of the argument object counts as having no keys. The
  // body's refusals are bare codes and must arrive with nothing put in front. The id comparison
  // minds case: "VP" in the draft does not match "vp".
  const std::vector<Case> cases = {
      {"video_editor_write_draft", bj::object{{"draft", "{}"}},
       "invalid args `videoProjectId` for command `video_editor_write_draft`: command "
       "video_editor_write_draft missing required key videoProjectId"},
      {"video_editor_write_draft", bj::object{{"videoProjectId", nullptr}, {"draft", "{}"}},
       "invalid args `videoProjectId` for command `video_editor_write_draft`: invalid type: "
       "null, expected a string"},
      {"video_editor_write_draft", bj::object{{"videoProjectId", "vp"}, {"draft", 3}},
       "invalid args `draft` for command `video_editor_write_draft`: invalid type: integer `3`, "
       "expected a string"},
      {"video_editor_remove_draft", bj::array{},
       "invalid args `videoProjectId` for command `video_editor_remove_draft`: command "
       "video_editor_remove_draft missing required key videoProjectId"},
      // Body texts, exactly.
      {"video_editor_write_draft", bj::object{{"videoProjectId", "vp"}, {"draft", "{"}},
       "video_editor_draft_invalid"},
      {"video_editor_write_draft",
       bj::object{{"videoProjectId", "vp"}, {"draft", R"({"projectId":"VP"})"}},
       "video_editor_draft_project_mismatch"},
      {"video_editor_remove_draft", bj::object{{"videoProjectId", ""}},
       "video_editor_draft_id_invalid"},
      {"video_editor_prepare_code_component_proxy", bj::object{},
       "invalid args `manifestPath` for command `video_editor_prepare_code_component_proxy`: "
       "command video_editor_prepare_code_component_proxy missing required key manifestPath"},
  };
  // error_of takes its arguments by value, so c.args is copied for the call and is still whole for
  // the failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << bj::serialize(c.args);
  }
  // A path of the right type that leads nowhere is no error for this command: it answers null,
  // while leaving the key out is refused above.
  EXPECT_TRUE(ok("video_editor_prepare_code_component_proxy",
                 bj::object{{"manifestPath", "/no/such/manifest.json"}})
                  .is_null());
  // An undeclared member is ignored.
  EXPECT_TRUE(
      ok("video_editor_write_draft",
         bj::object{{"videoProjectId", "vp"}, {"draft", R"({"projectId":"vp"})"}, {"extra", true}})
          .is_null());
}

// The character set commands read their record in the frame, before any body work: a record
// that does not read names the command and `input`, whatever the project; an accepted
// derivative skips a member it does not know, so the body runs and looks for the job.
TEST_F(MediaHandlerChannelTest, RecordsAreReadBeforeTheBodyLooksAnythingUp) {
  start_desktop();
  if (HasFatalFailure()) return;
  // The beginning shared by every refusal of the record; the test for the job at the end checks
  // that this beginning is absent.
  auto prefix = [](std::string_view command) {
    return "invalid args `input` for command `" + std::string(command) + "`: ";
  };
  struct Case {
    std::string_view command, record;
  };
  // The record name is the type the reader expected, and it appears in the refusal only when
  // `input` is not an object at all.
  const Case commands[] = {
      {"accept_image_material_candidate", "AcceptImageMaterialCandidateInput"},
      {"accept_character_anchors", "AcceptCharacterAnchorsInput"},
      {"confirm_character_anchors", "ConfirmCharacterAnchorsInput"},
      {"accept_character_sheet_crops", "AcceptCharacterSheetCropsInput"},
  };
  // Three faults for each command: a number in place of the record, a record without its first
  // required field, and one with two wrong types. The project "no-such" is never mentioned in the
  // answer, so no project lookup came first. In the last, the answer names 1 and not 2, so
  // operationId is the one reported.
  for (const Case& c : commands) {
    EXPECT_EQ(
        error_of(c.command, bj::object{{"input", 5}}),
        prefix(c.command) + "invalid type: integer `5`, expected struct " + std::string(c.record))
        << c.command;
    EXPECT_EQ(error_of(c.command, bj::object{{"input", bj::object{{"projectId", "no-such"}}}}),
              prefix(c.command) + "missing field `operationId`")
        << c.command;
    EXPECT_EQ(error_of(c.command,
                       bj::object{{"input", bj::object{{"operationId", 1}, {"projectId", 2}}}}),
              prefix(c.command) + "invalid type: integer `1`, expected a string")
        << c.command;
  }
  const std::string usage =
      R"({"schemaVersion":1,"setId":"s","revision":1,"usage":"primary","evidence":[]})";
  // The record is complete apart from the extra member "x" inside acceptedDerivative. If the
  // reader refused unknown members there, the answer would begin with "invalid args" and the job
  // would never be looked for.
  const bj::value curation =
      bj::parse(R"({"jobId":"no-such-job","characterReview":{"projectId":"p","artifactId":"a",)"
                R"("expectedUpdatedAt":"2026-01-01T00:00:00Z","characterUsage":)" +
                usage +
                R"(,"decision":"consistent","acceptedDerivative":{"projectRelativePath":"a.mp4",)"
                R"("sha256":"ab","x":1}}})");
  // The body's own answer for a job it cannot find, not the reader's.
  const std::string missing = error_of("update_media_job_curation", bj::object{{"input", curation}});
  // Both halves are needed: the first shows that the reader let the record through, the second
  // that the body got as far as searching for this job.
  EXPECT_FALSE(missing.starts_with("invalid args")) << missing;
  EXPECT_NE(missing.find("no-such-job"), std::string::npos) << missing;
}

TEST_F(MediaHandlerChannelTest, ReadOnlyRefusesDraftChangesButNotReads) {
  // The project is made before the program starts, so the project id and the workspace path are
  // known when the document's expected path is put together below.
  use_default_project();
  if (HasFatalFailure()) return;
  start_desktop();
  if (HasFatalFailure()) return;
  // Boost.JSON turns a braced list of pairs that each begin with a string into an object, so this
  // is an object with two members, not an array.
  const bj::value write{{"videoProjectId", "vp"}, {"draft", R"({"projectId":"vp"})"}};
  // The draft has to be stored while writing is still allowed; the listing in read-only mode then
  // has one entry to show.
  ASSERT_TRUE(ok("video_editor_write_draft", write).is_null());
  set_read_only(true);
  // Every read-only refusal is this fixed text followed directly by the name of the operation,
  // which is not the command's name.
  const std::string refusal(storage::kReadOnlyRefusal);
  EXPECT_EQ(error_of("video_editor_write_draft", write), refusal + "video.editor.draft.write");
  EXPECT_EQ(error_of("video_editor_remove_draft", bj::object{{"videoProjectId", "vp"}}),
            refusal + "video.editor.draft.remove");
  // Refused before the arguments' contents are looked at.
  EXPECT_EQ(
      error_of("video_editor_write_draft", bj::object{{"videoProjectId", "vp"}, {"draft", "{"}}),
      refusal + "video.editor.draft.write");
  // Files the listing passes over: a name no id encodes to, the suffix in another case, and a
  // file whose text is not UTF-8.
  const fs::path drafts = data_dir() / "state" / "video-editor" / "drafts";
  // The files are put straight into the folder, because no command would store them there.
  // Together with vp.json the folder then holds four files, of which one may be listed.
  testing::write_file(drafts / "%zz.json", R"({"projectId":"%zz"})");
  testing::write_file(drafts / "x.JSON", R"({"projectId":"x"})");
  // The byte 0xFF occurs nowhere in UTF-8. The escaped quote after it also ends the hex escape,
  // which would otherwise swallow any following hex digit.
  testing::write_file(drafts / "y.json", "{\"projectId\":\"y\xff\"}");
  const bj::value listed = ok("video_editor_list_drafts", bj::object{});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u) << listed;
  EXPECT_EQ(listed.as_array()[0].at("videoProjectId"), "vp");
  EXPECT_EQ(listed.as_array()[0].at("draft"), R"({"projectId":"vp"})");
  // A document that does not exist is described, not refused: the path is where it would lie,
  // `exists` is false and the content fields are null. The serialized texts are compared because
  // equality of two JSON objects ignores the order of members, and the order is part of what is
  // checked.
  const bj::value document = ok("video_editor_read_project_document",
                                bj::object{{"projectId", project_}, {"videoProjectId", "vp"}});
  EXPECT_EQ(bj::serialize(document),
            bj::serialize(bj::object{
                {"projectId", project_},
                {"videoProjectId", "vp"},
                {"path", (workspace_ / "Video" / "vp" / "project.nuvra-video.json").string()},
                {"exists", false},
                {"projectJson", nullptr},
                {"revisionId", nullptr},
                {"contentHash", nullptr}}));
  const bj::value status = ok("video_editor_get_runtime_status", bj::object{});
  ASSERT_TRUE(status.is_object());
  // The engines are told apart by their position: index 0 is the render sidecar and index 2 the
  // resolver. ManagedEngineReadinessWithAndWithoutAStandInSidecar relies on the same places.
  ASSERT_EQ(status.at("engines").as_array().size(), 3u);
  EXPECT_EQ(status.at("engines").as_array()[0].at("engineId"), "nuvra.video.render-sidecar-export");
  EXPECT_EQ(status.at("engines").as_array()[2].at("engineId"), "nuvra.video.remote-resolver");
  // With nothing captured in this data directory every count is zero and the first save is null.
  // The comparison as text pins the member order too.
  const bj::value stats = ok("browser_capture_usage_stats", bj::object{});
  EXPECT_EQ(bj::serialize(stats),
            R"({"windowDays":7,"paired":false,"permissionConfirmed":false,"firstSavedAt":null,)"
            R"("imagesSaved":0,"imagesReused":0,"notesSaved":0,"notesReused":0})");
}

// The program killed while it writes one draft over and over: after each kill the stored
// draft is one of the whole drafts sent, and a restarted program lists it.
TEST_F(MediaHandlerChannelTest, DraftsSurviveAKillDuringWritesAsOldOrNew) {
  // Each draft carries 3 << 20, that is 3145728, padding letters, so a write lasts long enough for
  // a kill to land inside it. The letter differs per draft (a, b, c), so a mixture of two drafts
  // matches none of them. The doubled braces are fmt's way to write one.
  std::vector<std::string> drafts;
  for (int i = 0; i < 3; ++i) {
    drafts.push_back(fmt::format(R"({{"projectId":"vp:1","pad":"{}"}})",
                                 std::string(3 << 20, static_cast<char>('a' + i))));
  }
  // The colon of the id is percent-encoded in the file name: "vp:1" is stored as vp%3A1.json.
  const fs::path stored = data_dir() / "state" / "video-editor" / "drafts" / "vp%3A1.json";
  for (int round = 0; round < 30; ++round) {
    start_desktop();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i) {
      // The order turns with the round: round 0 sends drafts 0, 1, 2 and round 1 sends 1, 2, 0. So
      // the file a round begins with differs from what its later writes put there.
      send_only("video_editor_write_draft",
                bj::object{{"videoProjectId", "vp:1"}, {"draft", drafts[(round + i) % 3]}});
    }
    // The kill comes after 5 to 44 ms: round 0 waits 5, round 1 waits 12, round 6 waits 5 + 42 %
    // 40 = 7. As 7 and 40 share no factor, all 30 rounds wait a different time and strike at
    // different stages of start and write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 7) % 40));
    kill_desktop();
    if (!fs::exists(stored)) continue;  // killed before the first rename
    const std::string text = testing::read_file(stored);
    // The whole text must equal one of the drafts; a length check alone would not notice old and
    // new bytes mixed, since all three have the same length.
    EXPECT_NE(std::ranges::find(drafts, text), drafts.end())
        << "round " << round << ": a torn draft of " << text.size() << " bytes";
  }
  // After the last kill an ordinary start must cope with whatever was left behind. One entry is
  // expected, so leftovers of interrupted writes must not show up as drafts. If no write was ever
  // completed, it is enough that the listing answers an array.
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value listed = ok("video_editor_list_drafts", bj::object{});
  ASSERT_TRUE(listed.is_array());
  if (fs::exists(stored)) {
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.as_array()[0].at("videoProjectId"), "vp:1");
  }
}

// The office renderer's tools as the environment names them; the machine's own when it has
// them.
TEST_F(MediaHandlerChannelTest, OfficeDeckRendererStatusWithAndWithoutTheTools) {
  const fs::path bin = temp_path() / "tools";
  fs::create_directories(bin);
  // Plain shell scripts that exit at once are enough here, because the status is expected to name
  // these paths and does not depend on a real conversion.
  for (const char* name : {"soffice", "pdftoppm"}) {
    testing::write_file(bin / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // The value is copied into a string before PATH is replaced below, since the pointer from getenv
  // need not survive a change of the environment. The last part of the test puts it back.
  const std::string machine_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // This folder is never created, so nothing can be found through PATH and the variables alone
  // decide the three cases.
  env_.set("PATH", (temp_path() / "empty-bin").string());
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
    std::size_t missing;
  };
  const std::string office = (bin / "soffice").string();
  const std::string poppler = (bin / "pdftoppm").string();
  // A variable that names an absent file does not count as a tool. In the second case the first
  // LibreOffice variable leads nowhere and the second one is used instead, so only Poppler is
  // missing. The message lists just the missing tools.
  const std::vector<Case> cases = {
      {{{"NUVRA_LIBREOFFICE_PATH", (bin / "gone").string()}},
       "Office visual renderer is missing: LibreOffice (`soffice`), Poppler (`pdftoppm`). PPTX "
       "files can still be generated, but Preview may fall back to outline mode.",
       2},
      {{{"NUVRA_LIBREOFFICE_PATH", (bin / "gone").string()}, {"NUVRA_SOFFICE_PATH", office}},
       "Office visual renderer is missing: Poppler (`pdftoppm`). PPTX files can still be "
       "generated, but Preview may fall back to outline mode.",
       1},
      {{{"NUVRA_LIBREOFFICE_PATH", office}, {"NUVRA_PDFTOPPM_PATH", poppler}},
       "Office visual renderer is ready.",
       0},
  };
  for (const Case& c : cases) {
    // env_ keeps its values from one case to the next, so the three names are cleared first;
    // otherwise a path from an earlier case could hide a missing tool.
    for (const char* name :
         {"NUVRA_LIBREOFFICE_PATH", "NUVRA_SOFFICE_PATH", "NUVRA_PDFTOPPM_PATH"}) {
      env_.unset(name);
    }
    for (const auto& [name, value] : c.env) env_.set(name, value);
    start_desktop();
    if (HasFatalFailure()) return;
    const bj::value status = ok("get_office_deck_renderer_status", bj::object{});
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.at("message"), bj::value(c.message));
    EXPECT_EQ(status.at("missing").as_array().size(), c.missing);
    // `ready` must agree with the list: it is true exactly when nothing is missing.
    EXPECT_EQ(status.at("ready").as_bool(), c.missing == 0);
    if (c.missing == 0) {
      EXPECT_EQ(status.at("libreofficePath"), bj::value(office));
      EXPECT_EQ(status.at("pdftoppmPath"), bj::value(poppler));
    } else {
      // Poppler is missing in both incomplete cases, so its path is null in each. The LibreOffice
      // path is not looked at, because it differs between the two.
      EXPECT_TRUE(status.at("pdftoppmPath").is_null());
    }
    kill_desktop();
  }
  // The machine's installed LibreOffice and Poppler, found on its PATH.
  for (const char* name : {"NUVRA_LIBREOFFICE_PATH", "NUVRA_SOFFICE_PATH", "NUVRA_PDFTOPPM_PATH"}) {
    env_.unset(name);
  }
  env_.set("PATH", machine_path);
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value status = ok("get_office_deck_renderer_status", bj::object{});
  ASSERT_TRUE(status.is_object());
  for (const char* key : {"libreofficePath", "pdftoppmPath"}) {
    // Whether the tools are installed depends on the machine, so a null path is accepted here;
    // only a path that is given must exist.
    if (!status.at(key).is_string()) continue;  // not installed here
    EXPECT_TRUE(fs::exists(std::string(status.at(key).as_string()))) << key;
  }
  // The keys are joined in the order in which they arrive, so the comparison below fails on an
  // added, a lost or a moved member.
  const std::string keys = [&] {
    std::string k;
    for (const auto& m : status.as_object()) k += std::string(m.key()) + ",";
    return k;
  }();
  EXPECT_EQ(keys, "ready,libreofficePath,pdftoppmPath,missing,message,");
}

// A restart answers what a start answers, also when the sidecar was not running.
TEST_F(MediaHandlerChannelTest, AudioRuntimeRestartAnswersTheStartsOutcome) {
  start_desktop();
  if (HasFatalFailure()) return;
  // `call` hands back the whole answer with its `ok` flag, so a refusal can be compared as well as
  // a success. Whether the runtime can start depends on the machine; the test asks only that both
  // commands end the same way.
  auto restart = call(0, "audio_runtime_restart", bj::object{});
  ASSERT_TRUE(restart);
  auto start = call(0, "audio_runtime_start", bj::object{});
  ASSERT_TRUE(start);
  const auto& r = restart->as_object();
  const auto& s = start->as_object();
  ASSERT_EQ(r.at("ok").as_bool(), s.at("ok").as_bool()) << bj::serialize(*restart);
  // On a refusal the two error texts must be equal. On success only the schema version and the
  // presence of a stage are checked, because the stage may move on between the two calls.
  if (!r.at("ok").as_bool()) {
    EXPECT_EQ(r.at("error"), s.at("error"));
  } else {
    EXPECT_EQ(r.at("value").at("schemaVersion"), s.at("value").at("schemaVersion"));
    EXPECT_TRUE(r.at("value").as_object().contains("stage"));
  }
}

// A restart on a sidecar laid out as this machine's virtual environment has it: the
// interpreter is found under its "bin" folder, and an early exit is told with the sidecar's last
// line even when that line reaches the pipe after the exit.
TEST_F(MediaHandlerChannelTest, AudioRuntimeRestartRunsTheSidecarOfThisMachinesEnvironment) {
  const fs::path runtime = temp_path() / "audio-runtime";
  const fs::path python = runtime / "python" / "bin" / "python";
  // The interpreter is a small script that hands over to the python3 found on PATH. `exec`
  // replaces the shell, so the process started by the program becomes the interpreter itself and
  // its exit code arrives unchanged; the quoted "$@" keeps each argument whole.
  testing::write_file(python, "#!/bin/sh\nexec python3 \"$@\"\n");
  fs::permissions(python, fs::perms::owner_all);
  // The fixture is copied under the name app.py in the "sidecar" folder, next to "python", which
  // completes the layout that NUVRA_AUDIO_RUNTIME_DIR points to.
  testing::write_file(
      runtime / "sidecar" / "app.py",
      testing::read_file(fs::path(NUVRA_AUDIO_TESTDATA_DIR) / "fixture_sidecar.py"));
  env_.set("NUVRA_AUDIO_RUNTIME_DIR", runtime.string());
  struct Case {
    std::string mode;    // of the fixture sidecar
    std::string answer;  // the status's stage, or the refusal
  };
  // A healthy start is known by its stage. The other mode ends with code 3 while starting, and the
  // refusal must hold both that code and the sidecar's line after the line break.
  const Case cases[] = {
      {"healthy", "running"},
      {"exit-late",
       "sidecar 进程在启动期间退出 (exit code 3):\nfixture sidecar: model load failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    env_.set("NUVRA_FIXTURE_SIDECAR_MODE", c.mode);
    start_desktop();
    if (HasFatalFailure()) return;
    std::string refusal;
    // Exactly one side is filled: a value when the restart succeeded, otherwise the refusal text.
    // So one comparison serves both kinds of case.
    const auto restarted = answered("audio_runtime_restart", bj::object{}, refusal);
    EXPECT_EQ(restarted ? std::string(restarted->at("stage").as_string()) : refusal, c.answer);
    // The sidecar is a process of its own, and killing the program with SIGKILL does not end it;
    // it is stopped first so that it does not outlive the test.
    if (restarted) (void)ok("audio_runtime_stop", bj::object{});
    kill_desktop();
  }
}

TEST_F(MediaHandlerChannelTest, DataUrlStagingEdgesOverTheChannel) {
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string png = noise_png(3, 2, 1);
  const std::string b64 = base64_encode(png);
  // The optional members come in through `extra` and the URL is added to them, so a case lists
  // only what differs from the plain call.
  const auto stage = [&](std::string url, bj::object extra = {}) {
    extra["dataUrl"] = std::move(url);
    return bj::value(bj::object{{"input", std::move(extra)}});
  };
  struct Refusal {
    std::string url;
    bj::object extra;
    std::string error;
  };
  // The scheme must be in small letters, the header must end at a comma (base64 text holds none,
  // so the second URL has no end to its header), and "; base64" with a space is not the marker. A
  // given mimeType is trimmed but keeps its spelling: image/jpg in the URL becomes image/jpeg
  // while the argument does not, and " IMAGE/PNG " is compared as IMAGE/PNG, so both differ.
  const std::vector<Refusal> refusals = {
      {"DATA:image/png;base64," + b64, {}, "unsupported_image_format: expected data URL"},
      {"data:image/png;base64" + b64, {}, "unsupported_image_format: invalid data URL"},
      {"data:image/gif;base64," + b64, {}, "unsupported_image_format: image/gif"},
      {"data:image/png," + b64, {}, "unsupported_image_format: data URL must be base64"},
      {"data:image/png; base64," + b64, {}, "unsupported_image_format: data URL must be base64"},
      {"data:image/jpg;base64," + b64,
       {{"mimeType", "image/jpg"}},
       "unsupported_image_format: data URL mime image/jpeg does not match image/jpg"},
      {"data:image/png;base64," + b64,
       {{"mimeType", " IMAGE/PNG "}},
       "unsupported_image_format: data URL mime image/png does not match IMAGE/PNG"},
  };
  for (const Refusal& r : refusals) {
    // Only the first 40 characters are printed on a failure; they show the header, which is the
    // part that differs.
    EXPECT_EQ(refused("image_stage_data_url_attachment", stage(r.url, r.extra)), r.error)
        << r.url.substr(0, 40);
  }
  // Capitals in the type and marker, the payload broken across lines, a name made safe and a
  // session id with a slash passed over for the run id.
  std::string broken = b64;
  // Whitespace goes in after the fourth base64 character; the staged bytes must still equal the
  // picture, so it is skipped in decoding.
  broken.insert(4, " \n\t");
  const bj::value staged =
      ok("image_stage_data_url_attachment",
         stage(" data:IMAGE/PNG;BASE64," + broken + "\r\n",
               {{"name", "../Holiday photo (1).PNG"}, {"sessionId", "a/b"}, {"runId", "run 7"}}));
  ASSERT_TRUE(staged.is_object());
  EXPECT_EQ(staged.at("mimeType"), "image/png");
  EXPECT_EQ(staged.at("width"), 3);
  EXPECT_EQ(staged.at("height"), 2);
  const fs::path path(std::string(staged.at("path").as_string()));
  // The folder part "../" is dropped. In "Holiday photo (1)" each space and bracket becomes a
  // dash, so " (" gives two, and no dash is left at the end. The extension is written in small
  // letters.
  EXPECT_EQ(path.filename(), "Holiday-photo--1.png");
  // The file holds exactly the bytes that were sent; the picture is checked but not encoded anew.
  EXPECT_EQ(testing::read_file(path), png);
  // The session id "a/b" cannot be a folder name and is passed over; the run id "run 7" loses its
  // space and becomes the folder run7.
  EXPECT_NE(path.string().find("/run7/"), std::string::npos) << path;
  EXPECT_EQ(staged.at("bytes"), png.size());
  // image/jpg is staged with the extension its picture has and reported as image/jpeg.
  const std::string jpeg_url = "data:image/jpg;base64," + base64_encode(png);
  // image/jpg is first taken as image/jpeg, and then the data must decode as that type. These are
  // PNG bytes, so the declared type does not hold, however sound the picture is.
  EXPECT_EQ(refused("image_stage_data_url_attachment", stage(jpeg_url)),
            "unsupported_image_format: the data does not decode as image/jpeg");
  set_read_only(true);
  // The text is not even a data URL, yet the read-only refusal is the answer: the mode is checked
  // before the input is looked at.
  EXPECT_EQ(refused("image_stage_data_url_attachment", stage("not a data url")),
            std::string(storage::kReadOnlyRefusal) + "image.stage_data_url_attachment");
}

// The program killed while it stages pictures: every staged picture found afterwards is one
// of the pictures sent, whole.
TEST_F(MediaHandlerChannelTest, StagedPicturesSurviveAKillWhole) {
  std::vector<std::string> pictures;
  // Seeds 2, 3 and 4 give three different pictures. With 512 x 512 x 4 = 1048576 bytes of noise
  // each, they stay near 1 MiB as PNG, so a kill can land in the middle of staging one.
  for (unsigned i = 0; i < 3; ++i) pictures.push_back(noise_png(512, 512, i + 2));
  std::vector<std::string> urls;
  for (const std::string& p : pictures) urls.push_back("data:image/png;base64," + base64_encode(p));
  const fs::path root = data_dir() / "temp" / "chat-attachments";
  int whole = 0;
  for (int round = 0; round < 30; ++round) {
    start_desktop();
    if (HasFatalFailure()) return;
    // As with the drafts, the order turns with each round, so it is not always the same picture
    // that is under way when the kill comes.
    for (int i = 0; i < 3; ++i) {
      send_only("image_stage_data_url_attachment",
                bj::object{{"input", bj::object{{"dataUrl", urls[(round + i) % 3]},
                                                {"name", "paste.png"},
                                                {"sessionId", "s1"}}}});
    }
    // The waits run from 5 to 64 ms: round 1 waits 16 and round 6 waits 5 + 66 % 60 = 11. As 11
    // and 60 share no factor, no two of the 30 rounds wait equally long.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 11) % 60));
    kill_desktop();
  }
  // Without the folder no picture was staged before any kill, and there is nothing to compare.
  if (!fs::exists(root)) return;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // A hidden name with ".tmp-" in it is a work file that a kill left behind and may be cut
    // short. Only files under a final name have to be whole.
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) continue;
    ++whole;
    const std::string bytes = testing::read_file(entry.path());
    EXPECT_NE(std::ranges::find(pictures, bytes), pictures.end())
        << entry.path() << ": a torn picture of " << bytes.size() << " bytes";
  }
  // The number is only printed, because it depends on how fast the machine is; a run that staged
  // nothing passes as well.
  std::cout << whole << " staged pictures checked\n";
}

// The machine's program of that name on PATH; empty when there is none.
std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // The view points into the environment's own text, so PATH must not change while the loop runs.
  // An unset PATH is treated like an empty one.
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // Without a further colon, substr takes the whole rest. "/usr/bin:/bin" is tried as /usr/bin,
    // then as /bin, and then the rest is empty and the loop ends. An empty entry before a colon
    // gives a relative path, looked up in the working directory.
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return {};
}

// Two speech parts joined by the machine's ffmpeg: the asked gap capped at 2 s, the joined
// file recorded as a new asset; refusals come before ffmpeg starts.
TEST_F(MediaHandlerChannelTest, AudioConcatJoinsLibraryPartsWithTheirGap) {
  use_default_project();
  if (HasFatalFailure()) return;
  const fs::path parts_dir = temp_path() / "parts";
  fs::create_directories(parts_dir);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const fs::path wav = parts_dir / fmt::format("part{}.wav", i);
    const std::string ffmpeg = on_path("ffmpeg");
    // No ffmpeg is a failure, not a skip, so a machine without it cannot pass unnoticed.
    if (ffmpeg.empty()) FAIL() << "no ffmpeg on this machine";
    // ffmpeg makes the tones itself: 440 Hz for 1 s and 660 Hz for 0.5 s. The parts differ in
    // content and therefore in hash. `-nostdin` keeps ffmpeg from reading the terminal.
    const pid_t pid = testing::spawn_program_logged(
        ffmpeg,
        {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         fmt::format("sine=frequency={}:duration={}", 440 + 220 * i, i == 0 ? "1" : "0.5"),
         wav.string()},
        (temp_path() / "ffmpeg.log").string());
    ASSERT_EQ(testing::wait_exit_code(pid), 0) << testing::read_file(temp_path() / "ffmpeg.log");
    // The parts are entered in the library directly, with the hash and size of the file just made,
    // before the program starts. The ids come from the stored rows and are what the calls below
    // refer to.
    domain::audio_assets::AudioAssetInput in;
    in.kind = "audio";
    in.mime_type = "audio/wav";
    const std::string bytes = testing::read_file(wav);
    in.sha256 = sha256_hex_of_bytes(bytes);
    in.bytes = bytes.size();
    in.storage_path = wav.string();
    in.project_id = project_;
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto row = domain::audio_assets::insert_audio_asset(*db, in);
    ASSERT_TRUE(row) << row.error().text();
    ids.push_back(row->id);
  }
  start_desktop();
  if (HasFatalFailure()) return;
  // Without a gap the key is left out altogether rather than sent as null, so the default of the
  // command is what gets tested.
  const auto concat = [&](bj::array parts, std::optional<int> gap) {
    bj::object in{{"partAssetIds", std::move(parts)}, {"text", "hello"}};
    if (gap) in["gapMs"] = *gap;
    return bj::value(bj::object{{"input", std::move(in)}});
  };
  EXPECT_EQ(refused("audio_concat", concat(bj::array{bj::value(ids[0])}, {})),
            "audio_concat needs at least two parts");
  // 21 is one more than allowed. The two ids take turns, since repeats are enough to reach the
  // limit on the count.
  bj::array many;
  for (int i = 0; i < 21; ++i) many.emplace_back(ids[i % 2]);
  EXPECT_EQ(refused("audio_concat", concat(many, {})),
            "a reading is at most 20 parts; split the text into chapters");
  // One known and one unknown part: the refusal names the id that could not be found.
  EXPECT_EQ(refused("audio_concat", concat(bj::array{bj::value(ids[0]), "audio-gone"}, {})),
            "audio part audio-gone is not in the library");
  EXPECT_EQ(refused("audio_concat", bj::object{{"input", bj::object{{"gapMs", 5}}}}),
            "invalid args `input` for command `audio_concat`: missing field `partAssetIds`");

  struct Case {
    std::optional<int> gap;
    int gap_ms;
  };
  // An asked gap of 5000 ms is held to 2000, and no gap at all means 150. With parts of about 1000
  // and 500 ms the readings last about 3500 and 1650 ms.
  for (const Case& c : {Case{5000, 2000}, Case{std::nullopt, 150}}) {
    const bj::value joined =
        ok("audio_concat", concat(bj::array{bj::value(ids[0]), bj::value(ids[1])}, c.gap));
    ASSERT_TRUE(joined.is_object());
    const fs::path out(std::string(joined.at("outputPath").as_string()));
    EXPECT_TRUE(fs::exists(out)) << out;
    // Staged into the project's audio storage under its content's name; the work file went.
    EXPECT_TRUE(out.filename().string().starts_with(sha256_hex_of_bytes(testing::read_file(out))))
        << out;
    EXPECT_EQ(out.extension(), ".wav");
    EXPECT_EQ(out.parent_path().parent_path().filename(), "Audio");
    // Nothing may stay behind in the temp folder; it is checked after each reading, so the
    // leftovers of the first cannot be blamed on the second.
    EXPECT_TRUE(testing::names_in(data_dir() / "temp").empty());
    const auto& parts_ms = joined.at("partsMs").as_array();
    ASSERT_EQ(parts_ms.size(), 2u);
    const std::int64_t total = joined.at("durationMs").to_number<std::int64_t>();
    const std::int64_t want =
        parts_ms[0].to_number<std::int64_t>() + parts_ms[1].to_number<std::int64_t>() + c.gap_ms;
    // The sum uses the part lengths that the program reports, not the nominal ones. The 60 ms
    // allowed for rounding are less than the smallest gap of 150, so a reading joined without its
    // gap would still fail.
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(want), 60.0);
    const auto& asset = joined.at("asset").as_object();
    // The reading is an asset of its own, and its metadata keeps the ids of its parts in the order
    // in which they were joined.
    EXPECT_NE(asset.at("id"), bj::value(ids[0]));
    EXPECT_EQ(asset.at("metadataJson").at("joinedFrom"),
              (bj::array{bj::value(ids[0]), bj::value(ids[1])}));
  }
  // The two parts and the two readings, newest first; the query may be left out.
  const bj::value listed =
      ok("audio_asset_list", bj::object{{"query", bj::object{{"projectId", project_}}}});
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed.as_array().size(), 4u);
  EXPECT_EQ(ok("audio_asset_list", bj::object{}).as_array().size(), 4u);
  EXPECT_EQ(
      ok("audio_asset_list", bj::object{{"query", bj::object{{"limit", 1}}}}).as_array().size(),
      1u);
}

// Local pictures as data URLs: only inside a project workspace or the data directory (a link
// out of it counts where it leads), at most 12 MiB, the type by argument, extension, then content.
TEST_F(MediaHandlerChannelTest, LocalImagePreviewsInsideAndOutsideTheAllowedPlaces) {
  use_default_project();
  if (HasFatalFailure()) return;
  const fs::path inside = data_dir() / "previews";
  const fs::path outside = temp_path() / "elsewhere";
  const std::string png = noise_png(2, 2, 9);
  testing::write_file(inside / "a.png", png);
  // PNG bytes under a .jpg name: the cases can then tell whether the argument, the extension or
  // the content chose the type.
  testing::write_file(inside / "photo.jpg", png);
  testing::write_file(inside / "noext", "GIF89a....");
  testing::write_file(inside / "unknown", "plain words");
  testing::write_file(workspace_ / "Artifacts" / "w.png", png);
  testing::write_file(outside / "o.png", png);
  // The link lies inside the allowed folder but leads out of it. Its target is a sound picture, so
  // only the place can be the cause of the null.
  fs::create_symlink(outside / "o.png", inside / "link.png");
  // 12582912 is 12 x 1024 x 1024, exactly the limit. The eight signature bytes replace eight
  // others, so the length stays the same; over.png is one byte longer and must give null.
  std::string exact(12582912, 'x');
  exact.replace(0, 8, "\x89PNG\r\n\x1a\n");
  testing::write_file(inside / "exact.png", exact);
  testing::write_file(inside / "over.png", exact + "x");
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string png64 = base64_encode(png);
  struct Case {
    std::string path;
    std::optional<std::string> mime;
    std::optional<std::string> url;  // none: null
  };
  // The path is trimmed and must be absolute. A mimeType naming an image type wins after trimming
  // and in small letters, even against the content; "text/plain" is passed over and the extension
  // decides. A file without an extension is known by its first bytes, and one that shows no image
  // type gives null, as do a folder, an absent file and a blank path.
  const std::vector<Case> cases = {
      {(inside / "a.png").string(), std::nullopt, "data:image/png;base64," + png64},
      {"  " + (inside / "a.png").string() + " ", std::nullopt, "data:image/png;base64," + png64},
      {(inside / "photo.jpg").string(), "image/png", "data:image/png;base64," + png64},
      {(inside / "photo.jpg").string(), "text/plain", "data:image/jpeg;base64," + png64},
      {(inside / "photo.jpg").string(), " IMAGE/WEBP ", "data:image/webp;base64," + png64},
      {(inside / "noext").string(), std::nullopt,
       "data:image/gif;base64," + base64_encode("GIF89a....")},
      {(inside / "unknown").string(), std::nullopt, std::nullopt},
      {(workspace_ / "Artifacts" / "w.png").string(), std::nullopt,
       "data:image/png;base64," + png64},
      {(outside / "o.png").string(), std::nullopt, std::nullopt},
      {(inside / "link.png").string(), std::nullopt, std::nullopt},
      {(inside / "gone.png").string(), std::nullopt, std::nullopt},
      {inside.string(), std::nullopt, std::nullopt},
      {"previews/a.png", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {(inside / "over.png").string(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    bj::object args{{"path", c.path}};
    if (c.mime) args["mimeType"] = *c.mime;
    // `ok` is used for the bad paths too: this command does not refuse them but answers null.
    const bj::value answer = ok("read_local_image_preview_data_url", args);
    if (c.url) {
      EXPECT_EQ(answer, bj::value(*c.url)) << c.path;
    } else {
      EXPECT_TRUE(answer.is_null()) << c.path;
    }
  }
  const bj::value big = ok("read_local_image_preview_data_url",
                           bj::object{{"path", (inside / "exact.png").string()}});
  ASSERT_TRUE(big.is_string());
  // Base64 turns each 3 bytes into 4 characters: 12582912 / 3 x 4 = 16777216, with no padding
  // since the size divides by 3. Only the length is compared, so a failure does not print millions
  // of characters.
  EXPECT_EQ(big.as_string().size(), std::string("data:image/png;base64,").size() + 16777216);
  EXPECT_TRUE(ok("read_media_job_video_poster", bj::object{{"jobId", "no-such-job"}}).is_null());
}

// The board canvas's two video probes against a clip the machine's ffmpeg made: a video prints
// two durations and the first counts; every problem is null.
TEST_F(MediaHandlerChannelTest, BoardVideoStillAndDuration) {
  const std::string ffmpeg = on_path("ffmpeg");
  if (ffmpeg.empty()) FAIL() << "no ffmpeg on this machine";
  // The extension is in capitals, so the successful still shows that its case does not matter. `-f
  // mov` names the container outright for ffmpeg.
  const fs::path clip = temp_path() / "clips" / "take.MOV";
  fs::create_directories(clip.parent_path());
  const pid_t pid = testing::spawn_program_logged(
      ffmpeg,
      {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=duration=1.5:size=64x48:rate=10", "-f", "mov", clip.string()},
      (temp_path() / "ffmpeg.log").string());
  ASSERT_EQ(testing::wait_exit_code(pid), 0) << testing::read_file(temp_path() / "ffmpeg.log");
  // The same video bytes under a foreign extension and under none: the still must be null for
  // both, so the name decides and not the content.
  fs::copy_file(clip, temp_path() / "clips" / "take.gif");
  fs::copy_file(clip, temp_path() / "clips" / "take");
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value duration = ok("design_board_video_duration", bj::object{{"path", clip.string()}});
  ASSERT_TRUE(duration.is_number()) << bj::serialize(duration);
  // The clip has 15 frames at 10 a second, that is 1.5 s; the margin of 0.05 s is half a frame.
  EXPECT_NEAR(duration.to_number<double>(), 1.5, 0.05);
  EXPECT_TRUE(
      ok("design_board_video_duration", bj::object{{"path", (temp_path() / "gone.mp4").string()}})
          .is_null());
  // The log of the ffmpeg run is a file that exists but is no video, which differs from the absent
  // file checked before it.
  EXPECT_TRUE(
      ok("design_board_video_duration", bj::object{{"path", (temp_path() / "ffmpeg.log").string()}})
          .is_null());
  const bj::value still = ok("design_board_video_still", bj::object{{"path", clip.string()}});
  ASSERT_TRUE(still.is_string()) << bj::serialize(still);
  const std::string jpeg = testing::read_file(std::string(still.as_string()));
  // The answer is the path of a picture, not its data. The three bytes are the ones a JPEG file
  // begins with.
  EXPECT_TRUE(jpeg.starts_with("\xFF\xD8\xFF")) << still;
  for (const char* name : {"take.gif", "take"}) {
    EXPECT_TRUE(ok("design_board_video_still",
                   bj::object{{"path", (temp_path() / "clips" / name).string()}})
                    .is_null())
        << name;
  }
  EXPECT_EQ(refused("design_board_video_duration", bj::object{{"path", 3}}),
            "invalid args `path` for command `design_board_video_duration`: invalid type: "
            "integer `3`, expected a string");
}

// Board media refusals by argument, by the services and in read-only mode, and one split.
TEST_F(MediaHandlerChannelTest, BoardSplitAndPrevisImportRefusals) {
  use_default_project();
  if (HasFatalFailure()) return;
  const fs::path picture = workspace_ / "Artifacts" / "sheet.png";
  testing::write_file(picture, noise_png(64, 48, 3));
  start_desktop();
  if (HasFatalFailure()) return;
  // Rows and columns are taken as JSON values, so that a case can send a number the command's own
  // type cannot hold.
  const auto split = [&](bj::value rows, bj::value columns) {
    return bj::value(bj::object{{"projectId", project_},
                                {"sourcePath", picture.string()},
                                {"rows", std::move(rows)},
                                {"columns", std::move(columns)}});
  };
  const std::string grid = "A grid needs 1 to 5 rows and columns and at least two tiles";
  // One by one makes a single tile, and six rows are over the limit of five; both get the same
  // text. A negative number never reaches this rule, since the frame already refuses it as no u32.
  EXPECT_EQ(refused("split_design_board_image", split(1, 1)), grid);
  EXPECT_EQ(refused("split_design_board_image", split(6, 1)), grid);
  EXPECT_EQ(refused("split_design_board_image", split(-1, 2)),
            "invalid args `rows` for command `split_design_board_image`: invalid value: "
            "integer `-1`, expected u32");
  const bj::value tiles = ok("split_design_board_image", split(2, 3));
  ASSERT_TRUE(tiles.is_array());
  ASSERT_EQ(tiles.as_array().size(), 6u);
  // Two rows of three columns make 6 tiles, listed row by row: index 0 is row 1, column 1, and
  // index 5 is row 2, column 3. The names count from 1.
  EXPECT_TRUE(std::string(tiles.as_array()[0].as_string()).ends_with("-r1c1.png"));
  EXPECT_TRUE(std::string(tiles.as_array()[5].as_string()).ends_with("-r2c3.png"));

  const bj::value take{{"projectId", project_}, {"sourcePath", picture.string()}, {"fps", 30}};
  // The picture lies in the project's own workspace, and still it is refused: what counts is that
  // the picker staged the file, not where else it may be read from.
  EXPECT_EQ(refused("import_design_board_previs_recording", take),
            "Only files staged by the reference picker can be imported");
  set_read_only(true);
  const std::string refusal(storage::kReadOnlyRefusal);
  // The very call that just made six tiles is now refused. The import gets the read-only text in
  // place of the one about staging, so the mode is checked first.
  EXPECT_EQ(refused("split_design_board_image", split(2, 3)), refusal + "design_board.split_image");
  EXPECT_EQ(refused("import_design_board_previs_recording", take),
            refusal + "design_board.import_previs_recording");
}

// A take staged by the picker is re-encoded by the machine's ffmpeg at the asked rate held to
// 24..60, and the answer names that rate.
TEST_F(MediaHandlerChannelTest, PrevisRecordingImportAnswersTheRateItWasReencodedTo) {
  const std::string ffmpeg = on_path("ffmpeg");
  if (ffmpeg.empty()) FAIL() << "no ffmpeg on this machine";
  use_default_project();
  if (HasFatalFailure()) return;
  const fs::path staging = temp_path() / "staging";
  fs::create_directories(staging);
  // The program has to be started with this TMPDIR, because the take counts as staged through its
  // folder there and the beginning of its file name.
  env_.set("TMPDIR", staging.string());
  const fs::path take = staging / "nuvra-design-reference-previs-take1.webm";
  // The source runs at 13 frames a second and the call asks for 90. The answer 60 is neither of
  // them, so it can only be the asked rate held to the upper bound.
  const pid_t pid = testing::spawn_program_logged(
      ffmpeg,
      {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=duration=1:size=64x48:rate=13", "-f", "webm", take.string()},
      (temp_path() / "ffmpeg.log").string());
  ASSERT_EQ(testing::wait_exit_code(pid), 0) << testing::read_file(temp_path() / "ffmpeg.log");
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value got =
      ok("import_design_board_previs_recording",
         bj::object{{"projectId", project_}, {"sourcePath", take.string()}, {"fps", 90}});
  ASSERT_TRUE(got.is_object()) << bj::serialize(got);
  std::vector<std::string> keys;
  for (const auto& m : got.as_object()) keys.emplace_back(m.key());
  // The keys are compared in the order in which they arrive.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "sizeBytes", "mimeType", "constantFrameRate"}));
  EXPECT_EQ(got.at("mimeType"), "video/mp4");
  EXPECT_EQ(got.at("constantFrameRate"), 60);
  const fs::path stored(std::string(got.at("path").as_string()));
  EXPECT_EQ(stored.extension(), ".mp4");
  // The size reported is that of the stored MP4, read from disk here, and not that of the WebM
  // that was handed in.
  EXPECT_EQ(got.at("sizeBytes").to_number<std::uint64_t>(), fs::file_size(stored));
}

TEST_F(MediaHandlerChannelTest, QuickEntryImageRefusals) {
  start_desktop();
  if (HasFatalFailure()) return;
  EXPECT_EQ(refused("quick_entry_generate_image", bj::object{}),
            "invalid args `input` for command `quick_entry_generate_image`: command "
            "quick_entry_generate_image missing required key input");
  // A prompt of whitespace alone counts as none. The unknown member "extra" raises no complaint,
  // or the answer would have been about it.
  EXPECT_EQ(refused("quick_entry_generate_image",
                    bj::object{{"input", bj::object{{"prompt", " \n\t "}, {"extra", 1}}}}),
            "prompt is required");
  set_read_only(true);
  // The prompt is a good one, so the mode is the only ground for refusal, and no picture is asked
  // for.
  EXPECT_EQ(refused("quick_entry_generate_image",
                    bj::object{{"input", bj::object{{"prompt", "a red kite"}}}}),
            std::string(storage::kReadOnlyRefusal) + "quick_entry.generate_image");
}

// The pose inspections check the file in their order and never succeed on this platform.
TEST_F(MediaHandlerChannelTest, PoseInspectionsCheckTheFileThenRefuse) {
  const fs::path dir = temp_path() / "poses";
  // The length 8 is given with the signature, and 40 more bytes make a file of 48, enough to pass
  // the size check.
  const std::string png(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p'));
  const std::string jpeg = "\xFF\xD8\xFF" + std::string(40, 'j');
  // The length 4 is needed because the text begins with zero bytes and would otherwise count as
  // empty. "ftyp" is a literal of its own: directly after \x18 its "f" would be read as another
  // hex digit. The mark stands at offset 4, and the file has 88 bytes.
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftyp" + std::string(80, 'm');
  testing::write_file(dir / "a.PNG", png);
  testing::write_file(dir / "b.jpeg", jpeg);
  testing::write_file(dir / "fake.png", jpeg);
  // 31 bytes of a proper PNG are too few, while the 48 above are enough; the refusal has the same
  // text as for a file that is too large. For videos 63 bytes are too few and 88 enough.
  testing::write_file(dir / "small.png", png.substr(0, 31));
  // Right content under a wrong extension. The answer is about the format allowed, so the name is
  // judged even when the bytes are in order.
  testing::write_file(dir / "c.gif", png);
  testing::write_file(dir / "d.mov", mp4);
  testing::write_file(dir / "e.mp4", std::string(4, '\0') + "junk" + std::string(80, 'm'));
  testing::write_file(dir / "f.avi", mp4);
  testing::write_file(dir / "tiny.mp4", mp4.substr(0, 63));
  fs::create_symlink(dir / "a.PNG", dir / "link.png");
  start_desktop();
  if (HasFatalFailure()) return;
  struct Case {
    const char* command;
    std::string path;
    std::string error;
  };
  const char* image = "previs_pose_image_inspect";
  const char* video = "previs_pose_video_inspect";
  // The refusals that speak of the platform come last: a file that gets one has passed every check
  // on path, existence, extension, size and content. Capitals in the extension and a link to a
  // good file do no harm. A folder is refused like a file of the wrong size, and a path of 2049
  // characters is refused as a path before anything is looked for.
  const std::vector<Case> cases = {
      {image, (dir / "a.PNG").string(), "当前平台尚未提供本地人体姿态识别"},
      {image, (dir / "b.jpeg").string(), "当前平台尚未提供本地人体姿态识别"},
      {image, (dir / "link.png").string(), "当前平台尚未提供本地人体姿态识别"},
      {image, (dir / "fake.png").string(), "图片格式与文件内容不符"},
      {image, (dir / "small.png").string(), "图片须为不超过 8 MB 的本地文件"},
      {image, dir.string(), "图片须为不超过 8 MB 的本地文件"},
      {image, (dir / "c.gif").string(), "只支持 PNG 或 JPEG 图片"},
      {image, (dir / "gone.png").string(), "图片文件不存在"},
      {image, std::string(2049, 'a'), "图片路径无效"},
      {video, (dir / "d.mov").string(), "当前平台尚未提供本地视频动作识别"},
      {video, (dir / "e.mp4").string(), "视频格式与文件内容不符"},
      {video, (dir / "f.avi").string(), "只支持 MP4、MOV 或 M4V 视频"},
      {video, (dir / "tiny.mp4").string(), "视频须为不超过 500 MB 的本地文件"},
      {video, (dir / "gone.mp4").string(), "视频文件不存在"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.command, bj::object{{"path", c.path}}), c.error)
        << c.command << " " << c.path.substr(0, 80);
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The two managed video engines as the runtime status lists them: Debian's melt and yt-dlp
// outside the payload, each real with its version and the outside-payload note, then without
// melt on PATH the sidecar absent, then a stand-in sidecar with its sentinel named by the
// variables.
TEST_F(MediaHandlerChannelTest, ManagedEngineReadinessWithAndWithoutAStandInSidecar) {
  // A value left in one of these variables would name an engine directly and take the place of the
  // search on PATH, so they are cleared before the first start.
  for (const char* name :
       {"NUVRA_RENDER_SIDECAR_BIN", "NUVRA_RENDER_SIDECAR_SENTINEL", "NUVRA_VIDEO_YT_DLP"}) {
    env_.unset(name);
  }
  env_.set("PATH", "/usr/bin:/bin");
  ASSERT_TRUE(fs::exists("/usr/bin/yt-dlp")) << "yt-dlp is not installed: run scripts/setup";
  ASSERT_TRUE(fs::exists("/usr/bin/melt")) << "melt is not installed: run scripts/setup";
  start_desktop();
  if (HasFatalFailure()) return;
  bj::value status = ok("video_editor_get_runtime_status", bj::object{});
  // A reference into `status`. It ends being valid when `status` is assigned again after the next
  // start, so `melt` and `resolver` must not be used beyond that point.
  const bj::value& melt = status.at("engines").as_array().at(0);
  EXPECT_EQ(melt.at("mode"), "real");
  EXPECT_EQ(melt.at("executablePath"), "/usr/bin/melt");
  // Only the major version is pinned for melt, and for yt-dlp just that there is one, so an update
  // of the machine's packages does not break the test.
  EXPECT_TRUE(std::string(melt.at("version").as_string()).starts_with("melt 7."))
      << bj::serialize(melt);
  EXPECT_EQ(bj::serialize(melt.at("diagnostics")),
            R"(["System render executable detected outside the Nuvra portable payload; license )"
            R"(and packaging gates still need review."])");
  const bj::value& resolver = status.at("engines").as_array().at(2);
  EXPECT_EQ(resolver.at("mode"), "real");
  EXPECT_EQ(resolver.at("executablePath"), "/usr/bin/yt-dlp");
  EXPECT_FALSE(resolver.at("version").as_string().empty());
  EXPECT_EQ(bj::serialize(resolver.at("diagnostics")),
            R"(["System yt-dlp detected outside the Nuvra portable payload; package it before )"
            R"(release smoke."])");
  kill_desktop();

  // A PATH without melt: the sidecar is missing.
  const fs::path bin = temp_path() / "bin-without-melt";
  // The folder exists but is empty, so a search of PATH finds nothing there.
  fs::create_directories(bin);
  env_.set("PATH", bin.string());
  start_desktop();
  if (HasFatalFailure()) return;
  status = ok("video_editor_get_runtime_status", bj::object{});
  // The same holds for this reference: it is good only until `status` is assigned for the third
  // program.
  const bj::value& sidecar = status.at("engines").as_array().at(0);
  EXPECT_EQ(sidecar.at("mode"), "missing");
  EXPECT_TRUE(sidecar.at("executablePath").is_null());
  EXPECT_EQ(bj::serialize(sidecar.at("diagnostics")),
            R"(["Render sidecar executable was not found in NUVRA_RENDER_SIDECAR_BIN, Nuvra )"
            R"(video_runtime, or PATH."])");
  kill_desktop();
  // PATH leads to the machine's melt again, so the last part also shows that the executable named
  // by the variable is taken before the one on PATH.
  env_.set("PATH", "/usr/bin:/bin");

  const fs::path payload = temp_path() / "payload";
  fs::create_directories(payload);
  // The version in the answer is the line this script prints, name included, and not the bare
  // "1.4.0" of the sentinel file. Nothing named ffmpeg lies beside it, which gives the one
  // diagnostic expected below.
  testing::write_file(payload / "render", "#!/bin/sh\necho 'nuvra-render 1.4.0'\n");
  fs::permissions(payload / "render", fs::perms::owner_all);
  testing::write_file(payload / "ready.json", R"({"version":"1.4.0"})");
  env_.set("NUVRA_RENDER_SIDECAR_BIN", (payload / "render").string());
  env_.set("NUVRA_RENDER_SIDECAR_SENTINEL", (payload / "ready.json").string());
  start_desktop();
  if (HasFatalFailure()) return;
  status = ok("video_editor_get_runtime_status", bj::object{});
  // The whole entry is compared as text, so values, member order and diagnostics are all fixed.
  // The paths are put in as they are, which works as long as they hold no character that JSON
  // would escape.
  const std::string expected =
      R"({"engineId":"nuvra.video.render-sidecar-export","label":"Nuvra Render Sidecar",)"
      R"("source":"render-sidecar","mode":"real","capabilities":["video.export.render",)"
      R"("video.render.filter.overlay","video.render.filter.drawtext",)"
      R"("video.render.filter.rotate"],"executablePath":")" +
      (payload / "render").string() + R"(","sentinelPath":")" + (payload / "ready.json").string() +
      R"(","version":"nuvra-render 1.4.0","diagnostics":["Managed render sidecar is missing )"
      R"(ffmpeg; timeline render graph cannot execute."]})";
  EXPECT_EQ(bj::serialize(status.at("engines").as_array().at(0)), expected);
}

// A stored source intelligence index answers as a value, its keys (segments among them) in
// ascending byte order; one without shards leaves out the shard list; a manifest outside the
// ingest cache, or none at all, is refused.
TEST_F(MediaHandlerChannelTest, SourceIntelligenceIndexOnlyFromTheIngestCache) {
  // The test lays the files where the ingest would leave them, under the storage plane's own temp
  // folder, because the command accepts a manifest only from there.
  const fs::path folder = storage_plane::temp_dir() / "video-ingest" / "derivatives" / "p" / "k" /
                          "source-intelligence";
  const std::string segments =
      R"([{"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0.0,)"
      R"("endSeconds":1.0,"shotBoundaryIndex":1,"shotBoundaryConfidence":null,"sceneTags":["video"]}])";
  const fs::path shard = folder / "segments" / "0000.json";
  testing::write_file(shard, segments);
  // The manifest names its own path, and its digest is taken from the same string that was written
  // to the shard, so the segments can be edited without touching the digest. "note" is a member
  // the index does not know.
  const auto manifest_of = [&](const fs::path& manifest) {
    return fmt::format(
        R"({{"schemaVersion":1,"status":"evidence_ready","indexId":"source-index-0011223344556677",)"
        R"("manifestPath":"{}","segmentShardPaths":["{}"],"segmentCount":1,"contentDigest":"{}",)"
        R"("sourceRunId":"run-1","generatedAt":"2025-03-04T05:06:07+00:00","note":true}})",
        manifest.string(), shard.string(), sha256_hex_of_bytes(segments));
  };
  const fs::path manifest = folder / "manifest.v1.json";
  testing::write_file(manifest, manifest_of(manifest));
  const fs::path outside = temp_path() / "copied" / "manifest.v1.json";
  // This copy names its own place truthfully and points to the good shard in the cache; its
  // location is the only thing wrong with it.
  testing::write_file(outside, manifest_of(outside));
  // An index of a source with no segment: no shard, no asset, no diagnostics.
  const fs::path empty_folder = folder.parent_path().parent_path() / "k2" / "source-intelligence";
  const fs::path empty = empty_folder / "manifest.v1.json";
  // With no segments the digest is that of the empty list "[]", and the keys for the shards and
  // the source run are left out.
  testing::write_file(
      empty, fmt::format(R"({{"schemaVersion":1,"status":"no_segments","indexId":"source-index-2",)"
                         R"("manifestPath":"{}","segmentCount":0,"contentDigest":"{}",)"
                         R"("generatedAt":"2025-03-04T05:06:07+00:00"}})",
                         empty.string(), sha256_hex_of_bytes("[]")));
  start_desktop();
  if (HasFatalFailure()) return;

  const auto keys_of = [](const bj::value& v) {
    std::vector<std::string> keys;
    for (const auto& member : v.as_object()) keys.emplace_back(member.key());
    return keys;
  };
  // The first answer has "segments", which the manifest lacks because they are read from the
  // shard, and has lost "note". The second has neither shard paths nor segments: what is absent is
  // left out and not answered as null or as an empty list.
  const struct {
    fs::path manifest;
    std::vector<std::string> keys;
  } reads[] = {
      {manifest,
       {"contentDigest", "generatedAt", "indexId", "manifestPath", "schemaVersion", "segmentCount",
        "segmentShardPaths", "segments", "sourceRunId", "status"}},
      {empty,
       {"contentDigest", "generatedAt", "indexId", "manifestPath", "schemaVersion", "segmentCount",
        "status"}},
  };
  for (const auto& r : reads) {
    const bj::value read = ok("video_editor_read_source_intelligence_index",
                              bj::object{{"manifestPath", r.manifest.string()}});
    ASSERT_TRUE(read.is_object()) << bj::serialize(read);
    EXPECT_EQ(keys_of(read), r.keys) << r.manifest;
  }
  const bj::value answer = ok("video_editor_read_source_intelligence_index",
                              bj::object{{"manifestPath", manifest.string()}});
  EXPECT_EQ(answer.at("segmentCount"), 1);
  const auto& segment = answer.at("segments").as_array().at(0).as_object();
  // A segment's own keys are put in order too: the shard begins with segmentId, the answer with
  // endSeconds. A tag list the shard does not have is left out as well.
  EXPECT_EQ(keys_of(segment).front(), "endSeconds");
  EXPECT_EQ(segment.at("segmentId"), "s1");
  EXPECT_EQ(segment.at("shotBoundaryIndex"), 1);
  EXPECT_EQ(segment.at("sceneTags"), (bj::array{"video"}));
  EXPECT_FALSE(segment.contains("visualTags"));

  struct Case {
    bj::value args;
    std::string error;
  };
  // The copy outside is refused for its place although it can be read, while an absent file inside
  // the cache gets the system's own error text. With no argument at all the frame answers before
  // either check.
  const std::vector<Case> cases = {
      {bj::object{{"manifestPath", outside.string()}},
       "source intelligence manifest must be inside the governed ingest cache"},
      {bj::object{{"manifestPath", (folder / "gone.json").string()}},
       "source intelligence manifest is unavailable: No such file or directory"},
      {bj::object{},
       "invalid args `manifestPath` for command `video_editor_read_source_intelligence_index`: "
       "command video_editor_read_source_intelligence_index missing required key manifestPath"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused("video_editor_read_source_intelligence_index", c.args), c.error)
        << bj::serialize(c.args);
  }
}

}  // namespace
}  // namespace nuvra
