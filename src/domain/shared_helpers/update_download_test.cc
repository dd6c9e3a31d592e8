// Resumable update downloads: the lock between two sessions, links and folders refused, and
// the partial file cut back to what its state file verifies.
#include "domain/shared_helpers/update_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace fs = std::filesystem;

// Gives each test its own download folder and helpers that write the partial file and its state
// separately, so the two can be made to disagree.
class UpdateDownloadTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    partial_ = temp_path() / "dl" / "pkg.bin";
    fs::create_directories(partial_.parent_path());
  }
  void write_partial(std::string_view bytes) {
    std::ofstream(partial_, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The digest is taken from `digest_of`, not from the file, which lets a test store a wrong one.
  // An identity with an empty version stands for the fixture's own.
  void save_state(std::uint64_t size, std::string_view digest_of,
                  std::optional<std::uint64_t> total = std::nullopt,
                  ReleaseIdentity identity = {}) {
    if (identity.version.empty()) identity = identity_;
    const Sha256Digest d = sha256_digest(digest_of);
    Checkpoint meta{.identity = identity, .size = size, .sha256 = d, .total = total};
    ASSERT_TRUE(save_partial_update_metadata(partial_, meta));
  }
  std::uint64_t position(const PartialUpdateDownload& s) {
    // Seeking by 0 from the current position reports the offset without moving it.
    return static_cast<std::uint64_t>(::lseek(s.partial_fd(), 0, SEEK_CUR));
  }
  fs::path partial_;
  ReleaseIdentity identity_{"2.0.0", "1.0.0", "linux-x86_64", "https://u.example/p", "sig"};
};

TEST_F(UpdateDownloadTest, AVerifiedPrefixIsKeptAndTheUnverifiedTailIsCut) {
  write_partial("0123456789tail");
  // The state vouches for 10 of the 14 bytes, so "tail" has to go even though the state itself is
  // valid.
  save_state(10, "0123456789", 100);
  auto session = open_partial_update_download(partial_, identity_);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->state().size, 10u);
  EXPECT_EQ(fs::file_size(partial_), 10u);
  EXPECT_EQ(position(*session), 10u);
}

// Each case spoils one condition of a resumable state. Opening must still succeed, with size 0 and
// an emptied file, since a bad state costs only the progress made.
TEST_F(UpdateDownloadTest, AStateThatDoesNotHoldStartsFresh) {
  ReleaseIdentity other = identity_;
  other.signature = "other";
  // Where a case is about bounds or identity, the digest is right for the bytes it names, so a
  // digest mismatch cannot be what refuses it. "above its total", for example, has a correct
  // digest for 10 bytes but a total of 5.
  struct Case {
    std::string name;
    std::function<void()> prepare;
  } cases[] = {
      {"no state", [] {}},
      {"other identity", [&] { save_state(10, "0123456789", std::nullopt, other); }},
      {"digest differs", [&] { save_state(10, "xxxxxxxxxx"); }},
      {"longer than the file", [&] { save_state(20, "0123456789tail"); }},
      {"above its total", [&] { save_state(10, "0123456789", 5); }},
      {"zero total", [&] { save_state(0, "", 0); }},
      {"oversized state file",
       [&] { std::ofstream(partial_update_metadata_path(partial_)) << std::string(16385, ' '); }},
      {"not JSON", [&] { std::ofstream(partial_update_metadata_path(partial_)) << "{"; }},
  };
  for (const auto& c : cases) {
    // The previous round cut the partial file to nothing and may have left a state file, so both
    // are reset. Its session ended with the loop body, which freed the lock for this round.
    fs::remove(partial_update_metadata_path(partial_));
    write_partial("0123456789tail");
    c.prepare();
    auto session = open_partial_update_download(partial_, identity_);
    ASSERT_TRUE(session) << c.name << ": " << session.error().text();
    EXPECT_EQ(session->state().size, 0u) << c.name;
    EXPECT_EQ(session->state().sha256, fresh_partial_update_state(identity_).sha256);
    EXPECT_EQ(fs::file_size(partial_), 0u) << c.name;
  }
  // Pins the well-known SHA-256 of empty input, so the fresh state's digest is not merely compared
  // with itself.
  EXPECT_EQ(sha256_hex_bytes(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Both sessions live in one process, which shows that the lock works between sessions and not only
// between processes. Moving `first` into a scope that ends closes the descriptors, while `first`
// itself no longer owns any.
TEST_F(UpdateDownloadTest, ASecondSessionIsRefusedWhileTheFirstHoldsTheLock) {
  auto first = open_partial_update_download(partial_, identity_);
  ASSERT_TRUE(first) << first.error().text();
  auto second = open_partial_update_download(partial_, identity_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Another process is downloading this update");
  { auto moved = std::move(*first); }
  EXPECT_TRUE(open_partial_update_download(partial_, identity_)) << "closing releases the lock";
}

TEST_F(UpdateDownloadTest, LinksAndFoldersAreRefused) {
  fs::create_directories(temp_path() / "real");
  fs::create_directory_symlink(temp_path() / "real", temp_path() / "linked");
  auto linked = open_partial_update_download(temp_path() / "linked" / "pkg.bin", identity_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Invalid partial update directory");

  // A folder in place of the state file is an error, not a missing state. The refusal comes after
  // the partial file was created, so both are removed before the next step puts a link at that
  // path.
  fs::create_directories(partial_update_metadata_path(partial_));
  auto folder_state = open_partial_update_download(partial_, identity_);
  ASSERT_FALSE(folder_state);
  EXPECT_EQ(folder_state.error().text(), "Invalid partial update file");
  fs::remove(partial_update_metadata_path(partial_));
  fs::remove(partial_);

  // The target does not exist, so a create that followed the link would make "elsewhere" appear.
  fs::create_symlink(temp_path() / "elsewhere", partial_);
  auto linked_file = open_partial_update_download(partial_, identity_);
  ASSERT_FALSE(linked_file);
  EXPECT_EQ(linked_file.error().text(), "Invalid partial update file");
  EXPECT_FALSE(fs::exists(temp_path() / "elsewhere")) << "the link is never followed";

  // A bare file name has no parent path and is refused before anything is created.
  EXPECT_EQ(open_partial_update_download("pkg.bin", identity_).error().text(),
            "Missing partial update directory");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
