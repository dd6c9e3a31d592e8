// Saved previs poses: the name and payload rules, and the listing that passes bad files over.
#include "domain/design_boards/previs_poses.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"
#include "testing/files.h"
#include "utils/json_writer.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// These tests pin down what the pose functions accept and what the store does with files it cannot
// use. The rule tests work on plain values, with tables that set each input beside its expected
// result. The store tests run on the board project fixture: they save a real pose, then write
// altered copies of that record beside it, so that a file is passed over for one chosen reason. A
// valid payload comes from standing(), and the altered records start from one that reads.
const std::string kNameError = "\u59ff\u52bf\u540d\u79f0\u987b\u4e3a 1\u201360 \u4e2a\u5b57";

// The smallest payload the validator takes: both members are required, and the override object may
// be empty. The refused cases below are built by changing this shape.
bj::value standing() { return bj::object{{"poseId", "standing"}, {"boneOverrides", bj::object{}}}; }

TEST(PrevisPoseRules, NamesCountUtf16UnitsAndRefuseControls) {
  std::string sixty_han, sixty_one_han, thirty_emoji;
  // The repeated character is three bytes in UTF-8 but one UTF-16 unit, so 60 of them are 180
  // bytes and still fit the limit. The emoji is four bytes and two units, so 30 of them make
  // exactly 60 and one more "x" makes 61.
  for (int i = 0; i < 60; ++i) sixty_han += "\xe5\xa7\xbf";
  sixty_one_han = sixty_han + "\xe5\xa7\xbf";
  for (int i = 0; i < 30; ++i) thirty_emoji += "\xf0\x9f\x98\x80";
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {{sixty_han, sixty_han},       {sixty_one_han, kNameError},
               {thirty_emoji, thirty_emoji}, {thirty_emoji + "x", kNameError},
               {"   ", kNameError},          {"a\tb", kNameError},
               {"a\nb", kNameError},         {"  Hero  ", "Hero"}};
  for (const auto& c : cases) {
    auto r = validate_pose_name(c.name);
    // One column serves both outcomes: the trimmed name on success, the error text on failure.
    EXPECT_EQ(r ? *r : r.error().text(), c.expected) << c.name;
  }
}

TEST(PrevisPoseRules, PayloadsArePlacedOnTheProbeScene) {
  bj::object many;
  // The keys run from "b0" to "b64" and every value has length 1, so a quaternion's length cannot
  // be what refuses this case.
  for (int i = 0; i < 65; ++i) many["b" + std::to_string(i)] = bj::array{0, 0, 0, 1};
  const struct {
    const char* name;
    bj::value pose;
    bool valid;
  } cases[] = {
      {"standing", standing(), true},
      {"extra member",
       bj::object{{"poseId", "standing"}, {"boneOverrides", bj::object{}}, {"name", "x"}}, false},
      {"no overrides", bj::object{{"poseId", "standing"}}, false},
      {"null overrides", bj::object{{"poseId", "standing"}, {"boneOverrides", nullptr}}, false},
      {"unknown pose", bj::object{{"poseId", "flying"}, {"boneOverrides", bj::object{}}}, false},
      {"65 overrides", bj::object{{"poseId", "standing"}, {"boneOverrides", many}}, false},
      {"long quaternion",
       bj::object{{"poseId", "standing"},
                  {"boneOverrides", bj::object{{"head", bj::array{0, 0, 0, 1.01}}}}},
       false},
      {"hand under another key",
       bj::object{{"poseId", "standing"},
                  {"boneOverrides", bj::object{}},
                  {"handShapes", bj::object{{"x", "fist"}}}},
       false},
  };
  for (const auto& c : cases) {
    auto r = validate_previs_pose(c.pose);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    // The error text is read just when there is an error. A bad payload that was accepted has
    // already been reported by the check above.
    if (!c.valid && !r) {
      EXPECT_EQ(r.error().text(), "Invalid previs pose") << c.name;
    }
  }
}

