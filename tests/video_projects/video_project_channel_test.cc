// Video project documents written into the default project's workspace and read, committed and
// recovered through the desktop's outside test channel.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/project_test_files.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/read_only_guard.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/file_site.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = domain::video_editor::project_store;
using namespace store::testing;

// Exercises the desktop's video project commands against one project folder, Video/vp in the
// default project's workspace. The helpers write documents and transactions there through the
// project store, and the tests send commands and compare answers, error codes and the files left
// on disk. Inputs for the media commands are made on the spot with ffmpeg, a small local server or
// a scripted downloader. Environment settings must come before start_desktop, while project files
// and the read-only switch may change while the desktop runs.
class VideoProjectChannelTest : public testing::DesktopChannelTest {
 protected:
  VideoProjectChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    // The connection is local and closes when SetUp ends. A test that needs rows in the database
    // opens one of its own.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto dir = domain::company::project_workspace_dir(*db, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    // Only the path is set here; nothing is created. The history test relies on that when it first
    // asks about a project without files.
    folder_ = *dir / "Video" / "vp";
  }
  void put(const fs::path& path, const bj::value& value) {
    // A failed write ends only this helper, not the calling test, though the failure is still
    // recorded.
    ASSERT_TRUE(store::write_video_project_document(path, value));
  }
  void put_document(const bj::value& doc) { put(folder_ / store::kVideoProjectDocumentName, doc); }
  void put_transaction(const bj::value& tx) {
    // The file is named after the transaction's id, so two transactions with different ids can sit
    // side by side even when they describe the same step.
    put(folder_ / "transactions" / (std::string(tx.at("id").as_string()) + ".json"), tx);
  }
  bj::value ids(const std::string& revision = "") const {
    bj::object args{{"projectId", project_}, {"videoProjectId", "vp"}};
    // An empty revision leaves the key out, for commands that work on the current revision and
    // take no id.
    if (!revision.empty()) args["revisionId"] = revision;
    return args;
  }
  void set_read_only(bool on) {
    // The desktop is already running when the tests call this, and the next command is expected to
    // see the new state. Tests that switch it on switch it off again before they end.
    testing::write_file(storage::state_system_mode_path(),
                        on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }

  std::string project_;
  fs::path folder_;
};

TEST_F(VideoProjectChannelTest, ReadsTheHistoryAndRefusesChainsTheFilesDoNotProve) {
  start_desktop();
  if (HasFatalFailure()) return;
  const char* kHistory = "video_editor_read_project_transaction_history";
  // A project without any files is an empty history with null revision fields, not an error.
  bj::value empty = ok(kHistory, ids());
  EXPECT_EQ(empty, (bj::object{{"projectId", project_},
                               {"videoProjectId", "vp"},
                               {"currentRevisionId", nullptr},
                               {"currentContentHash", nullptr},
                               {"transactions", bj::array()}}));

  // Sequences count from 1 and the vector from 0, so docs[0] is rev-1 and docs[2] is rev-3.
  std::vector<bj::value> docs;
  for (std::uint64_t s = 1; s <= 3; ++s) docs.push_back(make_document("vp", s));
  // The current document claims to be the third revision, but no transaction leads to it, so the
  // history is refused as incomplete and not shown as empty.
  put_document(docs[2]);
  EXPECT_EQ(refused(kHistory, ids()), "video_timeline_history_incomplete");
  // The first transaction has no earlier document and so starts the chain. Each later one goes
  // from one document to the next, until the last reaches the document on disk.
  put_transaction(make_transaction("vp", "tx-1", std::nullopt, docs[0]));
  put_transaction(make_transaction("vp", "tx-2", docs[0], docs[1]));
  put_transaction(make_transaction("vp", "tx-3", docs[1], docs[2]));
  bj::value history = ok(kHistory, ids());
  EXPECT_EQ(history.at("currentRevisionId"), "rev-3");
  EXPECT_EQ(history.at("currentContentHash"), bj::value(hash_of(docs[2])));
  ASSERT_EQ(history.at("transactions").as_array().size(), 3u);
  // The list runs from newest to oldest: tx-3 comes first and tx-1 last, the reverse of the order
  // in which they were written.
  EXPECT_EQ(history.at("transactions").at(0).at("id"), "tx-3");
  EXPECT_EQ(history.at("transactions").at(2).at("id"), "tx-1");

  // Two transactions now lead from rev-2 to rev-3. The reader does not pick one of them but
  // refuses the history.
  put_transaction(make_transaction("vp", "tx-3-copy", docs[1], docs[2]));
  EXPECT_EQ(refused(kHistory, ids()), "video_timeline_history_ambiguous");
  // The copy has to go before the next step, or the refusal could still be about the ambiguous
  // chain and not about the broken file.
  fs::remove(folder_ / "transactions" / "tx-3-copy.json");
  // One unreadable file in the folder fails the whole read, even though the chain without it is
  // complete. Only the start of the message is compared, as the bracket that follows opens further
  // detail.
  testing::write_file(folder_ / "transactions" / "broken.json", "{");
  EXPECT_EQ(refused(kHistory, ids()).rfind("parse Video Project transaction failed (", 0), 0u);
  fs::remove(folder_ / "transactions" / "broken.json");

  // The two rows fail on different ids: the dot makes the video project id malformed, while the
  // other project id is simply unknown.
  const struct {
    bj::value args;
    std::string error;
  } refusals[] = {
      {bj::object{{"projectId", project_}, {"videoProjectId", "v.p"}}, "video_project_id_invalid"},
      {bj::object{{"projectId", "no-such-project"}, {"videoProjectId", "vp"}},
       "Project not found or archived"},
  };
  for (const auto& r : refusals) EXPECT_EQ(refused(kHistory, r.args), r.error);
}

