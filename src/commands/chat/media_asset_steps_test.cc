// The order of the two media steps' checks, the project folder they choose, the word alignment
// read from the real audio asset table, and an anchor confirmation missing its fields.
#include "commands/chat/media_asset_steps.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "platform/override.h"
#include "storage/read_only_guard.h"
#include "testing/commands/command_harness.h"
#include "utils/hash.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class RecordingStores final : public MediaAssetStores {
 public:
  Result<std::optional<domain::audio_assets::AudioAssetRecord>> load_audio_asset(
      std::string_view id) const override {
    // An unknown id is a success holding an empty optional, not a failure: this is how the
    // interface says there is no such asset, and the step has to turn it into its own error.
    if (id != "a1") return std::optional<domain::audio_assets::AudioAssetRecord>();
    return std::optional<domain::audio_assets::AudioAssetRecord>({.id = "a1"});
  }
  Result<std::string> read_audio_word_alignment(const domain::audio_assets::AudioAssetRecord&,
                                                std::string_view project_id, std::string_view sha,
                                                const fs::path& folder) const override {
    // The digest "d" is the one that alignment() sends. A folder coming back therefore also shows
    // that the digest was passed on unchanged and the project id was not empty.
    if (project_id.empty() || sha != "d") return fail("unexpected arguments");
    // The folder takes the place of the document's text, which lets folder_of compare it with the
    // expected workspace.
    return folder.string();
  }
  Result<bj::value> confirm_character_anchor_set(
      storage::Connection&, std::string_view project_id, const fs::path& root,
      const ConfirmCharacterAnchorsInput& input) const override {
    // All three inputs are echoed, the record through its JSON form, so its fields are looked up
    // by their JSON names, such as "setId".
    return bj::value(bj::object{
        {"projectId", project_id}, {"root", root.string()}, {"input", to_json_value(input)}});
  }
};

class MediaAssetStepsTest : public domain::chat_store::ChatStoreTest {
 protected:
  Result<std::string> alignment(std::string asset, std::string project) {
    return read_word_alignment_step(
        {.project_id = project, .asset_id = asset, .expected_sha256 = "d"});
  }
  // Flattens success and failure into one string, so a single expected column in a table can hold
  // either. The "error: " prefix keeps an error text from being mistaken for a folder.
  std::string folder_of(const Result<std::string>& r) {
    if (!r) return "error: " + r.error().text();
    return *r;
  }
};

TEST_F(MediaAssetStepsTest, AnUnknownAssetIsMissingAndAnIncompleteConfirmationIsRefused) {
  // No override is in force here, so the default stores look in the test database, where this test
  // has put no "a1". The project is a real one, so the error can only be about the asset.
  EXPECT_EQ(alignment("a1", project_id_).error().text(), "audio_alignment_asset_missing");
  // The confirmation's record is read before its step: one without its fields never runs it.
  nuvra::testing::CommandHarness harness;
  auto confirmed = harness.call("confirm_character_anchors",
                                bj::serialize(bj::object{{"input", {{"projectId", project_id_}}}}));
  EXPECT_EQ(confirmed.error(),
            "invalid args `input` for command `confirm_character_anchors`: missing field "
            "`operationId`");
}

TEST_F(MediaAssetStepsTest, TheAlignmentIsReadInTheProjectsFolder) {
  RecordingStores stores;
  platform::ScopedOverride<MediaAssetStores> use(stores);
  EXPECT_EQ(alignment("unknown", "no-such-project").error().text(), "audio_alignment_asset_missing")
      << "the asset is looked up before the project";
  // A project that has a workspace root is read in that very folder, whatever the managed folder
  // would have been.
  EXPECT_EQ(folder_of(alignment("a1", project_id_)), workspace_);

  // A root of spaces counts as no root, and the mode then decides. Only the exact "managed" leads
  // to a folder: "Managed" with a capital is refused, and so is "external" with an empty root.
  struct Case {
    const char* root;
    const char* mode;
    std::string expected;
  } cases[] = {
      {"   ", "managed", "managed"},
      {nullptr, "managed", "managed"},
      {nullptr, "Managed", "error: audio_alignment_project_root_missing"},
      {"", "external", "error: audio_alignment_project_root_missing"},
  };
  for (const auto& c : cases) {
    // Each round sets both columns of the same project row, so no case depends on what the one
    // before it left behind.
    auto st =
        c_.prepare("UPDATE projects SET workspace_root = ?1, workspace_mode = ?2 WHERE id = ?3");
    ASSERT_TRUE(st);
    if (c.root) {
      ASSERT_TRUE(st->bind_text(1, c.root));
    } else {
      // A missing root is stored as SQL NULL and not as empty text, which keeps it a separate case
      // from the blank ones.
      ASSERT_TRUE(st->bind_null(1));
    }
    ASSERT_TRUE(st->bind_text(2, c.mode));
    ASSERT_TRUE(st->bind_text(3, project_id_));
    ASSERT_TRUE(st->run());
    const std::string got = folder_of(alignment("a1", project_id_));
    if (c.expected == "managed") {
      // Only the parent folder's name is checked, as the table does not spell out the managed
      // folder's full path.
      EXPECT_EQ(fs::path(got).parent_path().filename(), "Projects") << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.mode;
    }
  }
}

