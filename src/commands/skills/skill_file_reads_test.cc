// The skill folder's file list and file reads: what the walk skips, its limits, the path and
// size rules, links out of the folder (also one swapped in while reads run) and reads racing
// a save of the same file.
#include "commands/skills/skill_file_reads.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "commands/skills/skill_editing.h"
#include "commands/skills/skill_test_fixture.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Exercises the skill folder listing and single-file reads against real folders, links and pipes
// made in a temporary directory. Most tests build a skill folder beside an "outside" one and call
// the folder-level functions directly; the last two install a skill first and go through its id or
// the command layer. Two tests run threads against the reads, one swapping a folder for a link and
// one saving the same file, and accept only results that are possible without a leak or a torn
// read.
class SkillFileReadsTest : public testing::SkillStoreTest {
 protected:
  // Creates the folder under the test's temporary directory; a name that already exists is simply
  // returned again.
  fs::path folder(const std::string& name) {
    const fs::path p = temp_path() / name;
    fs::create_directories(p);
    return p;
  }
};

TEST_F(SkillFileReadsTest, TheListSkipsHiddenEntriesAndLinksAndStopsAtFiveLevels) {
  const fs::path root = folder("skill");
  const fs::path outside = folder("outside");
  write_text(root / "SKILL.md", "# s");
  write_text(root / ".git" / "config", "x");
  write_text(root / ".env", "x");
  write_text(root / "docs" / ".draft.md", "x");
  write_text(root / "docs" / "guide.md", "x");
  // The file sits inside the fourth nested folder, the deepest one the walk enters, so it is
  // listed. The next file needs a fifth folder, "e", and must be missing from the list.
  write_text(root / "a" / "b" / "c" / "d" / "five.md", "x");
  write_text(root / "a" / "b" / "c" / "d" / "e" / "six.md", "x");
  write_text(outside / "secret.txt", "x");
  fs::create_symlink(outside / "secret.txt", root / "link.txt");
  fs::create_directory_symlink(outside, root / "linked");
  ::mkfifo((root / "pipe").c_str(), 0600);

  auto listed = list_skill_folder_files(root);
  ASSERT_TRUE(listed) << listed.error().text();
  // The expected order is by byte value, which puts the capital "S" of SKILL.md (0x53) before the
  // lower-case "a" (0x61). The pipe is absent because only plain files are listed.
  EXPECT_EQ(*listed, (std::vector<std::string>{"SKILL.md", "a/b/c/d/five.md", "docs/guide.md"}));
  EXPECT_EQ(list_skill_folder_files(temp_path() / "gone").error().text(),
            "skill_directory_unavailable");
}

TEST_F(SkillFileReadsTest, TheListHoldsTheFirstThreeHundredFilesSorted) {
  const fs::path root = folder("many");
  // Five files more than the limit of 300. Which five are dropped depends on the directory order,
  // so the checks below cover the count, the sorting and that each name exists, not an exact list.
  for (int i = 0; i < 305; ++i) write_text(root / ("f" + std::to_string(i) + ".txt"), "x");
  auto listed = list_skill_folder_files(root);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), kMaxListedSkillFiles);
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
  for (const std::string& name : *listed) EXPECT_TRUE(fs::is_regular_file(root / name)) << name;
}

TEST_F(SkillFileReadsTest, ReadsStayInsideTheFolderWithinTheLimits) {
  const fs::path root = folder("skill");
  const fs::path outside = folder("outside");
  write_text(root / "SKILL.md", "# Skill");
  write_text(root / "docs" / "guide.md", "guide");
  // The size limit is inclusive: 262144 bytes are read whole, while one byte more in over.txt is
  // refused.
  write_text(root / "exact.txt", std::string(kMaxSkillFileBytes, 'a'));
  write_text(root / "over.txt", std::string(kMaxSkillFileBytes + 1, 'a'));
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but the text ends right there, so the file is
  // not valid UTF-8.
  write_text(root / "latin1.txt", "caf\xe9");
  write_text(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", root / "leak.txt");
  fs::create_directory_symlink(outside, root / "out");
  // Unlike the two links above, this one resolves to a file inside the folder, so reading it is
  // expected to give the text of guide.md.
  fs::create_symlink(root / "docs" / "guide.md", root / "inner.md");
  ::mkfifo((root / "pipe").c_str(), 0600);
  struct Case {
    const char* path;
    const char* result;  // the text, or the error
  } cases[] = {
      {" SKILL.md ", "# Skill"},
      {"./docs/guide.md", "guide"},
      {"inner.md", "guide"},
      {"../outside/secret.txt", "skill_file_path_invalid"},
      {"docs/../../outside/secret.txt", "skill_file_path_invalid"},
      {"/etc/hostname", "skill_file_path_invalid"},
      {"", "skill_file_path_invalid"},
      {"leak.txt", "skill_file_path_invalid"},
      {"out/secret.txt", "skill_file_path_invalid"},
      {"missing.md", "skill_file_not_found"},
      {".", "skill_file_not_found"},
      {"docs", "skill_file_not_found"},
      {"pipe", "skill_file_not_found"},
      {"over.txt", "skill_file_too_large"},
      {"latin1.txt", "skill_file_not_text"},
  };
  for (const Case& c : cases) {
    auto r = read_skill_folder_file(root, c.path);
    // One comparison serves both outcomes, since each row holds either the file's text or the
    // error it must give.
    EXPECT_EQ(r ? *r : r.error().text(), c.result) << c.path;
  }
  auto exact = read_skill_folder_file(root, "exact.txt");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxSkillFileBytes);
  EXPECT_EQ(read_skill_folder_file(temp_path() / "gone", "SKILL.md").error().text(),
            "skill_directory_unavailable");
}