TEST_F(VideoProjectChannelTest, CommitsReadsAndRecoversScripts) {
  start_desktop();
  if (HasFatalFailure()) return;
  std::vector<bj::value> docs;
  for (std::uint64_t s = 1; s <= 2; ++s) docs.push_back(make_document("vp", s));
  put_document(docs[0]);
  // The script is made for the first document and belongs to that revision; the recovery further
  // down has to carry it over to the second one.
  const bj::value script = make_script_v1("vp", docs[0]);
  bj::value input{{"projectId", project_},
                  {"videoProjectId", "vp"},
                  {"revisionId", "rev-1"},
                  {"scriptJson", script}};
  bj::value committed =
      ok("video_editor_commit_project_script_document", bj::object{{"input", input}});
  // The file name carries the revision id, so scripts of different revisions lie side by side and
  // a new one does not overwrite the old.
  const fs::path script_path = folder_ / "scripts" / "rev-1.video-script.json";
  EXPECT_EQ(committed.at("path"), bj::value(script_path.string()));
  bj::value read = ok("video_editor_read_project_script_document", ids("rev-1"));
  EXPECT_EQ(read.at("exists"), true);
  EXPECT_EQ(read.at("scriptJson"), script);
  // No source bundle was committed with the script, and the read says so with null.
  EXPECT_EQ(read.at("sourceBundleJson"), nullptr);
  // A revision that has no script answers exists false and not an error, so callers can ask
  // without knowing beforehand.
  EXPECT_EQ(ok("video_editor_read_project_script_document", ids("rev-9")).at("exists"), false);

  // The document on disk is rev-1 while the request names rev-0. A commit is accepted only for the
  // revision that is current.
  bj::value stale = input;
  stale.as_object()["revisionId"] = "rev-0";
  EXPECT_EQ(refused("video_editor_commit_project_script_document", bj::object{{"input", stale}}),
            "video_project_script_revision_conflict");
  // Only the schema version differs from the script accepted above, so the version alone causes
  // the refusal.
  bj::value bad = input;
  bad.as_object()["scriptJson"].as_object()["schemaVersion"] = "nuvra.video.semantic_script.v3";
  EXPECT_EQ(refused("video_editor_commit_project_script_document", bj::object{{"input", bad}}),
            "video_semantic_script_schema_unsupported");

  // A title added on top: the script comes back for the new revision.
  put_transaction(make_transaction("vp", "tx-2", docs[0], docs[1], "add-title", "finishing_apply"));
  // The current document is now rev-2, which has no script of its own. The transaction written
  // just before links it to rev-1, whose script is there, and recovery depends on that link.
  put_document(docs[1]);
  bj::value recovered = ok("video_editor_recover_current_semantic_script", ids());
  EXPECT_EQ(recovered.at("status"), "recovered");
  EXPECT_EQ(recovered.at("sourceRevisionId"), "rev-1");
  EXPECT_EQ(recovered.at("revisionId"), "rev-2");
  // The restored script is not a plain copy: its revision now carries the content hash of rev-2,
  // so it matches the document it is read with.
  bj::value restored = ok("video_editor_read_project_script_document", ids("rev-2"));
  EXPECT_EQ(restored.at("scriptJson").at("revision").at("contentHash"),
            bj::value(hash_of(docs[1])));
  // Recovering again is harmless: the second call finds a script for the current revision and
  // reports that instead of writing another.
  EXPECT_EQ(ok("video_editor_recover_current_semantic_script", ids()).at("status"),
            "already_current");

  set_read_only(true);
  // This input names rev-1, which is outdated by now, yet the read-only refusal comes back and not
  // the revision conflict. The mode is thus checked first.
  EXPECT_EQ(refused("video_editor_commit_project_script_document", bj::object{{"input", input}}),
            std::string(storage::kReadOnlyRefusal) + "video.project.script.commit");
  // The script is already current, so there would be nothing to write, but the command is refused
  // in read-only mode all the same.
  EXPECT_EQ(refused("video_editor_recover_current_semantic_script", ids()),
            std::string(storage::kReadOnlyRefusal) + "video.project.semantic_script.recover");
  set_read_only(false);
}

TEST_F(VideoProjectChannelTest, RefusesACommitWhileAnotherProcessHoldsTheLock) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value doc = make_document("vp", 1);
  put_document(doc);
  bj::value input{{"projectId", project_},
                  {"videoProjectId", "vp"},
                  {"revisionId", "rev-1"},
                  {"scriptJson", make_script_v1("vp", doc)}};
  {
    // The test process takes the document's lock itself and holds it until the block closes. The
    // command must then report the busy document and not wait for it.
    auto lock = store::lock_video_project_document(folder_ / store::kVideoProjectDocumentName);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(refused("video_editor_commit_project_script_document", bj::object{{"input", input}}),
              "video_project_commit_in_progress");
  }
  // The very same input goes through once the lock is released, so the lock was the only obstacle
  // and the refused attempt left nothing in the way.
  EXPECT_EQ(ok("video_editor_commit_project_script_document", bj::object{{"input", input}})
                .at("revisionId"),
            "rev-1");
}