TEST_F(MediaAssetStepsTest, ConfirmationPassesTheGuardFirstThenTheProject) {
  RecordingStores stores;
  platform::ScopedOverride<MediaAssetStores> use(stores);
  auto confirmed = confirm_character_anchors_step({.project_id = project_id_, .set_id = "s1"});
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->at("projectId").as_string(), project_id_);
  EXPECT_EQ(confirmed->at("input").at("setId").as_string(), "s1");
  // A find that returns 0 means the message begins with these words; the cause after them is left
  // open.
  EXPECT_EQ(confirm_character_anchors_step({.project_id = "no-such-project"})
                .error()
                .text()
                .find("Failed to read project"),
            0u);

  // The state file has to be written after the accepted calls above, because the guard refuses
  // confirmations from here on.
  fs::create_directories(storage::state_system_mode_path().parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the step reads it.
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  // Both checks would fail for this call. Reading the project first would give "Failed to read
  // project" instead of the guard's message with the operation's name.
  auto refused = confirm_character_anchors_step({.project_id = "no-such-project"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("character_anchors.confirm"), std::string::npos)
      << "refused by the guard, before the unknown project: " << refused.error().text();
}

TEST_F(MediaAssetStepsTest, TheCommandReadsAStoredTranscriptOfTheProject) {
  const fs::path audio = fs::path(workspace_) / "Artifacts" / "Audio";
  fs::create_directories(audio);
  const std::string text = R"({"format":"word_alignment_v1","words":[{"w":"你好"}]})";
  std::ofstream(audio / "t.json") << text;
  const std::string digest = sha256_hex_bytes(text);
  // The row has to agree with the file on disk: its size and digest are taken from the same text,
  // and its path points into the project's own workspace.
  auto st = c_.prepare(
      "INSERT INTO audio_assets (id, kind, mime_type, bytes, sha256, storage_kind, storage_path, "
      "metadata_json, created_at, project_id) VALUES ('t1', 'transcript', 'application/json', ?1, "
      "?2, 'project-file', ?3, '{\"format\":\"word_alignment_v1\"}', 'now', ?4)");
  ASSERT_TRUE(st) << st.error().text();
  // The size is in bytes, not characters: the two Chinese characters count as three bytes each in
  // UTF-8.
  ASSERT_TRUE(st->bind_int64(1, static_cast<std::int64_t>(text.size())));
  ASSERT_TRUE(st->bind_text(2, digest));
  ASSERT_TRUE(st->bind_text(3, (audio / "t.json").string()));
  ASSERT_TRUE(st->bind_text(4, project_id_));
  ASSERT_TRUE(st->run());

  nuvra::testing::CommandHarness harness;
  auto call = [&](std::string asset, std::string sha) {
    return harness.call(
        "audio_asset_read_word_alignment",
        bj::serialize(
            bj::object{{"projectId", project_id_}, {"assetId", asset}, {"expectedSha256", sha}}));
  };
  auto read = call("t1", digest);
  ASSERT_TRUE(read.ok) << read.json;
  // The answer is one JSON string holding the document's text, not the parsed document, so it is
  // compared with a string value.
  EXPECT_EQ(bj::parse(read.json), bj::value(text));
  EXPECT_EQ(call("nope", digest).error(), "audio_alignment_asset_missing");
  // The asset and project are right and the digest has the usual length, so only its difference
  // from the stored one can cause this refusal.
  EXPECT_EQ(call("t1", std::string(64, '0')).error(), "audio_alignment_identity_invalid");

  // An empty input draws the same refusal as one that carries only a project id.
  auto confirmed = harness.call("confirm_character_anchors", R"({"input":{}})");
  EXPECT_EQ(confirmed.error(),
            "invalid args `input` for command `confirm_character_anchors`: missing field "
            "`operationId`");
}

}  // namespace
}  // namespace nuvra::commands::chat
