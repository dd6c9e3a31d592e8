// Media jobs listed and curated, audio assets listed (and an earlier asset table whose move
// into projects cannot finish), the desktop clipboard written and a previs proposal cancel,
// each through the desktop's outside test channel.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/company/company_service.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "platform/standin_root.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
namespace aa = domain::audio_assets;

// Rows are seeded straight into the app database from the test process, then read and changed
// through the commands of a running desktop. `SetUp` prepares the schema and finds the default
// project, the helpers add rows with fixed creation times, and `start_desktop()` follows once the
// rows are in place. Later changes made through `sql` or to files show what the running program
// picks up between calls.
class MediaWorkbenchChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaWorkbenchChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The base fixture comes first, then the migrations, then the project lookup. A fatal failure
  // here makes GoogleTest skip the test body.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Without a requested id this gives the default project, the one that a listing without a
    // project id falls back to.
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
  }
  // Opens a connection of its own for each call. A failed assertion only returns from this helper
  // and does not end the test, which is why the tests ask `HasFatalFailure()` after seeding.
  void sql(const std::string& statement) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(statement)) << statement;
  }
  // The creation time is overwritten after the insert, so the order in the listings depends on the
  // given times and not on how fast the test runs.
  void add_job(const std::string& id, const std::string& status, const std::string& created) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    wc::MediaJobRecord j;
    j.id = id;
    j.kind = "image";
    j.capability_id = "image.generate";
    j.status = status;
    j.display_state = status;
    j.prompt = "p";
    j.project_id = project_;
    // All jobs share one run, so a filter on it keeps them all and shows only the order.
    j.run_id = "run-1";
    ASSERT_TRUE(wc::insert_media_job(*c, j));
    sql("UPDATE media_jobs SET created_at='" + created + "' WHERE id='" + id + "'");
  }
  // Sets the creation time by `sha256` alone, so each asset in a test needs a hash of its own. The
  // storage path is just a text in the row; no file is made there.
  void add_audio(const std::string& sha, const std::string& kind, const std::string& created) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    aa::AudioAssetInput in;
    in.kind = kind;
    in.mime_type = "audio/mpeg";
    in.sha256 = sha;
    in.storage_path = "/tmp/" + sha + ".mp3";
    in.bytes = 10;
    in.project_id = project_;
    auto stored = aa::insert_audio_asset(*c, in);
    ASSERT_TRUE(stored) << stored.error().text();
    sql("UPDATE audio_assets SET created_at='" + created + "' WHERE sha256='" + sha + "'");
  }
  // Reduces a listing to one field per row, in answer order, so that order and content are checked
  // together. A row that lacks the key makes `at` throw.
  static std::vector<std::string> ids(const bj::value& list, const char* key = "id") {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.emplace_back(v.at(key).as_string());
    return out;
  }

  std::string project_;
};