TEST_F(VideoProjectChannelTest, CommitsAndReadsAVisualObservation) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value doc = make_document("vp", 1);
  put_document(doc);
  // Before any commit the read answers null, in contrast to the script read, which returns an
  // object with an exists flag.
  EXPECT_EQ(ok("video_editor_read_project_visual_observation", ids("rev-1")), nullptr);
  // The reference names the project, the revision, a frame number and a relative path, separated
  // by colons. The explicit plus sign before 12 is deliberate: such a number has to be accepted.
  const std::string frame_ref = "video-visual-observation-frame:vp:rev-1:+12:frames/12.jpg";
  bj::object observation{
      {"schemaVersion", "nuvra.video.visual_observation.v1"},
      {"projectId", "vp"},
      {"revision",
       bj::object{{"revisionId", "rev-1"}, {"sequence", 1}, {"contentHash", hash_of(doc)}}},
      {"status", "passed"},
      {"sampledFrameCount", 2},
      {"issues", bj::array()},
      {"correctionProposals", bj::array()},
      {"evidenceRefs", bj::array{frame_ref}}};
  // Wraps an observation in the request the command expects, so that each attempt below differs in
  // the observation alone.
  auto commit = [&](const bj::value& o) {
    return bj::object{{"input", bj::object{{"projectId", project_},
                                           {"videoProjectId", "vp"},
                                           {"revisionId", "rev-1"},
                                           {"observationJson", o}}}};
  };
  bj::value other_hash = observation;
  // Sixty-four letters have the right shape for a hash, so the refusal is about not matching the
  // document and not about the format.
  other_hash.as_object()["revision"].as_object()["contentHash"] = std::string(64, 'a');
  EXPECT_EQ(refused("video_editor_commit_project_visual_observation", commit(other_hash)),
            "video_visual_observation_content_hash_mismatch");
  bj::value leaky = observation;
  // Same prefix, project and revision as the good reference, but the last part is an absolute
  // Windows path that shows a user's folder. Evidence may not carry such a path.
  leaky.as_object()["evidenceRefs"] =
      bj::array{"video-visual-observation-frame:vp:rev-1:3:C:\\Users\\me\\f.jpg"};
  EXPECT_EQ(refused("video_editor_commit_project_visual_observation", commit(leaky)),
            "video_visual_observation_evidence_invalid");
  // A key named twice inside the observation fails its read before anything is stored, where
  // the parsed value would have kept the second status.
  {
    // The request is edited as text, because a JSON object in memory cannot hold the same key
    // twice.
    const std::string given = bj::serialize(bj::value(commit(observation)));
    // The text from the status key onwards is replaced. The searched piece is 17 characters long
    // and the comma after it is the 18th, so skipping 18 continues at the next key; the inserted
    // text brings its own closing comma.
    const std::string doubled = given.substr(0, given.find(R"("status":"passed")")) +
                                R"("status":"passed","status":"needs_correction",)" +
                                given.substr(given.find(R"("status":"passed")") + 18);
    EXPECT_EQ(refused_text("video_editor_commit_project_visual_observation", doubled),
              "video_visual_observation_invalid");
    EXPECT_FALSE(fs::exists(folder_ / "observations" / "rev-1.visual-observation.json"));
  }
  // The untouched observation is accepted after three refusals, so none of them left anything
  // behind that blocks a commit.
  bj::value answer = ok("video_editor_commit_project_visual_observation", commit(observation));
  EXPECT_EQ(answer.at("path"),
            bj::value((folder_ / "observations" / "rev-1.visual-observation.json").string()));
  // What comes back equals what was committed in every field, without additions made while
  // storing.
  EXPECT_EQ(ok("video_editor_read_project_visual_observation", ids("rev-1")), observation);
  // A stored observation that names a key twice does not read, as its record refuses it.
  const fs::path stored = folder_ / "observations" / "rev-1.visual-observation.json";
  // The exact bytes are kept so that the file can be put back afterwards.
  const std::string kept = testing::read_file(stored);
  // A second projectId is placed right after the opening brace. A parser that keeps the last value
  // would still see the correct id, so the refusal must come from the repetition itself.
  testing::write_file(stored, R"({"projectId":"other",)" + kept.substr(kept.find('{') + 1));
  EXPECT_EQ(refused("video_editor_read_project_visual_observation", ids("rev-1")),
            "video_visual_observation_invalid");
  // Restoring the bytes makes the read work again, which ties the refusal to the repeated key
  // alone.
  testing::write_file(stored, kept);
  EXPECT_EQ(ok("video_editor_read_project_visual_observation", ids("rev-1")), observation);
}

TEST_F(VideoProjectChannelTest, AddsSoundEffectsAndMusicToTheProject) {
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value doc = make_document("vp", 1);
  put_document(doc);
  // Both the revision id and its content hash are sent, and the current document has to match
  // both. The hash catches a document that changed under the same id.
  bj::object base{{"nuvraProjectId", project_},
                  {"videoProjectId", "vp"},
                  {"expectedRevisionId", "rev-1"},
                  {"expectedContentHash", hash_of(doc)}};
  // Copies the common fields and then sets the extra ones, so an extra field with the same name
  // would win.
  auto with = [&](bj::object extra) {
    bj::object input = base;
    for (auto& [k, v] : extra) input[k] = v;
    return bj::object{{"input", input}};
  };
  // Three names go in and two items come out, because the repeated "pop" is added only once. The
  // first item keeps the first name's place.
  bj::value sounds =
      ok("video_editor_add_sfx", with({{"sounds", bj::array{"whoosh", "pop", "pop"}}}));
  ASSERT_EQ(sounds.as_array().size(), 2u);
  const auto& whoosh = sounds.at(0);
  EXPECT_EQ(whoosh.at("metadata").at("sfx").at("soundId"), "whoosh");
  const fs::path whoosh_file(std::string(whoosh.at("uri").as_string()));
  // The expected folder is made canonical because the command reports a resolved path. If the
  // temporary directory is reached through a link, the plain path would not compare equal.
  EXPECT_EQ(whoosh_file.parent_path(), fs::canonical(folder_) / "Artifacts" / "sfx");
  // The hash in the item is recomputed from the file on disk, so the stored sound and its
  // description are known to agree.
  EXPECT_EQ(bj::value("sha256:" + sha256_hex_of_bytes(testing::read_file(whoosh_file))),
            whoosh.at("hash"));
  // The unknown name is part of the message, which tells the caller which sound of a longer list
  // was wrong.
  EXPECT_EQ(refused("video_editor_add_sfx", with({{"sounds", bj::array{"boing"}}})),
            "video_sfx_unknown: boing");
  bj::object stale = with({{"sounds", bj::array{"pop"}}});
  // The revision id stays correct and only the hash is wrong; that is enough for a conflict.
  stale["input"].as_object()["expectedContentHash"] = std::string(64, 'f');
  EXPECT_EQ(refused("video_editor_add_sfx", stale), "video_project_revision_conflict");

  // The same wish for mood, length and tempo has to give the same track, as the next line expects
  // it by name.
  bj::value music = ok("video_editor_pick_music",
                       with({{"mood", "bright"}, {"durationSeconds", 30}, {"bpm", 80}}));
  EXPECT_EQ(music.at("metadata").at("music").at("trackId"), "fresh-start");
  EXPECT_TRUE(fs::exists(std::string(music.at("uri").as_string())));
  EXPECT_EQ(refused("video_editor_pick_music", with({{"mood", "calm"}, {"durationSeconds", 30}})),
            "video_music_selection_invalid");
  set_read_only(true);
  EXPECT_EQ(refused("video_editor_pick_music", with({{"mood", "warm"}, {"durationSeconds", 30}})),
            std::string(storage::kReadOnlyRefusal) + "video.music.pick");
  set_read_only(false);
}