TEST(PrevisPoseRules, IdsNameOnlyFilesOfThePoseFolder) {
  const fs::path folder("/poses");
  // The prefix with nothing after it is still a valid ID. The refused ones lack the hyphen, hold a
  // slash or a dot, or have the prefix in the wrong place.
  EXPECT_EQ(*previs_saved_pose_path(folder, "pose-"), folder / "pose-.json");
  for (const char* bad : {"pose", "pose-a/b", "pose-a.b", "x-pose-1", ""}) {
    auto r = previs_saved_pose_path(folder, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Invalid previs pose");
  }
}

// The answer writes every key in its order; a pose document of null is written as null.
TEST(PrevisPoseRules, TheRecordWritesEveryKeyANullPoseAsNull) {
  const PrevisSavedPose pose{1, "pose-1", "Hero", "2024-01-01T00:00:00+00:00", nullptr};
  EXPECT_EQ(to_json_text(pose),
            R"({"schemaVersion":1,"id":"pose-1","name":"Hero",)"
            R"("createdAt":"2024-01-01T00:00:00+00:00","pose":null})");
}

class PrevisPoseStoreTest : public BoardProjectTest {};

TEST_F(PrevisPoseStoreTest, ListsValidFilesNewestFirstAndPassesTheOthersOver) {
  // Nothing has been saved yet, and that must be an empty list rather than an error.
  auto empty = list_previs_saved_poses();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  auto saved = save_previs_saved_pose("  Hero ", standing());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->name, "Hero");
  // "pose-" takes 5 of the 41 characters, which leaves 36, the length of a hyphenated UUID.
  EXPECT_EQ(saved->id.size(), 41u);
  const fs::path folder = previs_saved_poses_dir();
  const std::string text = ::nuvra::testing::read_file(folder / (saved->id + ".json"));
  // The file must be exactly the pretty-printed record, with no newline added at the end.
  EXPECT_EQ(text, to_json_text(*saved, json::Style::kPretty));

  // Hand-made files: a copy under another name, another schema, an oversized one.
  PrevisSavedPose copy = *saved;
  ::nuvra::testing::write_file(folder / "pose-copy.json", to_json_text(copy, json::Style::kPretty));
  // The ID matches the file name here, so the schema version alone must keep this file out of the
  // list.
  PrevisSavedPose v2 = *saved;
  v2.id = "pose-v2";
  v2.schema_version = 2;
  ::nuvra::testing::write_file(folder / "pose-v2.json", to_json_text(v2));
  // Spaces after a JSON value are legal, so this file would still parse. Its padding of 65537
  // bytes is one more than 64 KiB, which leaves size as the reason to pass it over.
  PrevisSavedPose big = *saved;
  big.id = "pose-big";
  big.name = "Big";
  ::nuvra::testing::write_file(folder / "pose-big.json",
                               to_json_text(big) + std::string(65537, ' '));
  // Both share a date later than the saved pose's, so they come first, and the tie has to be
  // settled by ascending ID. They are written in the opposite order, "pose-b" before "pose-a".
  PrevisSavedPose tie_a = *saved, tie_b = *saved;
  tie_a.id = "pose-b";
  tie_b.id = "pose-a";
  tie_a.created_at = tie_b.created_at = "2999-01-01T00:00:00+00:00";
  ::nuvra::testing::write_file(folder / "pose-b.json", to_json_text(tie_a));
  ::nuvra::testing::write_file(folder / "pose-a.json", to_json_text(tie_b));
  auto listed = list_previs_saved_poses();
  ASSERT_TRUE(listed) << listed.error().text();
  // Six files are in the folder. The renamed copy, the other schema and the oversized one drop
  // out, which leaves three.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "pose-a");
  EXPECT_EQ((*listed)[1].id, "pose-b");
  EXPECT_EQ((*listed)[2].id, saved->id);

  // Deleting goes by file name, so it also removes a file that the listing passes over. A second
  // delete answers false and is not an error.
  EXPECT_EQ(*delete_previs_saved_pose("pose-copy"), true);
  EXPECT_EQ(*delete_previs_saved_pose("pose-copy"), false);
  set_read_only(true);
  // The Result itself is tested, so this expects an error and not a contained false. "pose-a"
  // still exists, so its absence cannot explain the failure.
  EXPECT_FALSE(delete_previs_saved_pose("pose-a"));
  EXPECT_FALSE(save_previs_saved_pose("x", standing()));
  set_read_only(false);
}

TEST_F(PrevisPoseStoreTest, FiveHundredListedPosesStopTheNextSave) {
  auto first = save_previs_saved_pose("p", standing());
  ASSERT_TRUE(first);
  const fs::path folder = previs_saved_poses_dir();
  // With the first pose these make 499 that read. Each copy gets an ID equal to its file name,
  // since otherwise it would not count.
  for (int i = 0; i < 498; ++i) {
    PrevisSavedPose p = *first;
    p.id = "pose-n" + std::to_string(i);
    ::nuvra::testing::write_file(folder / (p.id + ".json"), to_json_text(p));
  }
  ::nuvra::testing::write_file(folder / "pose-damaged.json", "{");
  // The folder already holds 500 files, but the damaged one does not count towards the limit, so
  // this save must still pass.
  ASSERT_TRUE(save_previs_saved_pose("p", standing()));  // the 500th
  auto refused = save_previs_saved_pose("p", standing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "\u6211\u7684\u59ff\u52bf\u6700\u591a\u4fdd\u5b58 500 "
            "\u4e2a\uff1b\u5148\u5220\u6389\u4e00\u4e9b");
}

TEST_F(PrevisPoseStoreTest, TheFirstPoseFileOfAFolderIsFoundPastTheOnesThatDoNotRead) {
  // A missing folder and an empty one give the same answer, none.
  EXPECT_FALSE(find_first_previs_pose_file(previs_saved_poses_dir()));  // no folder yet
  const fs::path folder = previs_saved_poses_dir();
  fs::create_directories(folder);
  EXPECT_FALSE(find_first_previs_pose_file(folder));
  PrevisSavedPose pose{1, "pose-good", "Good", "2026-01-01T00:00:00+00:00", standing()};
  // Files that never count: the wrong extension, a name that is not the pose's own, a broken
  // payload, a folder.
  ::nuvra::testing::write_file(folder / "pose-good.JSON", to_json_text(pose));
  PrevisSavedPose elsewhere = pose;
  elsewhere.id = "pose-elsewhere";
  ::nuvra::testing::write_file(folder / "pose-other.json", to_json_text(elsewhere));
  PrevisSavedPose broken = pose;
  broken.id = "pose-broken";
  // This payload lacks its overrides and names an unknown pose, while the record around it is well
  // formed and matches its file name.
  broken.pose = bj::object{{"poseId", "x"}};
  ::nuvra::testing::write_file(folder / "pose-broken.json", to_json_text(broken));
  fs::create_directories(folder / "pose-dir.json");
  EXPECT_FALSE(find_first_previs_pose_file(folder));

  ::nuvra::testing::write_file(folder / "pose-good.json", to_json_text(pose));
  // Exactly one file now reads, so the result does not depend on the order in which the folder is
  // listed.
  auto found = find_first_previs_pose_file(folder);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "pose-good");
  EXPECT_EQ(found->pose, standing());
}

}  // namespace
}  // namespace nuvra::domain::design_boards
