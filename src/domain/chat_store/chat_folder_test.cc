// Chat session folders: the name from title and session key, and the move of a thread's
// folders out of the user's own folder of an external project, never over what is there.
#include "domain/chat_store/chat_folder.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/company/project_workspace.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"

namespace nuvra::domain::chat_store {
namespace {

namespace fs = std::filesystem;

// Runs the folder code against real directories under a temporary path. The first three tests call
// resolve_chat_folder with threads built in memory by this helper, which sets just the title and
// the session key the name is made from. The last test goes through the database instead: it turns
// the fixture's project into an external one, creates threads and checks where their session files
// land. Files are written with distinct texts, so a check can tell which copy survived a move.
ChatThreadRecord named(std::string title, std::string key) {
  ChatThreadRecord t;
  t.title = std::move(title);
  t.source_session_key = std::move(key);
  return t;
}

// mine_ plays the user's own folder and is passed as the legacy root; the earlier root stays
// unset, so tests using roots_ exercise one source of moves.
class ChatFolderTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before its temporary path is used for the roots.
    ChatStoreTest::SetUp();
    mine_ = temp_path() / "mine";
    roots_ = ChatRoots{temp_path() / "managed", mine_};
  }
  void file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    nuvra::testing::write_file(path, text);
  }
  fs::path mine_;
  ChatRoots roots_;
};

TEST_F(ChatFolderTest, NamesFromTitleAndSessionKey) {
  // With no older root given, the call only computes a path, and the folder need not exist.
  const ChatRoots plain{temp_path() / "root", std::nullopt};
  struct Case {
    std::string title;
    std::string key;
    std::string name;
  };
  // A title of two spaces gives an empty slug, so the key stands alone. In the last case the colon
  // of "s:1" becomes a dash, giving "Plan--s-1".
  const Case cases[] = {{"", "", "session"},
                        {"  ", "s1", "s1"},
                        {"Plan A", "", "Plan-A"},
                        {"Plan", "s:1", "Plan--s-1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_chat_folder(plain, named(c.title, c.key)),
              temp_path() / "root" / "Chat" / c.name);
  }
}

TEST_F(ChatFolderTest, FoldersUnderEarlierTitlesMoveOutOfTheUsersFolder) {
  file(mine_ / "Chat" / "Old-title--s1" / "transcript.md", "old");
  file(mine_ / "Chat" / "s1" / "runs" / "r1.json", "{}");
  file(mine_ / "Chat" / "Other--s2" / "transcript.md", "other");
  fs::create_directories(temp_path() / "elsewhere--s1");
  // The link's name ends in "--s1" and it points to a directory, so only the check that does not
  // follow links keeps it from being moved.
  fs::create_directory_symlink(temp_path() / "elsewhere--s1", mine_ / "Chat" / "link--s1");

  const fs::path folder = resolve_chat_folder(roots_, named("New title", "s1"));
  EXPECT_EQ(folder, temp_path() / "managed" / "Chat" / "New-title--s1");
  const fs::path chat = temp_path() / "managed" / "Chat";
  // A folder found under an earlier title keeps that name in the new root; it is not merged into
  // "New-title--s1".
  EXPECT_EQ(nuvra::testing::read_file(chat / "Old-title--s1" / "transcript.md"), "old");
  EXPECT_TRUE(fs::exists(chat / "s1" / "runs" / "r1.json"));
  EXPECT_FALSE(fs::exists(mine_ / "Chat" / "Old-title--s1"));
  // Another thread's folder and links to elsewhere stay where they are.
  EXPECT_TRUE(fs::exists(mine_ / "Chat" / "Other--s2" / "transcript.md"));
  EXPECT_TRUE(fs::is_symlink(mine_ / "Chat" / "link--s1"));

  // Once nothing is left the user's Chat folder goes.
  fs::remove_all(mine_ / "Chat" / "Other--s2");
  fs::remove(mine_ / "Chat" / "link--s1");
  // The second call finds no folder to move, yet still removes the emptied Chat directory. During
  // the first call the other thread's folder and the link had kept it alive.
  resolve_chat_folder(roots_, named("New title", "s1"));
  EXPECT_FALSE(fs::exists(mine_ / "Chat"));
}