TEST_F(VideoProjectChannelTest, FitsASpeechRecordingOfTheProjectToASpeed) {
  const bj::value doc = make_document("vp", 1);
  put_document(doc);
  // The name contains a space on purpose: the result's file name must have a dash in its place.
  const fs::path speech = folder_ / "Artifacts" / "voice take.m4a";
  fs::create_directories(speech.parent_path());
  platform::SpawnRequest make;
  make.program = "ffmpeg";
  // A tone of two seconds stands for speech. Its known length lets the duration after the change
  // of speed be worked out.
  make.args = {"-y",   "-v",  "error",        "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
               "-c:a", "aac", speech.string()};
  auto made = platform::run_captured(make, std::nullopt);
  ASSERT_TRUE(made && made->status.success());
  const fs::path outside = temp_path() / "elsewhere.m4a";
  // The copy outside is a readable recording, so its refusal is about the place and not about a
  // missing or damaged file.
  fs::copy_file(speech, outside);
  start_desktop();
  if (HasFatalFailure()) return;
  auto input = [&](std::string source, double speed) {
    return bj::object{{"input", bj::object{{"nuvraProjectId", project_},
                                           {"videoProjectId", "vp"},
                                           {"sourcePath", std::move(source)},
                                           {"speed", speed}}}};
  };
  const bj::value fitted = ok("video_editor_fit_speech", input(speech.string(), 1.25));
  const fs::path file(std::string(fitted.at("uri").as_string()));
  // The name is built from the recording's name and the speed, so the same recording at another
  // speed gets a file of its own.
  EXPECT_EQ(file, fs::canonical(folder_) / "Artifacts" / "speech" / "voice-take-1.25x.m4a");
  EXPECT_EQ(fitted.at("projectRelativePath"), "Artifacts/speech/voice-take-1.25x.m4a");
  EXPECT_EQ(fitted.at("metadata").at("speechFit").at("speed"), 1.25);
  EXPECT_EQ(bj::value("sha256:" + sha256_hex_of_bytes(testing::read_file(file))),
            fitted.at("hash"));
  // Two seconds at 1.25 times the speed last 1.6 s; the encoder's padding stays within 50 ms.
  EXPECT_NEAR(fitted.at("durationMs").to_number<double>(), 1600, 50);
  // The work file next to the result must be gone; otherwise a half-finished recording could later
  // be taken for project media.
  EXPECT_FALSE(fs::exists(file.parent_path() / "voice-take-1.25x.tmp.m4a"));
  // A path relative to the project folder names the same recording.
  EXPECT_EQ(ok("video_editor_fit_speech", input("Artifacts/voice take.m4a", 1.25)).at("hash"),
            fitted.at("hash"));

  struct Case {
    bj::object args;
    std::string error;
  };
  // The second path begins with the project folder but climbs out of it through "..", so comparing
  // the beginning of the text would not be enough. Speeds of 2.5 and 0.4 lie just beyond either
  // end of the permitted range, and the last request leaves the speed out.
  const std::vector<Case> cases = {
      {input(outside.string(), 1.25), "video_speech_source_outside_project"},
      {input((folder_ / ".." / "elsewhere.m4a").string(), 1.25),
       "video_speech_source_outside_project"},
      {input(speech.string(), 2.5), "video_speech_speed_invalid: speed must be within 0.5 and 2"},
      {input(speech.string(), 0.4), "video_speech_speed_invalid: speed must be within 0.5 and 2"},
      {bj::object{{"input", bj::object{{"nuvraProjectId", project_},
                                       {"videoProjectId", "vp"},
                                       {"sourcePath", speech.string()}}}},
       "invalid args `input` for command `video_editor_fit_speech`: missing field `speed`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused("video_editor_fit_speech", c.args), c.error) << bj::serialize(c.args);
  }
  // The request is the one that succeeded above, so only the mode can be the reason for the
  // refusal.
  set_read_only(true);
  EXPECT_EQ(refused("video_editor_fit_speech", input(speech.string(), 1.25)),
            std::string(storage::kReadOnlyRefusal) + "video.speech.fit");
  set_read_only(false);
}

TEST_F(VideoProjectChannelTest, SamplesClipFacesOfAMadeClip) {
  const fs::path clip = temp_path() / "clip.mp4";
  platform::SpawnRequest make;
  make.program = "ffmpeg";
  // Three seconds of a test pattern at 10 frames per second. It shows no face, so the samples
  // differ only in their times and the face lists are empty.
  make.args = {"-y",
               "-v",
               "error",
               "-f",
               "lavfi",
               "-i",
               "testsrc=size=320x240:rate=10:duration=3",
               "-pix_fmt",
               "yuv420p",
               clip.string()};
  auto made = platform::run_captured(make, std::nullopt);
  ASSERT_TRUE(made && made->status.success());
  start_desktop();
  if (HasFatalFailure()) return;
  bj::value samples =
      ok("video_editor_sample_clip_faces",
         bj::object{{"sourcePath", clip.string()},
                    {"sourceWidth", 320},
                    {"sourceHeight", 240},
                    {"ranges", bj::array{bj::object{{"startSeconds", 1}, {"endSeconds", 2}}}}});
  // The range from 1 to 2 seconds is split into two halves and sampled in the middle of each, at
  // 1.25 and 1.75. A sample without faces is still listed, so an empty list differs from a moment
  // that was not looked at.
  EXPECT_EQ(samples, (bj::array{bj::object{{"timeSeconds", 1.25}, {"faces", bj::array()}},
                                bj::object{{"timeSeconds", 1.75}, {"faces", bj::array()}}}));
  // An empty range list samples nothing; a range that ends before it starts (a negative start
  // raised to 0) is passed over; the pair form of a range reads as the object.
  const auto sampled = [&](bj::array ranges) {
    return ok("video_editor_sample_clip_faces", bj::object{{"sourcePath", clip.string()},
                                                           {"sourceWidth", 320},
                                                           {"sourceHeight", 240},
                                                           {"ranges", std::move(ranges)}});
  };
  EXPECT_EQ(sampled(bj::array()), bj::array());
  // The pair from 2 to 2.5 is half a second long and gives a single sample at its middle, 2.25.
  // The other range shrinks to nothing once its start is raised to 0.
  EXPECT_EQ(
      sampled(bj::array{bj::object{{"startSeconds", -3}, {"endSeconds", 0}}, bj::array{2, 2.5}}),
      (bj::array{bj::object{{"timeSeconds", 2.25}, {"faces", bj::array()}}}));
  EXPECT_EQ(refused("video_editor_sample_clip_faces",
                    bj::object{{"sourcePath", clip.string()},
                               {"sourceWidth", 320},
                               {"sourceHeight", 240},
                               {"ranges", bj::array{bj::object{{"startSeconds", 1}}}}}),
            "invalid args `ranges` for command `video_editor_sample_clip_faces`: missing field "
            "`endSeconds`");
  // A negative width is refused while the arguments are read, before the range list, which is
  // empty here, could make the request trivial.
  EXPECT_TRUE(refused("video_editor_sample_clip_faces", bj::object{{"sourcePath", clip.string()},
                                                                   {"sourceWidth", -1},
                                                                   {"sourceHeight", 240},
                                                                   {"ranges", bj::array()}})
                  .starts_with("invalid args `sourceWidth` for command "
                               "`video_editor_sample_clip_faces`"));
  // The list of ranges is empty, yet the missing file is reported: the source is checked even when
  // there is nothing to sample.
  EXPECT_EQ(refused("video_editor_sample_clip_faces",
                    bj::object{{"sourcePath", (temp_path() / "none.mp4").string()},
                               {"sourceWidth", 320},
                               {"sourceHeight", 240},
                               {"ranges", bj::array()}}),
            "source video is unavailable: " + (temp_path() / "none.mp4").string());
}

TEST_F(VideoProjectChannelTest, BreaksAMadeClipWithKnownCutsIntoShots) {
  // Red, blue and green for a second each: hard cuts at 1 and 2 seconds.
  const fs::path clip = temp_path() / "cuts.mp4";
  platform::SpawnRequest make;
  make.program = "ffmpeg";
  make.args = {"-y",
               "-v",
               "error",
               "-f",
               "lavfi",
               "-i",
               "color=c=red:s=320x180:r=25:d=1",
               "-f",
               "lavfi",
               "-i",
               "color=c=blue:s=320x180:r=25:d=1",
               "-f",
               "lavfi",
               "-i",
               "color=c=green:s=320x180:r=25:d=1",
               "-filter_complex",
               "[0:v][1:v][2:v]concat=n=3:v=1:a=0,format=yuv420p",
               clip.string()};
  auto made = platform::run_captured(make, std::nullopt);
  ASSERT_TRUE(made && made->status.success());
  // A stand-in downloader: it counts its runs and "downloads" the clip, or fails for "none".
  const fs::path downloader = temp_path() / "bin" / "yt-dlp";
  const fs::path runs = temp_path() / "downloads.log";
  fs::create_directories(downloader.parent_path());
  // A call with --help succeeds without being counted. Otherwise the script logs a run, finds the
  // value after -o, and treats the last argument as the address. It then copies the clip as
  // source.mp4 into the folder of that output path, or fails with a message padded by spaces.
  testing::write_file(downloader,
                      "#!/bin/sh\n[ \"$1\" = --help ] && exit 0\necho run >> '" + runs.string() +
                          "'\nfor a; do [ \"$p\" = -o ] && OUT=\"$a\"; p=\"$a\"; done\n"
                          "case \"$a\" in *none*) echo '  ERROR: video unavailable ' >&2; exit 1;; "
                          "esac\ncp '" +
                          clip.string() + "' \"$(dirname \"$OUT\")/source.mp4\"\n");
  // A file written as text is not executable, and the desktop could not launch the script without
  // this.
  fs::permissions(downloader, fs::perms::owner_all);
  env_.set("NUVRA_VIDEO_YT_DLP", downloader.string());
  start_desktop();
  if (HasFatalFailure()) return;
  // The source has spaces before it and a line break after it. The path in the answer is the bare
  // one, so the command trims its input.
  bj::value breakdown =
      ok("video_editor_reference_breakdown", bj::object{{"source", "  " + clip.string() + "\n"}});
  EXPECT_EQ(breakdown.at("schemaVersion"), "nuvra.video.reference-breakdown.v2");
  EXPECT_EQ(breakdown.at("sourcePath"), bj::value(clip.string()));
  EXPECT_EQ(breakdown.at("sourceUrl"), nullptr);
  EXPECT_EQ(breakdown.at("frameRate"), "25/1");
  const auto sha = *sha256_hex_of_file(clip.string());
  EXPECT_EQ(breakdown.at("sha256"), bj::value(sha));
  // The folder is named after the first 24 hex digits of the clip's own hash, so the same content
  // leads to the same folder wherever the file lies.
  const fs::path frames_dir = data_dir() / "temp" / "video-reference" / sha.substr(0, 24);
  EXPECT_EQ(breakdown.at("framesDir"), bj::value(frames_dir.string()));
  EXPECT_TRUE(fs::is_regular_file(frames_dir / "breakdown.json"));
  const auto& shots = breakdown.at("shots").as_array();
  ASSERT_EQ(shots.size(), 3u);
  // The first shot is not entered by a cut and is marked as the start. The two colour changes give
  // the two hard cuts.
  const std::vector<std::string> cut_in = {"start", "hard", "hard"};
  for (std::size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i].at("cutIn"), bj::value(cut_in[i]));
    // Shot i should begin at second i. One frame lasts 0.04 seconds at 25 frames per second, so
    // the tolerance lets a cut be off by a single frame but not by two.
    EXPECT_NEAR(shots[i].at("from").to_number<double>(), static_cast<double>(i), 0.05);
    EXPECT_TRUE(fs::is_regular_file(std::string(shots[i].at("frames").at("middle").as_string())));
  }
  // The first shot has no cut leading into it and so no strip. Numbers in the file names count
  // from 1, which makes the strip of shots[1] shot-02.
  EXPECT_EQ(shots[0].at("frames").at("strip"), nullptr);
  EXPECT_EQ(shots[1].at("frames").at("strip"),
            bj::value((frames_dir / "shot-02-strip.jpg").string()));

  const auto missing = (temp_path() / "none.mp4").string();
  EXPECT_EQ(refused("video_editor_reference_breakdown", bj::object{{"source", missing}}),
            "the reference video is unavailable: " + missing);

  // The same detector on its own: the cut times, rounded to the millisecond; the path untrimmed.
  EXPECT_EQ(ok("video_editor_detect_scene_cuts", bj::object{{"sourcePath", clip.string()}}),
            (bj::array{1.0, 2.0}));
  EXPECT_EQ(refused("video_editor_detect_scene_cuts", bj::object{{"sourcePath", missing}}),
            "source video is unavailable: " + missing);
  // The leading blank stays part of the path here, unlike in the breakdown, and so the message
  // shows two spaces after the colon.
  EXPECT_EQ(
      refused("video_editor_detect_scene_cuts", bj::object{{"sourcePath", " " + clip.string()}}),
      "source video is unavailable:  " + clip.string());

  // A web address is downloaded once into the cache and broken down from there; the same
  // address again takes the cached copy without another download.
  const std::string address = "https://media.example/watch?v=cuts";
  // Downloads are filed under a hash of the address, not of the content, because the address is
  // all that is known before the download.
  const fs::path cached = data_dir() / "temp" / "video-reference" / "downloads" /
                          sha256_hex_of_bytes(address).substr(0, 24) / "media" / "source.mp4";
  // The second round sends the same address and has to give the same answer from the cached copy.
  for (int call = 0; call < 2; ++call) {
    bj::value remote = ok("video_editor_reference_breakdown", bj::object{{"source", address}});
    ASSERT_TRUE(remote.is_object());
    EXPECT_EQ(remote.at("sourceUrl"), bj::value(address));
    EXPECT_EQ(remote.at("sourcePath"), bj::value(cached.string()));
    EXPECT_EQ(remote.at("sha256"), bj::value(sha));
  }
  // Two calls left one line in the log. This has to be read before the failing address below,
  // since the script logs a run before it fails.
  EXPECT_EQ(testing::read_file(runs), "run\n");
  // The script's message had spaces on both sides; the command hands on the downloader's own
  // words, trimmed.
  EXPECT_EQ(refused("video_editor_reference_breakdown",
                    bj::object{{"source", "https://media.example/none"}}),
            "ERROR: video unavailable");
}