// A folder of the skill is swapped for a link out of it over and over while reads run: the
// check and the read name the same objects, so the outside text never comes back.
TEST_F(SkillFileReadsTest, AFolderSwappedForALinkNeverLeaksTheOutsideFile) {
  const fs::path root = folder("skill");
  const fs::path outside = folder("outside");
  write_text(root / "SKILL.md", "# s");
  write_text(outside / "sub" / "f.txt", "secret");
  write_text(root / "real" / "f.txt", "inside");
  fs::create_directory_symlink(outside / "sub", root / "link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    // One round moves the real folder to "held", puts the link at "real", then undoes both steps.
    // A read may therefore find the folder, the link or nothing at "real". Rename errors go into
    // ec and are ignored.
    while (!stop) {
      fs::rename(root / "real", root / "held", ec);
      fs::rename(root / "link", root / "real", ec);
      fs::rename(root / "real", root / "link", ec);
      fs::rename(root / "held", root / "real", ec);
    }
  });
  int inside = 0;
  for (int i = 0; i < 4000; ++i) {
    auto r = read_skill_folder_file(root, "real/f.txt");
    // An error is an acceptable answer while the name is missing or is a link; only the outside
    // text fails the test.
    ASSERT_FALSE(r && *r == "secret") << "read " << i << " left the folder";
    if (r && *r == "inside") ++inside;
  }
  stop = true;
  swapper.join();
  // Without at least one successful read the loop would prove nothing, as reads that all failed
  // would pass the check above too.
  EXPECT_GT(inside, 0);
}

TEST_F(SkillFileReadsTest, ReadsDuringASaveGetTheOldOrTheNewText) {
  install_published({{.id = "deck", .name = "Deck"}});
  const std::string old_text = read_skill_file("deck", "SKILL.md").value();
  // The long body makes the new text very different in length from the old one, so a truncated or
  // mixed read matches neither.
  const std::string new_text = testing::skill_md("Deck", std::string(100'000, 'n'));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = read_skill_file("deck", "SKILL.md");
        // A failed read counts as wrong too: the file must stay readable at each moment of a save.
        // The counter is atomic because four threads raise it.
        if (!r || (*r != old_text && *r != new_text)) ++wrong;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Even rounds save the new text and odd rounds the old one, so the content changes with every
    // save.
    ASSERT_TRUE(save_skill_md("deck", i % 2 ? old_text : new_text));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SkillFileReadsTest, TheCommandsAnswerForAnInstalledSkill) {
  install_published({{.id = "deck", .name = "Deck"}});
  write_text(skills_dir() / "deck" / "scripts" / "run.py", "print(1)");
  write_text(skills_dir() / "deck" / ".git" / "HEAD", "ref");
  // The id is given as "Deck" although the folder is "deck", so the command has to normalise it
  // before the lookup.
  auto listed = call("list_skill_files", R"({"skillId":"Deck"})");
  EXPECT_EQ(listed.json, R"(["SKILL.md","scripts/run.py"])");
  auto read = call("read_skill_file", R"({"skillId":"deck","path":"scripts/run.py"})");
  // The x delimiter is needed because the expected JSON contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_EQ(read.json, R"x("print(1)")x");
  auto refused = call("read_skill_file", R"({"skillId":"deck","path":"../registry.json"})");
  EXPECT_EQ(refused.error(), "skill_file_path_invalid");
}

}  // namespace
}  // namespace nuvra::commands::skills