TEST_F(ChatFolderTest, AMergeNeverReplacesWhatTheDestinationHas) {
  const fs::path chat = temp_path() / "managed" / "Chat";
  // Both roots hold "Plan--s1" with a transcript, which forces the merge instead of a plain
  // rename.
  file(chat / "Plan--s1" / "transcript.md", "new");
  file(mine_ / "Chat" / "Plan--s1" / "transcript.md", "old");
  file(mine_ / "Chat" / "Plan--s1" / "runs" / "r1.json", "{}");
  resolve_chat_folder(roots_, named("Plan", "s1"));
  EXPECT_EQ(nuvra::testing::read_file(chat / "Plan--s1" / "transcript.md"), "new");
  EXPECT_TRUE(fs::exists(chat / "Plan--s1" / "runs" / "r1.json"));
  // The clashing transcript stays at the source, so the old text is not lost and the source folder
  // remains.
  EXPECT_EQ(nuvra::testing::read_file(mine_ / "Chat" / "Plan--s1" / "transcript.md"), "old");
  // The destination had no "runs", so that directory was renamed across whole.
  EXPECT_FALSE(fs::exists(mine_ / "Chat" / "Plan--s1" / "runs"));
}

TEST_F(ChatFolderTest, AnExternalProjectsSessionFolderLivesUnderTheProgramsProjectFolder) {
  file(mine_ / "Chat" / "Earlier--ext" / "transcript.md", "earlier");
  // Earlier builds kept the program's folder of an external project under its slug alone.
  const fs::path before = storage_plane::projects_dir() / "default-workspace" / "Chat";
  file(before / "Before--ext" / "runs" / "r0.json", "{}");
  file(before / "Else--zzz" / "transcript.md", "someone else's");
  // The project must be external before the thread is created, because creating it is what
  // triggers the moves checked below.
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE projects SET workspace_mode = 'external', workspace_root = ?2 "
                             "WHERE id = ?1",
                             {project_id_, mine_.string()}));
  thread("ext", project_id_);
  const fs::path managed = storage_plane::projects_dir() /
                           company::external_project_folder_name("default-workspace", project_id_) /
                           "Chat";
  EXPECT_TRUE(fs::exists(managed / "Title-ext--ext" / "session.nuvra.json"));
  EXPECT_TRUE(fs::exists(managed / "Earlier--ext" / "transcript.md"));
  // "Earlier--ext" was the only entry here, so the Chat directory went once it had moved.
  EXPECT_FALSE(fs::exists(mine_ / "Chat"));
  EXPECT_TRUE(fs::exists(managed / "Before--ext" / "runs" / "r0.json"));
  EXPECT_FALSE(fs::exists(before / "Before--ext"));
  // The folder shared by slug may hold another project's threads; a key that does not match stays
  // put.
  EXPECT_TRUE(fs::exists(before / "Else--zzz" / "transcript.md"));

  // A second external project of another company with the same slug keeps its own folder.
  const fs::path theirs = temp_path() / "theirs";
  fs::create_directories(theirs);
  ASSERT_TRUE(run_with_texts(
      c_,
      "INSERT INTO companies (id, tenant_id, slug, name, summary, status, created_by, "
      "updated_by, created_at, updated_at) SELECT 'c-twin', tenant_id, 'twin', 'Twin', '', "
      "'active', created_by, created_by, 't', 't' FROM projects WHERE id = ?1",
      {project_id_}));
  // The slug is copied from the first project, so only the project id can keep the two managed
  // folders apart.
  ASSERT_TRUE(run_with_texts(
      c_,
      "INSERT INTO projects (id, tenant_id, company_id, slug, name, summary, status, created_by, "
      "updated_by, created_at, updated_at, workspace_root, workspace_mode) SELECT "
      "'twin-project', tenant_id, 'c-twin', slug, 'Twin', '', 'active', created_by, created_by, "
      "'t', 't', ?2, 'external' FROM projects WHERE id = ?1",
      {project_id_, theirs.string()}));
  thread("twin", "twin-project");
  // The expected name is the shared slug followed by "twin-pro", the first eight characters of
  // "twin-project".
  const fs::path twin = storage_plane::projects_dir() / "default-workspace-twin-pro" / "Chat";
  EXPECT_TRUE(fs::exists(twin / "Title-twin--twin" / "session.nuvra.json"));
  EXPECT_FALSE(fs::exists(managed / "Title-twin--twin"));
  EXPECT_FALSE(fs::exists(theirs / "Chat"));
}

}  // namespace
}  // namespace nuvra::domain::chat_store
