// The previs preset library: names, the preset scene's allow-lists, saving, updating against a
// revision, the listing with its unreadable files, reading limits and two writers at once.
#include "domain/design_boards/previs_presets.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {
namespace preset_cases {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Tests the preset rules directly on hand-built scenes, and the library through files it saves,
// plants or damages in its folder. The base scene has no assets, so it can be saved without a
// project, and its revision of 7 makes the reset to 1 on saving visible. The last three cases set
// threads, forked processes and killed writers against one library, then count revisions or
// presets to show that no write was lost or left half done.
bj::object shot(int version = 2) {
  return bj::parse(R"({"version":)" + std::to_string(version) +
                   R"(,"revision":7,"aspectRatio":"16:9",
    "subject":{"shape":"person","pose":"standing","position":[0,0,0],"yaw":0,"scale":1},
    "blocks":[],"camera":{"position":[0,1.6,6],"target":[0,1,0],"fov":40},"motion":[]})")
      .as_object();
}

// An empty argument leaves its key out. That matters because the allow-lists look at whether a key
// is present, not at its value.
bj::object motion(std::string kind, std::string magnitude = "", std::string direction = "") {
  bj::object m{{"seconds", 2}, {"kind", kind}};
  if (!magnitude.empty()) m["magnitude"] = magnitude;
  if (!direction.empty()) m["direction"] = direction;
  return m;
}

// Gives success and failure one text form, so a single comparison covers both, for a Status as
// well as a Result.
template <class R>
std::string message(const R& r) {
  return r ? "ok" : r.error().text();
}

class PrevisPresetTest : public BoardProjectTest {
 protected:
  fs::path library() const { return previs_preset_library_dir(); }
  // A failed save is reported here and gives back a default record with an empty ID, so the
  // calling test runs on.
  PrevisPreset saved(std::string name = "Wide") {
    auto r = save_previs_preset(name, shot(), std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : PrevisPreset{};
  }
  // Goes round the lock and all checks to plant a file as given. The stream does not create the
  // folder, so a save must have come first.
  void write_raw(std::string name, std::string_view bytes) {
    std::ofstream(library() / name, std::ios::binary) << bytes;
  }
};

TEST(PrevisPresetRules, NamesAndScenesFollowTheLibraryRules) {
  EXPECT_EQ(*normalize_previs_preset_name("  Wide shot  "), "Wide shot");
  EXPECT_TRUE(normalize_previs_preset_name(std::string(120, 'x')));
  // One scalar too many, nothing left after trimming, a tab, and U+0085 as its two bytes C2 85.
  // The last literal is split because the hex escape would otherwise take in the "b" that follows.
  for (std::string bad : {std::string(121, 'x'), std::string("   "), std::string("a\tb"),
                          std::string("a\xC2\x85"
                                      "b")}) {
    EXPECT_EQ(message(normalize_previs_preset_name(bad)), "Invalid previs preset name") << bad;
  }
  // A well-formed UUID, refused only for its upper-case letters.
  EXPECT_EQ(message(previs_preset_file_path("/x", "0F8FAD5B-D9CB-469F-A165-70867728950E")),
            "Invalid previs preset ID");

  // Takes the scene by value, so each case changes its own copy.
  const auto with = [](bj::object scene, std::string_view key, bj::value v) {
    scene[key] = std::move(v);
    return scene;
  };
  // The extra key sits inside a block, which shows that the allow-list reaches nested objects and
  // not only the top level.
  bj::object odd_block = shot();
  odd_block["blocks"] = bj::array{
      bj::object{{"position", bj::array{0, 0, 0}}, {"size", bj::array{1, 1, 1}}, {"color", "red"}}};
  const struct {
    const char* name;
    bj::object scene;
    std::string expected;
  } cases[] = {
      {"plain shot", shot(), "ok"},
      {"extra top-level key", with(shot(), "note", 1), "Unsupported previs preset fields"},
      {"block with a colour", odd_block, "Unsupported previs preset fields"},
      {"push-in with a direction",
       with(shot(), "motion", bj::array{motion("push-in", "standard", "right")}),
       "Unsupported previs preset fields"},
      {"orbit with a direction",
       with(shot(), "motion", bj::array{motion("orbit", "standard", "right")}), "ok"},
      {"version 1 motion with a magnitude",
       with(shot(1), "motion", bj::array{motion("orbit", "standard")}),
       "Unsupported previs preset fields"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(validate_preset_scene(c.scene)), c.expected) << c.name;

  bj::value rich = bj::parse(R"({"version":3,"revision":1,"aspectRatio":"16:9","actors":[],
    "props":[],"groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})");
  EXPECT_EQ(message(validate_preset_scene(rich)), "ok");
  // The general scene check runs before the preset rule, so this environment has to be complete
  // enough to pass it; otherwise the message would be a different one.
  rich.as_object()["environment"] = bj::parse(R"({"kind":"spatial","selection":{"schemaVersion":2,
    "projectId":"p","assetId":"a","revision":1,"representationId":"r",
    "manifestSha256":")" + std::string(64, 'a') +
                                              R"("},
    "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]}})");
  EXPECT_EQ(message(validate_preset_scene(rich)),
            "Project spatial Scene cannot be saved as a portable previs preset");
  // Scene version 3 is filed under schema version 2; the two numbers are separate counts.
  EXPECT_EQ(preset_schema_version(rich), 2u);
}

TEST_F(PrevisPresetTest, SavesUpdatesAndListsPresets) {
  auto empty = list_previs_presets();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->presets.empty());
  EXPECT_EQ(empty->unreadable_count, 0u);
  // Listing must not create the folder as a side effect; the first save below does.
  EXPECT_FALSE(fs::exists(library()));

