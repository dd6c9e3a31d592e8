// The person's own artifact names: folding, limits, clearing only their own name, and a model
// name that never replaces theirs.
#include <gtest/gtest.h>

#include "domain/live_artifacts/display_titles.h"
#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::domain::live_artifacts {
namespace {

class DisplayNamesTest : public LiveArtifactTest {
 protected:
  std::string title_of(std::string_view id) {
    auto c = storage::open_app_database();
    auto st = c->prepare("SELECT title || '/' || source FROM artifact_display_names WHERE "
                         "artifact_id = ?1");
    if (!st || !st->bind_text(1, id)) return "?";
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) return "<none>";
    return st->column_text(0);
  }
  // Inserts a name with source 'model', leaving an existing row alone. ASSERT_TRUE needs a void
  // function and on failure leaves only this helper, not the test.
  void model_name(std::string_view id, std::string_view title) {
    auto c = storage::open_app_database();
    auto st = c->prepare("INSERT INTO artifact_display_names(artifact_id,title,source) "
                         "VALUES(?1,?2,'model') ON CONFLICT(artifact_id) DO NOTHING");
    ASSERT_TRUE(st && st->bind_text(1, id) && st->bind_text(2, title) && st->run());
  }
};

TEST_F(DisplayNamesTest, RenameFoldsLimitsAndClearsOnlyTheUsersName) {
  auto stored = rename_artifact(" a1 ", "  Quarterly   report\nfinal ");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, "Quarterly report final");
  EXPECT_EQ(title_of("a1"), "Quarterly report final/user");
  // The insert meets the row a1 already has and does nothing, so the user's name stays.
  model_name("a1", "Untitled");
  EXPECT_EQ(title_of("a1"), "Quarterly report final/user");

  // The character is three bytes in UTF-8: 120 of them are 360 bytes and still pass, so the limit
  // counts characters, not bytes.
  std::string han;
  for (int i = 0; i < 120; ++i) han += "名";
  EXPECT_TRUE(rename_artifact("a2", han));
  EXPECT_EQ(rename_artifact("a2", han + "x").error().text(), "artifact_name_too_long");
  EXPECT_EQ(rename_artifact("a3", std::string(121, 't')).error().text(), "artifact_name_too_long");
  EXPECT_TRUE(rename_artifact("a3", std::string(120, 't')));
  for (const std::string& id : {std::string("   "), std::string(513, 'i')}) {
    EXPECT_EQ(rename_artifact(id, "x").error().text(), "invalid_artifact_name_request");
  }
  EXPECT_TRUE(rename_artifact(std::string(512, 'i'), "x"));

  model_name("m1", "Model name");
  // The row's source is 'model', so clearing deletes nothing and the model name stays.
  auto cleared = rename_artifact("m1", "   ");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(title_of("m1"), "Model name/model");
  // The tab folds to nothing; a1's single row was the user's, so no name is left.
  ASSERT_TRUE(rename_artifact("a1", "\t"));
  EXPECT_EQ(title_of("a1"), "<none>");

  auto names = user_artifact_names();
  ASSERT_TRUE(names);
  EXPECT_FALSE(names->contains("m1"));
  EXPECT_FALSE(names->contains("a1"));
  EXPECT_EQ(names->at("a2"), han);
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
