// The receipt as the coordinator reads it back after a restart: what survives, what is reset,
// and every receipt that must give the default state.
#include "domain/app_update/self_update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::app_update {
namespace {

namespace fs = std::filesystem;

// Builds a receipt state whose volatile fields all differ from their defaults, so that a forgotten
// reset shows up in a comparison. The argument sets the offered version, the notice and the
// download; the candidate key and announcement stay at 2.9.31. The stored current version, 2.9.1,
// matches none of the running versions used by the tests, which makes its replacement visible.
AppSelfUpdateState stored_state(std::string latest) {
  AppSelfUpdateState state;
  state.revision = 41;
  AppSelfUpdateInfo info;
  info.configured = true;
  info.update_available = true;
  info.current_version = "2.9.1";
  info.latest_version = std::move(latest);
  info.download_url = "https://download.example/nuvra.msi";
  state.info = info;
  state.candidate_key = "stable:2.9.31";
  state.announcement = AppSelfUpdateAnnouncement{"rel-2931", "2.9.31", "新版本",    "New version",
                                                 "正文",     "Body",   "2026-12-01"};
  state.checking = true;
  state.last_checked_at = 1766900000000;
  state.check_error = "timed out";
  // Copied from the offer byte for byte, since the reader drops a notice whose version text
  // differs in any way.
  state.notice.version = state.info->latest_version;
  state.notice.first_detected_at = 1766800000000;
  state.notice.presented_at = 1766800500000;
  state.download.phase = AppSelfUpdatePhase::kDownloading;
  state.download.version = state.info->latest_version;
  state.download.downloaded_bytes = 1024;
  state.download.total_bytes = 4096;
  // Agrees with the byte counts above: 1024 of 4096 is 25 percent.
  state.download.percent = 25.0;
  return state;
}

// Serialises the receipt directly and not through update_receipt_text, which would already clear
// the checking flag and the download and so hide whether the reader resets them. The schema
// argument is the outer one; the state carries its own.
std::string receipt_text(const AppSelfUpdateState& state, std::uint32_t schema = 1) {
  return to_json_text(AppSelfUpdateReceipt{schema, state});
}

// A stored download phase that no build writes.
std::string paused_download() {
  std::string text = receipt_text(stored_state("2.9.31"));
  const std::string phase = "\"downloading\"";
  // The text is edited because the enum has no value for this phase.
  text.replace(text.find(phase), phase.size(), "\"paused\"");
  return text;
}

class UpdateReceiptTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "app-update" / "notice.json"; }
  // The default running version is one patch below 2.9.31, so the usual offer counts as newer
  // unless a test changes one of the two.
  AppSelfUpdateState load(std::string_view bytes, std::string_view running = "2.9.30") {
    testing::write_file(path(), bytes);
    return read_update_receipt(path(), running);
  }
  testing::TempDir dir_;
};

TEST_F(UpdateReceiptTest, NewerOfferSurvivesWithItsVolatilePartsReset) {
  const AppSelfUpdateState stored = stored_state("v2.9.31");
  const AppSelfUpdateState loaded = load(receipt_text(stored));

  // The expected state starts as a copy of the stored one and changes only what the reader may
  // change, so the full comparison also catches any other field that is lost or altered.
  AppSelfUpdateState want = stored;
  want.revision = 0;
  want.checking = false;
  want.check_error.reset();
  want.info->current_version = "2.9.30";
  want.download = AppSelfUpdateDownload{};
  EXPECT_EQ(loaded, want);
  EXPECT_EQ(loaded.announcement, stored.announcement);
  EXPECT_EQ(loaded.download.phase, AppSelfUpdatePhase::kIdle);
  EXPECT_FALSE(loaded.download.total_bytes);
}