TEST_F(VideoProjectChannelTest, DeliveryProofEndsAtTheRegistrationPlatformGate) {
  // A completed silent delivery, as a platform with the registration facility would leave it.
  const bj::value doc = make_document("vp", 1);
  put_document(doc);
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  domain::company::Deliverable d;
  d.kind = "video";
  d.status = "completed";
  d.project_id = project_;
  d.company_id = storage::first_column_text(
      *db, "SELECT company_id FROM projects WHERE id = '" + project_ + "'");
  d.title = "Silent cut";
  // The file is never created. The expected refusal comes from the platform gate, so nothing may
  // need the output before that.
  d.source_path = (temp_path() / "cut.mp4").string();
  d.details_json = bj::object{
      {"videoProjectId", "vp"},
      {"renderJobId", "job-1"},
      {"revision", doc.at("revision")},
      {"renderStatus", "succeeded"},
      {"deliveryPackage", bj::object{{"evidenceProfile", "accepted_silent_candidate_v1"}}}};
  d.source_refs = {{"video_project", "vp", std::nullopt},
                   {"video_project_revision", "rev-1", std::nullopt},
                   {"video_render_job", "job-1", std::nullopt}};
  auto recorded = domain::company::record_deliverable(*db, tenant->tenant_id, tenant->owner_user_id,
                                                      d, "silent-cut");
  ASSERT_TRUE(recorded) << recorded.error().text();
  start_desktop();
  if (HasFatalFailure()) return;
  // The project, profile, revision and references all agree, so the request passes the checks on
  // the record and is stopped only at the platform.
  EXPECT_EQ(refused("video_editor_verify_delivery",
                    bj::object{{"projectId", project_}, {"deliverableId", recorded->id}}),
            "video_project_registration_platform_unsupported");
  // An unknown deliverable is reported as missing even without the platform, so the lookup comes
  // before the gate. The next request shows that the project is looked up earlier still.
  EXPECT_EQ(refused("video_editor_verify_delivery",
                    bj::object{{"projectId", project_}, {"deliverableId", "d-1"}}),
            "video_silent_delivery_missing");
  EXPECT_EQ(refused("video_editor_verify_delivery",
                    bj::object{{"projectId", "no-such-project"}, {"deliverableId", "d-1"}}),
            "Project not found or archived");
}