TEST_F(MediaWorkbenchChannelTest, ListsAndCuratesMediaJobs) {
  // Times and statuses are chosen so that the two orders differ: by time alone it is c, b, a,
  // while the run listing puts the ready job b first.
  add_job("mj-a", "pending", "2026-01-01T00:00:01.000Z");
  add_job("mj-b", "ready", "2026-01-01T00:00:02.000Z");
  add_job("mj-c", "running", "2026-01-01T00:00:03.000Z");
  start_desktop();
  // Assertions that failed in the helpers or while starting have only returned from there; without
  // this the test would go on against missing rows or a desktop that is not up.
  if (HasFatalFailure()) return;
  const bj::value all = ok("list_media_jobs", bj::object{});
  EXPECT_EQ(ids(all), (std::vector<std::string>{"mj-c", "mj-b", "mj-a"}));
  // A null query is the same as none.
  EXPECT_EQ(ok("list_media_jobs", bj::object{{"query", nullptr}}), all);
  // The status is trimmed, and `all` switches the filter off.
  EXPECT_EQ(ok("list_media_jobs", bj::object{{"query", bj::object{{"status", " all "}}}}), all);
  // For a run the ready job comes before the newer running one; the other two follow newest first.
  EXPECT_EQ(ids(ok("list_media_jobs", bj::object{{"query", bj::object{{"runId", "run-1"}}}})),
            (std::vector<std::string>{"mj-b", "mj-c", "mj-a"}));
  // A query may be an array with one element per field. The last one, 0, still brings one row out
  // of three.
  EXPECT_EQ(ok("list_media_jobs",
               bj::object{{"query", bj::array{nullptr, nullptr, nullptr, nullptr, nullptr, 0}}})
                .as_array()
                .size(),
            1u);
  // A whole number written as a double, a negative one, 4294967296, which is one more than 32 bits
  // hold, an array that is too short, and a bare string: all are refused while the argument is
  // read.
  for (const bj::value& query :
       {bj::value(bj::object{{"limit", 50.0}}), bj::value(bj::object{{"limit", -1}}),
        bj::value(bj::object{{"limit", 4294967296}}), bj::value(bj::array{nullptr, 10}),
        bj::value("all")}) {
    EXPECT_TRUE(refused("list_media_jobs", bj::object{{"query", query}})
                    .starts_with("invalid args `query` for command `list_media_jobs`"))
        << query;
  }
  // `page` does not shift the listing: a second page of 500 would be empty with three jobs, yet
  // all of them come back.
  EXPECT_EQ(ok("list_media_jobs", bj::object{{"query", bj::object{{"page", 2}, {"limit", 500}}}}),
            all);
  const std::string curation = "invalid args `input` for command `update_media_job_curation`";
  // No input at all, an input without its job id, and tags given as a string fail under the same
  // prefix, before any job is looked up.
  for (const bj::value& args :
       {bj::value(bj::object{}), bj::value(bj::object{{"input", bj::object{{"note", "x"}}}}),
        bj::value(bj::object{{"input", bj::object{{"jobId", "mj-a"}, {"tags", "a"}}}})}) {
    EXPECT_TRUE(refused("update_media_job_curation", args).starts_with(curation)) << args;
  }
  EXPECT_NE(refused("update_media_job_curation", bj::object{{"input", bj::object{{"note", "x"}}}})
                .find("missing field `jobId`"),
            std::string::npos);
  // Null is accepted for the tags where a plain string was not.
  EXPECT_EQ(ok("update_media_job_curation",
               bj::object{{"input", bj::object{{"jobId", "mj-a"}, {"tags", nullptr}}}})
                .at("id"),
            "mj-a");
  // Well-formed arguments for a job that does not exist are refused too, but not as an argument
  // error.
  EXPECT_FALSE(refused("update_media_job_curation",
                       bj::object{{"input", bj::object{{"jobId", "mj-none"}}}})
                   .starts_with("invalid args"));

  const bj::value curated =
      ok("update_media_job_curation",
         bj::object{{"input", bj::object{{"jobId", "mj-b"}, {"note", "keep"}, {"tags", nullptr}}}});
  EXPECT_EQ(curated.at("id"), "mj-b");
  EXPECT_TRUE(refused("update_media_job_curation", bj::object{{"input", bj::object{{"jobId", 42}}}})
                  .starts_with("invalid args `input` for command `update_media_job_curation`"));
  // Read-only mode does not hold the user's curation back.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  // The mode file is written while the desktop is running. The note goes from `keep` to `other`,
  // so the answer proves that the write took place. `metadataJson` comes back as a nested object
  // and not as a text.
  EXPECT_EQ(ok("update_media_job_curation",
               bj::object{{"input", bj::object{{"jobId", "mj-b"}, {"note", "other"}}}})
                .at("metadataJson")
                .at("assetCuration")
                .at("note"),
            "other");
}