// The notice is kept only for the very text of the offered version.
TEST_F(UpdateReceiptTest, NoticeKeptOnlyForTheSameVersionBytes) {
  AppSelfUpdateState stored = stored_state("v2.9.31");
  stored.notice.version = "2.9.31";
  // The whole notice goes, its timestamps included, and not just the version that failed to match.
  EXPECT_EQ(load(receipt_text(stored)).notice, AppSelfUpdateNotice{});

  stored.notice.version.reset();
  // An absent version is unequal to a present one, so a notice without a version is dropped as
  // well.
  EXPECT_EQ(load(receipt_text(stored)).notice, AppSelfUpdateNotice{});

  stored.notice.version = "v2.9.31";
  EXPECT_EQ(load(receipt_text(stored)).notice.presented_at, 1766800500000u);
}

TEST_F(UpdateReceiptTest, ReceiptsThatGiveTheDefaultState) {
  // Changes one thing in a state that would otherwise be accepted, so the default result can be
  // put down to that change.
  const auto with = [](auto change) {
    AppSelfUpdateState s = stored_state("2.9.31");
    change(s);
    return receipt_text(s);
  };
  // Each case names its running version because the order matters: 2.9.31-beta.1 ranks below a
  // running 2.9.31. "2.10" would be above 2.9.30 as a plain number pair, but a version needs three
  // numbers; a capital "V" is refused although the tests above accept "v2.9.31".
  const struct {
    const char* name;
    std::string bytes;
    std::string running;
  } cases[] = {
      {"same version", with([](auto& s) { s.info->latest_version = "2.9.30"; }), "2.9.30"},
      {"older version", with([](auto& s) { s.info->latest_version = "2.9.29"; }), "2.9.30"},
      {"pre-release of running", with([](auto& s) { s.info->latest_version = "2.9.31-beta.1"; }),
       "2.9.31"},
      {"two numbers", with([](auto& s) { s.info->latest_version = "2.10"; }), "2.9.30"},
      {"capital V", with([](auto& s) { s.info->latest_version = "V2.9.31"; }), "2.9.30"},
      {"not available", with([](auto& s) { s.info->update_available = false; }), "2.9.30"},
      {"no latest", with([](auto& s) { s.info->latest_version.reset(); }), "2.9.30"},
      {"no info", with([](auto& s) { s.info.reset(); }), "2.9.30"},
      {"state schema 0", with([](auto& s) { s.schema_version = 0; }), "2.9.30"},
      {"receipt schema 2", receipt_text(stored_state("2.9.31"), 2), "2.9.30"},
      {"trailing bytes", receipt_text(stored_state("2.9.31")) + " x", "2.9.30"},
      {"not JSON", "{\"schemaVersion\":1,", "2.9.30"},
      {"unknown phase", paused_download(), "2.9.30"},
  };
  for (const auto& c : cases) {
    // An accepted receipt would have its info set, so equality with a fresh state shows that it
    // was refused as a whole.
    EXPECT_EQ(load(c.bytes, c.running), AppSelfUpdateState{}) << c.name;
  }
}

TEST_F(UpdateReceiptTest, PreReleaseRunningVersionTakesTheRelease) {
  // In semantic versioning a release ranks above its own pre-releases, so 2.9.31 is still an offer
  // to 2.9.31-beta.1.
  const AppSelfUpdateState loaded = load(receipt_text(stored_state("2.9.31")), "2.9.31-beta.1");
  ASSERT_TRUE(loaded.info);
  EXPECT_EQ(loaded.info->current_version, "2.9.31-beta.1");
}

TEST_F(UpdateReceiptTest, SizeLimitIsInclusive) {
  std::string bytes = receipt_text(stored_state("2.9.31"));
  // JSON allows white space after the document, so the padding changes the size and nothing else;
  // the " x" case above fails because of the letter.
  bytes.append(kMaxUpdateReceiptBytes - bytes.size(), ' ');
  ASSERT_EQ(bytes.size(), kMaxUpdateReceiptBytes);
  EXPECT_TRUE(load(bytes).info);
  bytes.push_back(' ');
  // Now 262145 bytes, one past the limit, and refused by the file size check before the file is
  // opened.
  EXPECT_EQ(load(bytes), AppSelfUpdateState{});
}