// A video deliverable that names a video project goes through the evidence review: without the
// registration platform a requested completion waits for approval with the gate's code.
TEST_F(VideoProjectChannelTest, VideoDeliverablesCarryTheirEvidenceReview) {
  const bj::value doc = make_document("vp", 2);
  put_document(doc);
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value revision = doc.at("revision");
  // The three references name the same project, revision and render job as the details below. The
  // revision is rev-2 because the document was made with sequence 2.
  const bj::array refs{bj::object{{"sourceKind", "video_project"}, {"sourceId", "vp"}},
                       bj::object{{"sourceKind", "video_project_revision"}, {"sourceId", "rev-2"}},
                       bj::object{{"sourceKind", "video_render_job"}, {"sourceId", "job-1"}}};
  // Everything except the details and the wanted status is the same in each request, so the
  // outcome depends on those two.
  auto input = [&](bj::object details, std::string status) {
    return bj::object{{"input", bj::object{{"projectId", project_},
                                           {"kind", "video"},
                                           {"title", "Cut"},
                                           {"status", status},
                                           {"sourcePath", (temp_path() / "cut.mp4").string()},
                                           {"detailsJson", details},
                                           {"sourceRefs", refs}}}};
  };
  const bj::object details{{"videoProjectId", "vp"},
                           {"renderJobId", "job-1"},
                           {"revision", revision},
                           {"renderStatus", "succeeded"},
                           {"qualityReport", bj::object{{"status", "pass"}}}};
  // The quality report sent in says pass and the request says completed, yet the answer is lowered
  // to pending_approval: a claim by the caller does not replace the evidence.
  const bj::value made = ok("opc_create_deliverable", input(details, "completed"));
  EXPECT_EQ(made.at("status"), bj::value("pending_approval"));
  const bj::value& check = made.at("detailsJson").at("qualityReport").at("checks").at(0);
  EXPECT_EQ(check.at("id"), bj::value("project-delivery-evidence"));
  EXPECT_EQ(check.at("reasonCode"), bj::value("video_project_registration_platform_unsupported"));
  EXPECT_EQ(made.at("detailsJson").at("deliveryPackage").at("eligible"), bj::value(false));

  // A completed delivery of a failed render contradicts itself. It is refused as a command and
  // creates nothing, unlike a missing proof, which creates a deliverable that waits.
  bj::object failed = details;
  failed["renderStatus"] = "failed";
  EXPECT_EQ(refused("opc_create_deliverable", input(failed, "completed")),
            "video_project_delivery_metadata_invalid");
  bj::object unknown = details;
  unknown["deliveryPackage"] = bj::object{{"evidenceProfile", "other"}};
  // An unknown profile does not fail the command either. The requested status "blocked" is kept
  // and not turned into pending_approval, and the check still carries its code.
  const bj::value blocked = ok("opc_create_deliverable", input(unknown, "blocked"));
  EXPECT_EQ(blocked.at("status"), bj::value("blocked"));
  EXPECT_EQ(blocked.at("detailsJson").at("qualityReport").at("checks").at(0).at("reasonCode"),
            bj::value("video_project_delivery_evidence_profile_unsupported"));
}