TEST_F(MediaWorkbenchChannelTest, ListsAProjectsAudioAssetsNewestFirst) {
  // Hashes of 64 equal letters have the length of a hex SHA-256 and are easy to tell apart. The
  // middle asset is a transcript, so filters by kind have something to leave out.
  add_audio(std::string(64, 'a'), "audio", "2026-01-01T00:00:01Z");
  add_audio(std::string(64, 'b'), "transcript", "2026-01-01T00:00:02Z");
  add_audio(std::string(64, 'c'), "audio", "2026-01-01T00:00:03Z");
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value all = ok("audio_asset_list", bj::object{});
  ASSERT_TRUE(all.is_array()) << bj::serialize(all);
  // Without a query both kinds are listed.
  EXPECT_EQ(
      ids(all, "sha256"),
      (std::vector<std::string>{std::string(64, 'c'), std::string(64, 'b'), std::string(64, 'a')}));
  // Keys in the record's order, the missing duration written as null.
  const std::string first = bj::serialize(all.at(0));
  // Checked on the text, because comparing JSON objects would not notice a different key order.
  EXPECT_TRUE(first.starts_with(R"({"schemaVersion":1,"id":)")) << first;
  EXPECT_NE(first.find(R"("durationMs":null,"sha256")"), std::string::npos) << first;
  // Two assets are of kind `audio`, c and a. A second page of one row would hold a; the answer is
  // c, so `page` has no effect here either, while `limit` does.
  const bj::value audio =
      ok("audio_asset_list",
         bj::object{{"query", bj::object{{"kind", "audio"}, {"limit", 1}, {"page", 2}}}});
  EXPECT_EQ(ids(audio, "sha256"), (std::vector<std::string>{std::string(64, 'c')}));
  // The array form has four places: project, kind, hash and limit. Here the hash alone narrows the
  // list to one row.
  EXPECT_EQ(ok("audio_asset_list",
               bj::object{{"query", bj::array{project_, nullptr, std::string(64, 'b'), nullptr}}})
                .as_array()
                .size(),
            1u);
  // Negative, fractional and one past the largest 32-bit value.
  for (const bj::value& limit : {bj::value(-1), bj::value(1.5), bj::value(4294967296)}) {
    EXPECT_TRUE(refused("audio_asset_list",
                        bj::object{{"query", bj::object{{"limit", limit}}}})
                    .starts_with("invalid args `query` for command `audio_asset_list`"))
        << limit;
  }
  // A null limit is no limit.
  EXPECT_EQ(ok("audio_asset_list", bj::object{{"query", bj::object{{"limit", nullptr}}}}), all);
  // The array form must be complete; leaving off the trailing elements is not the same as giving
  // null.
  EXPECT_TRUE(refused("audio_asset_list", bj::object{{"query", bj::array{project_, nullptr}}})
                  .starts_with("invalid args `query` for command `audio_asset_list`"));
  // A kind of blanks filters nothing; a limit of 0 still gives one row.
  EXPECT_EQ(ok("audio_asset_list", bj::object{{"query", bj::object{{"kind", "  "}}}}), all);
  // The one row is the newest.
  EXPECT_EQ(ids(ok("audio_asset_list", bj::object{{"query", bj::object{{"limit", 0}}}}), "sha256"),
            (std::vector<std::string>{std::string(64, 'c')}));
  // Without a project id only the default project's assets are listed.
  sql("UPDATE audio_assets SET project_id='elsewhere' WHERE sha256='" + std::string(64, 'c') + "'");
  // The row was moved while the desktop was running, and the next call already leaves it out: the
  // list is read from the database each time.
  EXPECT_EQ(ids(ok("audio_asset_list", bj::object{}), "sha256"),
            (std::vector<std::string>{std::string(64, 'b'), std::string(64, 'a')}));
  EXPECT_EQ(
      ids(ok("audio_asset_list", bj::object{{"query", bj::object{{"projectId", "elsewhere"}}}}),
          "sha256"),
      (std::vector<std::string>{std::string(64, 'c')}));
}