TEST_F(UpdateReceiptTest, MissingFolderAndLinkGiveTheDefault) {
  EXPECT_EQ(read_update_receipt(path(), "2.9.30"), AppSelfUpdateState{});

  const fs::path real = dir_.path() / "real.json";
  testing::write_file(real, receipt_text(stored_state("2.9.31")));
  // Shows that the link's target is a good receipt in itself, so the default further down comes
  // from the link and not from the content.
  EXPECT_TRUE(read_update_receipt(real, "2.9.30").info);
  fs::create_directories(path().parent_path());
  fs::create_symlink(real, path());
  EXPECT_EQ(read_update_receipt(path(), "2.9.30"), AppSelfUpdateState{});

  // Removes the link and not its target, which frees the name for the folder.
  fs::remove(path());
  fs::create_directory(path());
  EXPECT_EQ(read_update_receipt(path(), "2.9.30"), AppSelfUpdateState{});
  // Reading must leave whatever stands in the receipt's place untouched.
  EXPECT_TRUE(fs::is_directory(path()));
}

// A pipe in the receipt's place must not hang the first use of the coordinator.
TEST_F(UpdateReceiptTest, PipeGivesTheDefaultWithoutBlocking) {
  fs::create_directories(path().parent_path());
  // Without O_NONBLOCK, opening a pipe for reading waits until a writer appears. The reader's type
  // check turns the pipe away before any open.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  EXPECT_EQ(read_update_receipt(path(), "2.9.30"), AppSelfUpdateState{});
}

// The process's first use of the coordinator reads the receipt under the data directory with
// this build's version; later uses share that state.
TEST_F(UpdateReceiptTest, TheCoordinatorCellStartsFromTheStoredReceipt) {
  // The cell is a function-local static, built once per process from whatever receipt is there at
  // that moment. The data directory and the receipt must therefore be in place before the first
  // call, and an earlier call in the same process would fix the state before this test could
  // prepare it.
  testing::ScopedEnv env;
  env.set("NUVRA_DATA_DIR", dir_.path().string());
  // A version far above the build's own, so that the offer still counts as newer after product
  // version bumps.
  testing::write_file(update_receipt_path(), receipt_text(stored_state("99.0.0")));
  auto& cell = update_coordinator_state_cell();
  EXPECT_EQ(&cell, &update_coordinator_state_cell());
  cell.with_state([](AppSelfUpdateState& s) {
    ASSERT_TRUE(s.info);
    EXPECT_EQ(s.info->latest_version, "99.0.0");
    // This is kProductVersion as a literal, so it has to change together with the product version.
    EXPECT_EQ(s.info->current_version, "2.9.30");
    EXPECT_EQ(s.revision, 0u);
  });
}

TEST(ReceiptPersistErrorText, FailureClosesAndDeletesTheTemporaryFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "notice.json";
  // On success the path is passed through without touching the disk; the target file does not even
  // exist here.
  EXPECT_EQ(receipt_persist_error_text(target).value(), target);

  const fs::path temporary = dir.path() / ".tmpAbc123";
  testing::write_file(temporary, "{}");
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto result = receipt_persist_error_text(std::unexpected(
      ReceiptPersistFailure{std::make_error_code(std::errc::permission_denied), temporary, fd}));
  ASSERT_FALSE(result);
  // The text is the error's message alone, without the temporary file's path.
  EXPECT_EQ(result.error().text(), std::make_error_code(std::errc::permission_denied).message());
  EXPECT_FALSE(fs::exists(temporary));
  // fcntl fails on a closed descriptor. Nothing may open and keep a file between the call and this
  // check, as the system could hand out the same number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(UpdateStateJson, NewStateIsCompactTenKeysInOrder) {
  // Pins the exact text: keys follow the order of the record declaration, and absent optional
  // values are written as null and not left out.
  EXPECT_EQ(to_json_text(AppSelfUpdateState{}),
            R"({"schemaVersion":1,"revision":0,"info":null,"candidateKey":null,)"
            R"("announcement":null,"checking":false,"lastCheckedAt":null,"checkError":null,)"
            R"("notice":{"version":null,"firstDetectedAt":null,"presentedAt":null,)"
            R"("remindAfter":null,"systemNotificationRequestedAt":null},)"
            R"("download":{"phase":"idle","version":null,"downloadedBytes":0,"totalBytes":null,)"
            R"("percent":null,"error":null}})");
}