TEST_F(VideoProjectChannelTest, FetchesWebMediaIntoTheProjectAndRefusesUnsafeAddresses) {
  testing::FakeModelServer server;
  // The eight bytes of the PNG signature followed by 40 filler letters, 48 bytes in all. That is
  // enough to be recognised as a PNG but not to be decoded.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
  testing::FakeModelReply reply;
  // The declared type says nothing about pictures. That the stored item is still image/png shows
  // that the type is taken from the bytes.
  reply.content_type = "application/octet-stream";
  reply.pieces = {png};
  server.push(reply);
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value doc = make_document("vp", 1);
  put_document(doc);
  const std::string address = "http://media.test:" + std::to_string(server.port()) + "/pic";
  auto input = [&](std::string url, std::string hash) {
    return bj::object{{"input", bj::object{{"nuvraProjectId", project_},
                                           {"videoProjectId", "vp"},
                                           {"expectedRevisionId", "rev-1"},
                                           {"expectedContentHash", hash},
                                           {"url", url}}}};
  };
  const char* kFetch = "video_editor_fetch_web_media";
  // The first row has a good address but a wrong hash, so it fails on the revision. The others
  // have the right hash and fail on the address: a foreign scheme, a loopback number, a name that
  // only starts like a known site but ends in localhost, and a local playlist.
  const struct {
    std::string url;
    std::string hash;
    std::string error;
  } refusals[] = {
      {address, std::string(64, '0'), "video_project_revision_conflict"},
      {"ftp://media.test/a.png", hash_of(doc), "video_web_media_url_invalid"},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/pic", hash_of(doc),
       "video_web_media_private_address"},
      {"https://www.youtube.com.localhost/watch?v=1", hash_of(doc),
       "video_web_media_private_address"},
      {"http://localhost/live/a.m3u8", hash_of(doc), "video_web_media_private_address"},
  };
  for (const auto& r : refusals) EXPECT_EQ(refused(kFetch, input(r.url, r.hash)), r.error) << r.url;
  // No request reached the server on any refusal.
  EXPECT_TRUE(server.requests().empty());

  // The reply queued at the start is still unused, since no refusal fetched it. The blanks around
  // the address are trimmed, and the item records the bare address.
  bj::value item = ok(kFetch, input("  " + address + " ", hash_of(doc)));
  const std::string digest = sha256_hex_of_bytes(png);
  // The file is named after the digest of its content, with an extension that follows from the
  // detected type and not from the address, which has none.
  const fs::path stored = fs::canonical(folder_) / "Artifacts" / "web" / (digest + ".png");
  // The id uses the first 16 hex digits of the same digest that names the file, so the same bytes
  // give the same id.
  EXPECT_EQ(item.at("id"), bj::value("web:" + digest.substr(0, 16)));
  EXPECT_EQ(item.at("kind"), "image");
  EXPECT_EQ(item.at("source"), "project-file");
  EXPECT_EQ(item.at("mimeType"), "image/png");
  EXPECT_EQ(item.at("hash"), bj::value("sha256:" + digest));
  EXPECT_EQ(item.at("uri"), bj::value(stored.string()));
  EXPECT_EQ(item.at("projectRelativePath"), bj::value("Artifacts/web/" + digest + ".png"));
  const auto& web = item.at("metadata").at("web");
  EXPECT_EQ(item.at("metadata").at("schemaVersion"), "nuvra.video.web-media.v1");
  EXPECT_EQ(web.at("url"), bj::value(address));
  EXPECT_EQ(web.at("finalUrl"), bj::value(address));
  EXPECT_EQ(web.at("bytes"), png.size());
  // A file fetched directly has no site; the playlist that goes through the downloader in the next
  // test has one.
  EXPECT_EQ(web.at("site"), nullptr);
  // The picture's pixels do not decode: no subject box.
  EXPECT_FALSE(web.as_object().contains("subject"));
  EXPECT_EQ(testing::read_file(stored), png);

  // A real picture: a red square on white gets its subject box.
  image_codec::RgbaImage picture{400, 200, std::vector<std::uint8_t>(400 * 200 * 4, 255)};
  for (std::uint32_t y = 50; y < 150; ++y) {
    for (std::uint32_t x = 100; x < 200; ++x) {
      // Clearing green and blue leaves red. The first pixel of the square is at (50 * 400 + 100) *
      // 4 = 80400, so bytes 80401 and 80402 are set to 0.
      picture.pixels[(y * 400 + x) * 4 + 1] = 0;
      picture.pixels[(y * 400 + x) * 4 + 2] = 0;
    }
  }
  auto encoded = image_codec::encode_png(picture);
  ASSERT_TRUE(encoded);
  reply.pieces = {std::string(encoded->begin(), encoded->end())};
  server.push(reply);
  // The address ends in pic2, so this is a new fetch that takes the second queued reply.
  bj::value square = ok(kFetch, input(address + "2", hash_of(doc)));
  const auto& subject = square.at("metadata").at("web").at("subject");
  EXPECT_EQ(subject.at("x"), 100);
  EXPECT_EQ(subject.at("y"), 50);
  // The loops cover columns 100 to 199 and rows 50 to 149, so the box is 100 pixels wide and high,
  // with its corner at 100, 50.
  EXPECT_EQ(subject.at("width"), 100);
  EXPECT_EQ(subject.at("height"), 100);

  set_read_only(true);
  EXPECT_EQ(refused(kFetch, input(address, hash_of(doc))),
            std::string(storage::kReadOnlyRefusal) + "video.web_media.fetch");
  set_read_only(false);
}