  const PrevisPreset first = saved("  Wide  ");
  EXPECT_TRUE(fs::exists(library() / ".library.lock"));
  EXPECT_EQ(first.name, "Wide");
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(first.schema_version, 1u);
  EXPECT_EQ(first.scene.at("revision"), 1);
  EXPECT_TRUE(first.created_at.ends_with("+00:00")) << first.created_at;
  std::ifstream file(library() / (first.id + ".json"));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Ties the file to the exact bytes, closing newline included. The empty dependency list is left
  // out of them.
  EXPECT_EQ(text, to_json_text(first, json::Style::kPretty) + "\n");
  EXPECT_EQ(text.find("dependencies"), std::string::npos) << text;

  // The file is at revision 1, so expecting 0 is out of date and nothing is written; the next call
  // can still expect 1.
  EXPECT_EQ(message(update_previs_preset(first.id, 0, "Wide", false)),
            "Previs preset changed; refresh the library and retry");
  // Each success raises the revision by one: 1 to 2 here, then 2 to 3. The second call also shows
  // that an archived preset can still be updated and brought back.
  auto second = update_previs_preset(first.id, 1, "Wider", true);
  ASSERT_TRUE(second) << second.error().text();
  auto third = update_previs_preset(first.id, 2, "Wider", false);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->revision, 3u);
  EXPECT_EQ(third->created_at, first.created_at);

  auto archived = update_previs_preset(first.id, 3, "Wider", true);
  ASSERT_TRUE(archived);
  EXPECT_EQ(message(prepare_previs_preset(project_, first.id)), "Previs preset is archived");

  const PrevisPreset other = saved("Close");
  auto prepared = prepare_previs_preset(project_, other.id);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(*prepared, other.scene);

  // Files the library cannot read are counted; others are passed over.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  write_raw(upper + ".json", "{}");
  write_raw("notes.json", "{}");
  write_raw("readme.txt", "x");
  write_raw(other.id + ".JSON", "{}");
  // Extension and ID are both valid here, so the entry is refused only because it is a directory.
  fs::create_directory(library() / "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b.json");
  // A whole and valid record whose own ID starts with 2b, stored under a name starting with 3b: it
  // fails only on the comparison of ID and file name.
  bj::value renamed = nuvra::to_json_value(other);
  renamed.as_object()["id"] = "2b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  write_raw("3b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b.json", json::write(renamed));
  auto listed = list_previs_presets();
  ASSERT_TRUE(listed) << listed.error().text();
  // The four are the upper-case name, "notes.json", the directory and the record with the other
  // ID. "readme.txt" and the ".JSON" file lack the exact extension and are not counted.
  EXPECT_EQ(listed->unreadable_count, 4u);
  ASSERT_EQ(listed->presets.size(), 2u);
  EXPECT_GE(listed->presets[0].updated_at, listed->presets[1].updated_at);
}