// An asset table from before assets belonged to projects whose move into projects cannot
// finish: the desktop's database stops there and the list answers with what failed.
TEST_F(MediaWorkbenchChannelTest, AnAssetMoveIntoProjectsThatCannotFinishSaysSo) {
  // `SetUp` has already prepared the current schema, so the old state is built by hand: a table
  // without a project column and unique by hash and kind alone, and the migration's record deleted
  // so that it counts as not applied. The table the migration wants to create is there already,
  // which makes it fail.
  sql("DROP TABLE audio_assets;"
      "CREATE TABLE audio_assets (id TEXT PRIMARY KEY, schema_version INTEGER NOT NULL DEFAULT 1, "
      "kind TEXT NOT NULL, mime_type TEXT NOT NULL, bytes INTEGER NOT NULL DEFAULT 0, "
      "duration_ms INTEGER, sha256 TEXT NOT NULL, storage_kind TEXT NOT NULL DEFAULT "
      "'managed-file', storage_path TEXT NOT NULL, metadata_json TEXT NOT NULL DEFAULT '{}', "
      "created_at TEXT NOT NULL, tenant_id TEXT, UNIQUE (sha256, kind));"
      "CREATE TABLE audio_assets_migration_0065 (x);"
      "DELETE FROM schema_migrations WHERE version = '0065_audio_assets_project_scope_v1'");
  start_desktop();
  // The first part names the step that failed; the rest, after the colon, is SQLite's own message.
  EXPECT_EQ(
      refused("audio_asset_list", bj::object{}),
      "升级 audio_assets project scope 失败: table audio_assets_migration_0065 already exists");
}

TEST_F(MediaWorkbenchChannelTest, WritesTheClipboardAndCancelsOnlyRegisteredProposals) {
  start_desktop();
  if (HasFatalFailure()) return;
  // The text ends in a two-byte UTF-8 character, so the file comparison below also shows that the
  // bytes arrive unchanged.
  EXPECT_EQ(ok("write_desktop_clipboard_text", bj::object{{"text", "caf\xc3\xa9"}}), nullptr);
  EXPECT_EQ(testing::read_file(platform::standin_root() / "clipboard" / "text.txt"), "caf\xc3\xa9");
  EXPECT_EQ(refused("write_desktop_clipboard_text", bj::object{{"text", ""}}),
            "Clipboard text cannot be empty");
  // One byte over the limit is refused and the next call, at exactly 65536, is accepted, so the
  // limit is inclusive.
  EXPECT_EQ(refused("write_desktop_clipboard_text", bj::object{{"text", std::string(65537, 'x')}}),
            "Clipboard text exceeds the 65536 byte limit");
  EXPECT_EQ(ok("write_desktop_clipboard_text", bj::object{{"text", std::string(65536, 'x')}}),
            nullptr);
  // Null is an argument error, not an empty text.
  EXPECT_TRUE(refused("write_desktop_clipboard_text", bj::object{{"text", nullptr}})
                  .starts_with("invalid args `text`"));

  // Cancelling a run that was never registered answers false instead of refusing; a run id of the
  // wrong type is refused.
  EXPECT_EQ(ok("previs_scene_proposal_cancel", bj::object{{"runId", "never-started"}}), false);
  EXPECT_TRUE(refused("previs_scene_proposal_cancel", bj::object{{"runId", 7}})
                  .starts_with("invalid args `runId` for command `previs_scene_proposal_cancel`"));
}