TEST(UpdateReceiptText, NeverStoresProgressOrChecking) {
  const AppSelfUpdateState state = stored_state("2.9.31");
  auto text = update_receipt_text(state);
  ASSERT_TRUE(text) << text.error().text();
  auto back = from_json_text<AppSelfUpdateReceipt>(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->schema_version, 1u);
  EXPECT_FALSE(back->state.checking);
  EXPECT_EQ(back->state.download, AppSelfUpdateDownload{});
  EXPECT_EQ(back->state.announcement, state.announcement);
  // The revision is stored as it is; setting it to 0 is the reader's part.
  EXPECT_EQ(back->state.revision, state.revision);
  EXPECT_EQ(text->find("\n"), std::string::npos);
}

TEST(UpdateReceiptText, RefusesOverTheSizeLimit) {
  AppSelfUpdateState state = stored_state("2.9.31");
  // The notes alone fill the limit, so the quotes and the other keys push the text past it.
  state.info->release_notes = std::string(kMaxUpdateReceiptBytes, 'n');
  auto text = update_receipt_text(state);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "Update receipt exceeds size limit");
}

TEST_F(UpdateReceiptTest, AnnouncementMissingAKeyMakesTheReceiptUnreadable) {
  std::string text = receipt_text(stored_state("2.9.31"));
  const std::string key = R"("publishedAt":"2026-12-01")";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  // Starts one character early to take the comma before this last key as well. What remains is
  // valid JSON, so the refusal is due to the missing key and not to broken syntax.
  text.erase(at - 1, key.size() + 1);
  EXPECT_EQ(load(text), AppSelfUpdateState{});
}

TEST(AnnouncementLimits, ByteLengthsAtAndPastEachLimit) {
  const AppSelfUpdateAnnouncement base{"id", "2.9.31", "t", "t", "b", "b", "2026-12-01"};
  struct Case {
    const char* name;
    // A pointer to member lets each row pick the one field to overwrite.
    std::string AppSelfUpdateAnnouncement::*field;
    std::size_t length;
    bool within;
  };
  using A = AppSelfUpdateAnnouncement;
  // Each row replaces a single field of a base that passes, so that field's length alone decides
  // the result. The two titles share a limit, as do the two bodies, and one of each pair is tested
  // at the limit and the other one past it.
  const Case cases[] = {
      {"empty id", &A::id, 0, false},
      {"id 200", &A::id, 200, true},
      {"id 201", &A::id, 201, false},
      {"titleZh 1000", &A::title_zh, 1000, true},
      {"titleEn 1001", &A::title_en, 1001, false},
      {"bodyZh 12000", &A::body_zh, 12000, true},
      {"bodyEn 12001", &A::body_en, 12001, false},
      {"publishedAt 100", &A::published_at, 100, true},
      {"publishedAt 101", &A::published_at, 101, false},
      {"empty titles", &A::title_zh, 0, true},
      {"long version", &A::version, 50000, true},
  };
  EXPECT_TRUE(announcement_within_limits(base));
  for (const Case& c : cases) {
    A a = base;
    a.*c.field = std::string(c.length, 'x');
    EXPECT_EQ(announcement_within_limits(a), c.within) << c.name;
  }
  // Bytes, not characters: 334 three-byte characters are 1002 bytes.
  A wide = base;
  for (int i = 0; i < 334; ++i) wide.title_zh += "新";
  EXPECT_FALSE(announcement_within_limits(wide));
}

}  // namespace
}  // namespace nuvra::domain::app_update