TEST_F(PrevisPresetTest, ReadingKeepsTheSizeLimitsAndTheDependencyOrder) {
  const PrevisPreset p = saved();
  PrevisPreset big = p;
  big.id = "4b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  // Trailing spaces keep the JSON valid and pass the version-1 limit by one byte.
  std::string text = to_json_text(big, json::Style::kPretty);
  // One byte over the limit for schema version 1 but far below the general one, so the file is
  // parsed first and refused afterwards.
  text.append(64001 - text.size(), ' ');
  ASSERT_EQ(text.size(), 64001u);
  write_raw(big.id + ".json", text);
  EXPECT_EQ(message(read_previs_preset(library(), big.id)), "Invalid previs preset file");

  const std::string d1 = std::string(63, 'a') + "1";
  const std::string d2 = std::string(63, 'a') + "2";
  PrevisPreset swapped = p;
  swapped.id = "5b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  // The saved scene refers to no asset, so the list collected from it is empty and these two
  // entries cannot match it.
  swapped.dependencies = {PrevisAssetRef{d2, "Design/Previs/Assets/" + d2 + ".png", "background"},
                          PrevisAssetRef{d1, "Design/Previs/Assets/" + d1 + ".png", "background"}};
  write_raw(swapped.id + ".json", to_json_text(swapped));
  EXPECT_EQ(message(read_previs_preset(library(), swapped.id)),
            "Invalid previs preset dependencies");
  EXPECT_EQ(message(read_previs_preset(library(), "6b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b")),
            "Previs preset unavailable");
}

// Each thread must get 20 updates through, trying again with a fresh revision whenever the other
// one was faster.
TEST_F(PrevisPresetTest, UpdatesFromTwoThreadsNeverLoseOne) {
  const PrevisPreset p = saved();
  std::atomic<int> succeeded{0};
  const auto worker = [&] {
    for (int i = 0; i < 20; ++i) {
      for (;;) {
        // Read without the lock while the other thread may be writing; it must succeed each time
        // because a file is replaced whole.
        auto current = read_previs_preset(library(), p.id);
        ASSERT_TRUE(current);
        if (update_previs_preset(p.id, current->revision, "Wide", false)) {
          ++succeeded;
          break;
        }
      }
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(succeeded.load(), 40);
  // Revision 1 plus 40 updates. Had two updates both started from the same revision and succeeded,
  // the count would still be 40 but the revision would be lower.
  EXPECT_EQ(read_previs_preset(library(), p.id)->revision, 41u);
}

TEST_F(PrevisPresetTest, TwoProcessesSavingAtOnceLoseNoPreset) {
  ASSERT_TRUE(saved("First").revision == 1);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 10; ++i) {
        // The child leaves through _exit, so it never runs the test teardown or exit handlers it
        // inherited from the parent. Code 2 tells the parent that a save failed.
        if (!save_previs_preset("Saved " + std::to_string(i), shot(), std::nullopt)) ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto listed = list_previs_presets();
  ASSERT_TRUE(listed) << listed.error().text();
  // The first preset and 10 from each of the two children.
  EXPECT_EQ(listed->presets.size(), 21u);
  EXPECT_EQ(listed->unreadable_count, 0u);
}

TEST_F(PrevisPresetTest, AWriterKilledMidUpdateLeavesAWholePreset) {
  const PrevisPreset p = saved();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop by itself. Failed calls are ignored, since only the state
      // of the files after the kill is tested.
      for (;;) {
        auto current = read_previs_preset(library(), p.id);
        if (current) (void)update_previs_preset(p.id, current->revision, "Wide", round % 2 == 0);
        (void)save_previs_preset("Extra", shot(), std::nullopt);
      }
    }
    ::usleep(static_cast<useconds_t>(1000 + (round * 397) % 5000));
    // The pause before this runs from 1000 to 5999 microseconds and shifts with the round: round
    // 12 waits 5764, round 13 wraps to 1161. The kill so lands at different points of a write.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that the signal ended the child, so it was still at work and had not stopped
    // earlier.
    ASSERT_TRUE(WIFSIGNALED(status));
    auto listed = list_previs_presets();
    ASSERT_TRUE(listed) << listed.error().text();
    // A half-written ".json" file would be counted here. A temporary file left by the kill is not,
    // as it lacks that extension.
    ASSERT_EQ(listed->unreadable_count, 0u);
    ASSERT_TRUE(read_previs_preset(library(), p.id));
  }
  // The next update after all the kills still succeeds.
  auto current = read_previs_preset(library(), p.id);
  ASSERT_TRUE(current);
  // The update has to take the library lock, so it also shows that no killed writer left it held.
  EXPECT_TRUE(update_previs_preset(p.id, current->revision, "Final", false));
}

}  // namespace
}  // namespace preset_cases
}  // namespace nuvra::domain::design_boards
