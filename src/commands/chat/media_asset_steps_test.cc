// The order of the two media steps' checks, the project folder they choose, and the stand-in
// stores that know no asset and confirm nothing.
#include "commands/chat/media_asset_steps.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "platform/override.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class RecordingStores final : public MediaAssetStores {
 public:
  Result<std::optional<bj::value>> load_audio_asset(std::string_view id) const override {
    if (id != "a1") return std::optional<bj::value>();
    return std::optional<bj::value>(bj::object{{"id", "a1"}});
  }
  Result<bj::value> read_audio_word_alignment(const bj::value&, std::string_view project_id,
                                              std::string_view sha,
                                              const fs::path& folder) const override {
    return bj::value(
        bj::object{{"projectId", project_id}, {"sha", sha}, {"folder", folder.string()}});
  }
  Result<bj::value> confirm_character_anchor_set(storage::Connection&, std::string_view project_id,
                                                 const fs::path& root,
                                                 const bj::value& input) const override {
    return bj::value(
        bj::object{{"projectId", project_id}, {"root", root.string()}, {"input", input}});
  }
};

class MediaAssetStepsTest : public domain::chat_store::ChatStoreTest {
 protected:
  Result<bj::value> alignment(std::string asset, std::string project) {
    return read_word_alignment_step(
        {.project_id = project, .asset_id = asset, .expected_sha256 = "d"});
  }
  std::string folder_of(const Result<bj::value>& r) {
    if (!r) return "error: " + r.error().text();
    return std::string(r->at("folder").as_string());
  }
};

TEST_F(MediaAssetStepsTest, TheStandInKnowsNoAssetAndConfirmsNothing) {
  EXPECT_EQ(alignment("a1", project_id_).error().text(), "audio_alignment_asset_missing");
  auto confirmed = confirm_character_anchors_step({.project_id = project_id_});
  ASSERT_FALSE(confirmed);
  EXPECT_TRUE(confirmed.error().text().starts_with("character_anchor_store_unavailable"));
}

TEST_F(MediaAssetStepsTest, TheAlignmentIsReadInTheProjectsFolder) {
  RecordingStores stores;
  platform::ScopedOverride<MediaAssetStores> use(stores);
  EXPECT_EQ(alignment("unknown", "no-such-project").error().text(), "audio_alignment_asset_missing")
      << "the asset is looked up before the project";
  EXPECT_EQ(folder_of(alignment("a1", project_id_)), workspace_);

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
    auto st =
        c_.prepare("UPDATE projects SET workspace_root = ?1, workspace_mode = ?2 WHERE id = ?3");
    ASSERT_TRUE(st);
    if (c.root) {
      ASSERT_TRUE(st->bind_text(1, c.root));
    } else {
      ASSERT_TRUE(st->bind_null(1));
    }
    ASSERT_TRUE(st->bind_text(2, c.mode));
    ASSERT_TRUE(st->bind_text(3, project_id_));
    ASSERT_TRUE(st->run());
    const std::string got = folder_of(alignment("a1", project_id_));
    if (c.expected == "managed") {
      EXPECT_EQ(fs::path(got).parent_path().filename(), "Projects") << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.mode;
    }
  }
}

TEST_F(MediaAssetStepsTest, ConfirmationPassesTheGuardFirstThenTheProject) {
  RecordingStores stores;
  platform::ScopedOverride<MediaAssetStores> use(stores);
  auto confirmed = confirm_character_anchors_step(
      {.project_id = project_id_, .input = bj::object{{"setId", "s1"}}});
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->at("projectId").as_string(), project_id_);
  EXPECT_EQ(confirmed->at("input").at("setId").as_string(), "s1");
  EXPECT_EQ(confirm_character_anchors_step({.project_id = "no-such-project"})
                .error()
                .text()
                .find("Failed to read project"),
            0u);

  fs::create_directories(storage::state_system_mode_path().parent_path());
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  auto refused = confirm_character_anchors_step({.project_id = "no-such-project"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("character_anchors.confirm"), std::string::npos)
      << "refused by the guard, before the unknown project: " << refused.error().text();
}

}  // namespace
}  // namespace nuvra::commands::chat
