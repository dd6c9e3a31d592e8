// A skill's files through head-less nuvra_desktop's outside test channel: the list (hidden
// entries, links, depth, the 300 limit), reads held to the folder, the size and the encoding,
// four connections reading while the skill is saved, and the curated built-in skills run
// twice (the second run installs nothing).
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/skill_test_fixture.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::write_skill;
using testing::write_text;

// Fixture for the deck skill: a test calls install_deck() first, after which deck() gives the
// installed folder and read() asks the running program for one of its files.
class SkillFilesDesktopTest : public nuvra::testing::DesktopChannelTest {
 protected:
  SkillFilesDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The variable is set before start_desktop(), because a process that is already running would
  // not see the change. Files and sizes are chosen so that the later checks sit right on the
  // limits.
  void install_deck() {
    const fs::path src = temp_path() / "deck";
    write_skill(src, "Deck", "Builds decks");
    write_text(src / "scripts" / "run.py", "print(1)");
    write_text(src / ".git" / "HEAD", "ref: main");
    // Counted in path parts, a/b/c/d/five.md has five and a/b/c/d/e/six.md has six. The expected
    // list holds the first and leaves out the second.
    write_text(src / "a" / "b" / "c" / "d" / "five.md", "5");
    write_text(src / "a" / "b" / "c" / "d" / "e" / "six.md", "6");
    // The read limit is 256 * 1024 = 262,144 bytes: exact.txt meets it and is returned whole,
    // while big.txt is one byte over and is refused.
    write_text(src / "big.txt", std::string(262'145, 'b'));
    write_text(src / "exact.txt", std::string(262'144, 'e'));
    // A lone 0xE9 byte is é in Latin-1, but UTF-8 expects continuation bytes after it, so the file
    // is not valid text.
    write_text(src / "latin1.txt", "caf\xe9");
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
    start_desktop(5);
    ok("install_skill_from_local", bj::object{{"localPath", src.string()}});
  }
  fs::path deck() const { return data_dir() / "components" / "skills" / "deck"; }
  // Folds no answer, a refusal and a file's text into one string, so a test can compare any
  // outcome with a single EXPECT_EQ.
  std::string read(std::string_view path) {
    auto answer = call(0, "read_skill_file", bj::object{{"skillId", "deck"}, {"path", path}});
    if (!answer) return "<no answer>";
    const bj::object& o = answer->as_object();
    if (!o.at("ok").as_bool()) return "error: " + std::string(o.at("error").as_string());
    return std::string(o.at("value").as_string());
  }
};

TEST_F(SkillFilesDesktopTest, ListingAndReadsStayInsideTheSkillFolder) {
  install_deck();
  write_text(temp_path() / "outside" / "secret.txt", "secret");
  // Both links are made in the installed folder after the install, so they test listing and
  // reading, not the copy.
  fs::create_symlink(temp_path() / "outside" / "secret.txt", deck() / "leak.txt");
  fs::create_directory_symlink(temp_path() / "outside", deck() / "linked");

  // The id is accepted as "Deck" although the folder is deck. Size and encoding do not keep a file
  // out of the list; they matter when it is read.
  EXPECT_EQ(ok("list_skill_files", bj::object{{"skillId", "Deck"}}),
            bj::parse(R"(["SKILL.md","a/b/c/d/five.md","big.txt","exact.txt","latin1.txt",)"
                      R"("scripts/run.py"])"));
  EXPECT_EQ(read(" scripts/run.py "), "print(1)");
  EXPECT_EQ(read("exact.txt").size(), 262'144u);
  // A link is refused whether it is the file itself or a folder on the way to it. A real folder
  // such as scripts counts as not found.
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"big.txt", "skill_file_too_large"},
      {"latin1.txt", "skill_file_not_text"},
      {"leak.txt", "skill_file_path_invalid"},
      {"linked/secret.txt", "skill_file_path_invalid"},
      {"../registry.json", "skill_file_path_invalid"},
      {"/etc/passwd", "skill_file_path_invalid"},
      {"scripts", "skill_file_not_found"},
      {"nothing.md", "skill_file_not_found"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.path), std::string("error: ") + c.error) << c.path;
  EXPECT_EQ(refused("read_skill_file", bj::object{{"skillId", "deck"}}),
            "invalid args `path` for command `read_skill_file`: command read_skill_file missing "
            "required key path");
  EXPECT_EQ(refused("list_skill_files", bj::object{{"skillId", "nobody"}}), "技能不存在");

  // The six files listed above plus these 310 make 316, so the list has to be cut to reach 300.
  for (int i = 0; i < 310; ++i) write_text(deck() / "many" / ("f" + std::to_string(i)), "x");
  EXPECT_EQ(ok("list_skill_files", bj::object{{"skillId", "deck"}}).as_array().size(), 300u);
}

// Four connections read SKILL.md while a fifth saves it over and over: every answer is the
// text before or after a save, never a mixture or a failure.
TEST_F(SkillFilesDesktopTest, ReadsDuringSavesGetTheOldOrTheNewText) {
  install_deck();
  const std::string old_text = read("SKILL.md");
  // About 150,000 bytes stays below the read limit, so a refusal for size cannot be mistaken for a
  // torn save.
  const std::string new_text =
      "---\nname: Deck\ndescription: Builds decks\n---\n" + std::string(150'000, 'n') + "\n";
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int c = 1; c <= 4; ++c) {
    readers.emplace_back([&, c] {
      // Call ids start at 100,001 for connection 1 and 200,001 for connection 2, which keeps the
      // ranges apart.
      int id = c * 100'000;
      while (!stop) {
        auto answer = channel(c).call(++id, "main", "read_skill_file",
                                      bj::object{{"skillId", "deck"}, {"path", "SKILL.md"}});
        const bj::object* o = answer ? answer->if_object() : nullptr;
        const bool good =
            o && o->at("ok").as_bool() &&
            (o->at("value").as_string() == old_text || o->at("value").as_string() == new_text);
        if (!good) ++wrong;
        ++reads;
      }
    });
  }
  // Even rounds save the new text and odd rounds the old one, so the content changes on every
  // save.
  for (int i = 0; i < 30; ++i) {
    ok("save_skill_md", bj::object{{"skillId", "deck"}, {"content", i % 2 ? old_text : new_text}});
  }
  // The readers loop until this flag is set, so it has to come before the joins.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without this check the test would also pass if the readers had never got an answer.
  EXPECT_GT(reads.load(), 4);
}

// No network here: the curated skills shipped in the resources folder install, the others
// fail into the summary. A second run finds the installed ones present and adds none.
TEST_F(SkillFilesDesktopTest, TheCuratedSetTwiceAddsNothingTheSecondTime) {
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  start_desktop();
  const std::string first = ok("ensure_curated_builtin_skills", bj::object{}).as_string().c_str();
  const std::string prefix = "内置技能部分就绪：新增 ";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  // Cuts out the number between the prefix and the next space: "新增 3 个" would give "3".
  const std::string added =
      first.substr(prefix.size(), first.find(' ', prefix.size()) - prefix.size());
  EXPECT_NE(added, "0") << first;
  const std::string second = ok("ensure_curated_builtin_skills", bj::object{}).as_string().c_str();
  // What the first run added must be the second run's count of skills already present.
  EXPECT_TRUE(second.starts_with(prefix + "0 个，已存在 " + added + " 个，失败 ")) << second;
  // Written while the program runs: the next call obeys it without a restart.
  write_text(data_dir() / "state" / "operations" / "system-mode.json", R"({"readOnly":true})");
  EXPECT_EQ(refused("ensure_curated_builtin_skills", bj::object{}),
            "当前处于只读模式，已阻止写操作: skills.ensure_curated_builtin_skills");
}

}  // namespace
}  // namespace nuvra::commands::skills