TEST_F(MediaWorkbenchChannelTest, StagesChannelMediaWithARedactedManifest) {
  start_desktop();
  if (HasFatalFailure()) return;
  // Builds a valid placeholder, from which the cases below change one thing at a time. The unknown
  // `extra` key is there to show that it is ignored.
  auto placeholder = [](const char* channel, const char* message, const char* kind,
                        bj::value size = nullptr, bj::value name = nullptr) {
    return bj::object{{"schemaVersion", 1}, {"channelId", channel}, {"messageId", message},
                      {"mediaKind", kind},  {"fileName", name},     {"mimeType", nullptr},
                      {"sizeBytes", size},  {"downloadable", true}, {"redacted", false},
                      {"extra", "skipped"}};
  };
  // The content key is added only when content is given, so without it the key is absent and not
  // null.
  auto args = [](bj::object p, std::optional<std::string> content = std::nullopt) {
    bj::object in{{"placeholder", std::move(p)}};
    if (content) in["fixtureContentBase64"] = *content;
    return bj::value(bj::object{{"input", std::move(in)}});
  };
  // 20971520 is 20 MiB, the largest size accepted for an image. No content is passed, so the
  // command accepts the request and writes the manifest but has no media file to name.
  const bj::value plain = ok("channel_runtime_media_download",
                             args(placeholder("wechat", "msg/../1", "image", 20971520)));
  ASSERT_TRUE(plain.is_object()) << bj::serialize(plain);
  EXPECT_EQ(plain.at("accepted"), true);
  EXPECT_EQ(plain.at("filePath"), nullptr);
  EXPECT_EQ(plain.at("diagnostic"),
            bj::parse(R"({"classification":"clean_exit","message":"Channel media manifest created )"
                      R"(in Nuvra-owned staging directory.","exitCode":null,"signal":null,)"
                      R"("stderrPreview":null})"));
  const fs::path manifest(std::string(plain.at("manifestPath").as_string()));
  // The slashes of `msg/../1` become hyphens, so the message id yields one folder name and cannot
  // lead out of the channel's folder.
  EXPECT_EQ(manifest.parent_path().filename(), "msg-..-1");
  EXPECT_EQ(manifest.parent_path().parent_path().filename(), "wechat");
  const std::string written = testing::read_file(manifest);
  // Pretty, in ascending key order, like every file of the channel runtime.
  EXPECT_TRUE(written.starts_with("{\n  \"artifactKind\": \"channel_media\",\n  \"channelId\""))
      << written;
  // The file holds the same manifest that the answer carries.
  EXPECT_EQ(bj::parse(written), plain.at("artifactManifest"));

  // With content the media file is written as well. `***` leaves nothing usable for a folder name,
  // so `item` takes its place; with neither file name nor MIME type given, the file is named after
  // its kind, `video.bin`.
  const bj::value video = ok("channel_runtime_media_download",
                             args(placeholder("qqbot", "***", "video"), std::string("aGVsbG8=")));
  const fs::path file(std::string(video.at("filePath").as_string()));
  EXPECT_EQ(file.filename(), "video.bin");
  EXPECT_EQ(file.parent_path().filename(), "item");
  EXPECT_EQ(testing::read_file(file), "hello");

  // A null `error` marks the case in which only the start of the message is fixed, since the
  // decoder's own text follows it.
  const struct {
    bj::value args;
    const char* error;
  } refusals[] = {
      {args(placeholder("WeChat", "m", "image")),
       "Channel media download only supports qqbot/wechat."},
      {args(placeholder("wechat", "m", "sticker")), "Channel media kind is not allowlisted."},
      {args(placeholder("wechat", "m", "image", 20971521)),
       "Channel media placeholder exceeds size limit."},
      {args(placeholder("wechat", "too-big", "video", 31457281)),
       "Channel media placeholder exceeds size limit."},
      {args(placeholder("wechat", "m", "file"), std::string("not base64!")), nullptr},
  };
  // Channel names are matched by case. The sizes are one byte over the limits: 20971521 for an
  // image and 31457281 for a video, which may be up to 30 MiB.
  for (const auto& r : refusals) {
    const std::string text = refused("channel_runtime_media_download", r.args);
    if (r.error) {
      EXPECT_EQ(text, r.error);
    } else {
      EXPECT_TRUE(text.starts_with("Media fixture content is not base64: ")) << text;
    }
  }
  // The refused video made no folder; the largest allowed one does.
  EXPECT_FALSE(fs::exists(manifest.parent_path().parent_path() / "too-big"));
  // Exactly 30 MiB passes, so the size limit for videos is inclusive.
  EXPECT_TRUE(ok("channel_runtime_media_download",
                 args(placeholder("wechat", "largest", "video", 31457280)))
                  .is_object());
  // The limit depends on the kind: a file of 104857600 bytes, 100 MiB, is accepted, far above what
  // images and videos may have.
  bj::object unredacted = placeholder("wechat", "m", "file", 104857600);
  EXPECT_TRUE(ok("channel_runtime_media_download", args(unredacted)).is_object());
  // Only this key is taken from a request that was just accepted, so the refusal is due to it
  // alone: `redacted` must be stated and is not assumed to be false.
  unredacted.erase("redacted");
  EXPECT_TRUE(
      refused("channel_runtime_media_download", args(unredacted))
          .starts_with("invalid args `input` for command `channel_runtime_media_download`"));
}

}  // namespace
}  // namespace nuvra