TEST_F(VideoProjectChannelTest, DownloadsAPlaylistFromALoopbackSiteThroughTheDownloader) {
  // An HLS playlist of MPEG-TS pieces: the downloader joins them and the join is remuxed.
  const fs::path hls = temp_path() / "hls";
  fs::create_directories(hls);
  platform::SpawnRequest make;
  make.program = "ffmpeg";
  // Two seconds of video in pieces of about one second. A list size of 0 keeps every piece in the
  // playlist; a limited list would drop the early ones and shorten the result.
  make.args = {"-y",
               "-v",
               "error",
               "-f",
               "lavfi",
               "-i",
               "testsrc=size=160x90:rate=10:duration=2",
               "-pix_fmt",
               "yuv420p",
               "-c:v",
               "libx264",
               "-f",
               "hls",
               "-hls_time",
               "1",
               "-hls_list_size",
               "0",
               (hls / "index.m3u8").string()};
  auto made = platform::run_captured(make, std::nullopt);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "");
  // Serves the folder ffmpeg has just filled, so both the playlist and its pieces can be fetched
  // from the same port.
  testing::FileSite site(hls);
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value doc = make_document("vp", 1);
  put_document(doc);
  const std::string address = "http://media.test:" + std::to_string(site.port()) + "/index.m3u8";
  bj::value item = ok("video_editor_fetch_web_media",
                      bj::object{{"input", bj::object{{"nuvraProjectId", project_},
                                                      {"videoProjectId", "vp"},
                                                      {"expectedRevisionId", "rev-1"},
                                                      {"expectedContentHash", hash_of(doc)},
                                                      {"url", address}}}});
  EXPECT_EQ(item.at("kind"), "video");
  EXPECT_EQ(item.at("mimeType"), "video/mp4");
  const fs::path stored = std::string(item.at("uri").as_string());
  EXPECT_EQ(stored.extension(), ".mp4");
  // The joined file's bytes cannot be known beforehand, so the hash is checked against the stored
  // file itself.
  EXPECT_EQ(bj::value("sha256:" + *sha256_hex_of_file(stored.string())), item.at("hash"));
  EXPECT_NE(item.at("metadata").at("web").at("site"), nullptr);
  // Only the video is left in the folder: no working folder, no pieces.
  std::vector<fs::path> left;
  // The listing includes folders as well as files, so a leftover working folder would show up
  // beside the video.
  for (const auto& entry : fs::directory_iterator(stored.parent_path()))
    left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{stored});
}

}  // namespace
}  // namespace nuvra
