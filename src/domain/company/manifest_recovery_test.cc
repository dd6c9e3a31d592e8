// The manifest recovery files: the folder and its safety, identity matching, the last-valid
// copy, the write-once marker and quarantine copy, and the recent-result window.
#include "domain/company/manifest_recovery.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::company {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

using nuvra::testing::read_file;

// Tests on this fixture build a workspace in their own temporary folder, call the recovery
// functions and check both the returned codes and the files left on disk. The context is shared
// state that a test may change before a call: its project id selects the recovery folder and its
// workspace selects the manifest path. A full recovery runs in a fixed order: begin writes the
// marker, finish writes the quarantine copy named after the marker's id, and record publishes the
// result and removes the marker. Several tests overwrite these files by hand between the calls to
// reach the failure branches.
class ManifestRecoveryTest : public ::testing::Test {
 protected:
  // Creates only the workspace. The recovery root stays absent, so a test that stores or begins
  // something straight away also shows that the missing folders are made on demand.
  ManifestRecoveryTest() {
    fs::create_directories(workspace());
    project_.workspace = workspace();
    project_.recovery_root = temp_.path() / "recovery";
    project_.manifest = bj::parse(
        R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
            "companyId":"c-1","tenantId":"t-1"})");
  }
  fs::path workspace() const { return temp_.path() / "Projects" / "alpha"; }
  // Works out the expected folder from the raw id "p-1" without calling project_recovery_dir, so
  // the two can be compared. It does not follow a change of projectId in project_.
  fs::path dir() const { return project_.recovery_root / sha256_hex_of_bytes("p-1"); }

  nuvra::testing::TempDir temp_;
  ManifestContext project_;
};

TEST_F(ManifestRecoveryTest, TheFolderNeedsATextProjectIdAndPlainFolders) {
  EXPECT_EQ(project_recovery_dir(project_).value(), dir());
  // The four manifests lack the key, hold a number, hold an empty text and are no object at all.
  // Only the manifest differs from the fixture's context, so the refusal must come from the id.
  for (const char* manifest : {R"({})", R"({"projectId":7})", R"({"projectId":""})", "[]"}) {
    ManifestContext other = project_;
    other.manifest = bj::parse(manifest);
    auto got = project_recovery_dir(other);
    ASSERT_FALSE(got) << manifest;
    EXPECT_EQ(got.error().text(), "ambiguous") << manifest;
  }
  // The root has to exist before the stream can create a file in it. The stream is a temporary and
  // closes at the end of its statement, so the file is in place when the folder is checked.
  fs::create_directories(project_.recovery_root);
  std::ofstream(dir()) << "not a folder";
  EXPECT_EQ(project_recovery_dir(project_).error().text(), "unsafe_path");
  fs::remove(dir());
  // The link leads to a real folder, yet it is refused: the check has to look at the link itself,
  // not at what it points to.
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", dir());
  EXPECT_EQ(project_recovery_dir(project_).error().text(), "unsafe_path");
  // Storing reports the unsafe folder as "io", not as "unsafe_path". The line after it shows that
  // nothing was written through the link into its target.
  EXPECT_EQ(store_last_valid_manifest(project_, "{}", false).error().text(), "io");
  EXPECT_FALSE(fs::exists(temp_.path() / "elsewhere" / kLastValidManifestFile));
}

// Each candidate is compared with the fixture's manifest and workspace. The first one leaves out
// tenantId and workspaceRoot and adds a name, and still matches: those two keys count only when
// present, and unrelated keys are ignored. A tenantId of null does count as present, so it differs
// from "t-1".
TEST_F(ManifestRecoveryTest, IdentityMatching) {
  struct Case {
    std::string candidate;
    bool matches;
  };
  // This path is pasted unescaped into the JSON texts below, so it must hold no quote or
  // backslash; otherwise the text would not parse as meant.
  const std::string root = workspace().string();
  // In the workspaceRoot cases, a trailing slash and "/../alpha/." both lead back to the
  // workspace. Appending "-missing" gives the sibling "alpha-missing", which was never created,
  // and the number 1 is no path. The last candidate is valid JSON but no object, so it has no keys
  // to compare.
  const Case cases[] = {
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
           "companyId":"c-1","name":"anything"})",
       true},
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
           "companyId":"c-2"})",
       false},
      // A missing identity key counts as null on both sides.
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1"})", false},
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
           "companyId":"c-1","tenantId":"t-2"})",
       false},
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
           "companyId":"c-1","tenantId":null})",
       false},
      // The same folder in another written form.
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
           "companyId":"c-1","workspaceRoot":")" +
           root + R"(/"})",
       true},
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
           "companyId":"c-1","workspaceRoot":")" +
           root + R"(/../alpha/."})",
       true},
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
           "companyId":"c-1","workspaceRoot":")" +
           root + R"(-missing"})",
       false},
      {R"({"schemaVersion":1,"product":"nuvra","kind":"project","projectId":"p-1",
           "companyId":"c-1","workspaceRoot":1})",
       false},
      {R"("text")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_identity_matches(project_, bj::parse(c.candidate)), c.matches)
        << c.candidate;
  }
}

TEST_F(ManifestRecoveryTest, TheLastValidCopyIsWrittenOnceAndReadOnlyForItsProject) {
  // The copy is compared byte for byte with this text, so storing must keep the caller's bytes and
  // not format the JSON again.
  const std::string text = bj::serialize(project_.manifest);
  ASSERT_TRUE(store_last_valid_manifest(project_, text, false));
  const fs::path copy = dir() / kLastValidManifestFile;
  EXPECT_EQ(read_file(copy), text);
  // Taken after the first write, so that a replacement by either of the two repeated calls would
  // show as a changed time. Flushing alone does not alter it.
  const auto written = fs::last_write_time(copy);
  const auto inode_before = fs::hard_link_count(copy);
  // The same bytes again replace nothing: the file keeps its identity and time.
  ASSERT_TRUE(store_last_valid_manifest(project_, text, false));
  ASSERT_TRUE(store_last_valid_manifest(project_, text, true));
  EXPECT_EQ(fs::last_write_time(copy), written);
  EXPECT_EQ(fs::hard_link_count(copy), inode_before);
  EXPECT_EQ(read_last_valid_manifest(project_).value().value(), project_.manifest);

  // A copy of another company's manifest, or text that does not parse, is ignored.
  bj::value other = project_.manifest;
  // Storing does not compare the bytes with the project: both this manifest, with "c-9" in place
  // of "c-1", and the broken text below are accepted. The reader does the filtering, and answers
  // with a successful empty result, not an error.
  other.as_object()["companyId"] = "c-9";
  ASSERT_TRUE(store_last_valid_manifest(project_, bj::serialize(other), false));
  EXPECT_FALSE(read_last_valid_manifest(project_).value().has_value());
  ASSERT_TRUE(store_last_valid_manifest(project_, "{broken", false));
  EXPECT_FALSE(read_last_valid_manifest(project_).value().has_value());
}

TEST_F(ManifestRecoveryTest, ARecoveryRecordsItsMarkerAndQuarantinesTheDamagedBytesOnce) {
  // With no marker on disk the read succeeds and holds nothing. That differs from a marker that
  // exists but cannot be read, which is an error at the end of this test.
  EXPECT_FALSE(read_unfinished_recovery(project_).value().has_value());
  // The damaged text need not be JSON, since only its digest goes into the marker. That digest
  // later decides which bytes may become the quarantine copy.
  auto marker = begin_manifest_recovery(project_, "{damaged", "{\"ok\":1}");
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_EQ(marker->project_id, "p-1");
  EXPECT_EQ(marker->manifest_path, (workspace() / "project.nuvra.json").string());
  EXPECT_EQ(marker->original_sha256, sha256_hex_of_bytes("{damaged"));
  // The comparison covers all six fields, so the marker must come back from its JSON file exactly
  // as it was returned.
  EXPECT_EQ(read_unfinished_recovery(project_).value(), *marker);

  // A second recovery does not overwrite the marker of the first.
  auto second = begin_manifest_recovery(project_, "{other", "{}");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "conflict");
  EXPECT_EQ(read_unfinished_recovery(project_).value(), *marker);

  // Bytes that are not the recorded damaged text are refused and nothing is written.
  EXPECT_EQ(finish_manifest_recovery(project_, *marker, std::string("{other")).error().text(),
            "conflict");
  // The name comes from the marker's id, so a repeated attempt with the same marker finds the copy
  // of the earlier one instead of making another.
  const fs::path quarantine = dir() / (marker->id + ".corrupt");
  EXPECT_FALSE(fs::exists(quarantine));
  // Without bytes the copy must already be there.
  EXPECT_EQ(finish_manifest_recovery(project_, *marker, std::nullopt).error().text(), "io");

  auto finished = finish_manifest_recovery(project_, *marker, std::string("{damaged"));
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(*finished, quarantine);
  EXPECT_EQ(read_file(quarantine), "{damaged");
  // Finishing again, with or without the bytes, checks the copy that is there.
  EXPECT_EQ(finish_manifest_recovery(project_, *marker, std::string("{damaged")).value(),
            quarantine);
  EXPECT_EQ(finish_manifest_recovery(project_, *marker, std::nullopt).value(), quarantine);
  // The file is still there under the right name, but the digest of "changed" is not the recorded
  // one. An existing copy is therefore checked by content, not just by presence.
  std::ofstream(quarantine, std::ios::trunc) << "changed";
  EXPECT_EQ(finish_manifest_recovery(project_, *marker, std::nullopt).error().text(), "conflict");

  // The id becomes part of a file name, and "../escape" would lead out of the project's folder.
  // The bytes passed are the right ones, so the refusal is due to the id alone.
  UnfinishedRecovery bad = *marker;
  bad.id = "../escape";
  EXPECT_EQ(finish_manifest_recovery(project_, bad, std::string("{damaged")).error().text(),
            "conflict");

  // This is valid JSON without the marker's keys. It must give an error, because answering "none"
  // would hide that a recovery had been started.
  std::ofstream(dir() / kUnfinishedRecoveryFile, std::ios::trunc) << "{\"recoveryId\":3}";
  EXPECT_EQ(read_unfinished_recovery(project_).error().text(), "io");
}

TEST_F(ManifestRecoveryTest, AManifestPathThatIsNoUtf8TextWritesNoMarker) {
  // The byte 0xff never occurs in UTF-8, so this path cannot be stored as JSON text. The folder is
  // really created, which needs a file system that accepts such names and rules out a missing
  // workspace as the cause.
  project_.workspace = temp_.path() / "Projects" / "bad\xff";
  fs::create_directories(project_.workspace);
  auto marker = begin_manifest_recovery(project_, "{damaged", "{}");
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().text(), "io");
  EXPECT_FALSE(fs::exists(dir() / kUnfinishedRecoveryFile));
}

TEST_F(ManifestRecoveryTest, TheRecoveryRecordIsPublishedBesideTheCopyAndAsTheLatest) {
  // The fixture's manifest has no name; this one supplies the projectName expected in the record.
  project_.manifest.as_object()["name"] = "Alpha";
  auto marker = begin_manifest_recovery(project_, "{damaged", "{}");
  ASSERT_TRUE(marker) << marker.error().text();
  const fs::path quarantine = finish_manifest_recovery(project_, *marker, "{damaged").value();
  // Turns "<id>.corrupt" into "<id>.json", the place where the record is expected beside the copy.
  fs::path beside = quarantine;
  beside.replace_extension("json");

  auto recorded = record_project_manifest_recovery(project_, *marker, quarantine);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(recorded->reason, "recovered");
  EXPECT_FALSE(recorded->can_repair);
  const std::string text = read_file(beside);
  // The record is indented by two spaces, with its keys in the order of the record's declaration.
  // Doubled braces are single ones to the formatter, and the paths go through the serializer to be
  // quoted and escaped. The time is the marker's, not the clock's, so a repeated call builds the
  // same bytes and passes the write-once check.
  EXPECT_EQ(text, fmt::format("{{\n  \"projectId\": \"p-1\",\n  \"projectName\": \"Alpha\",\n"
                              "  \"manifestPath\": {},\n  \"reason\": \"recovered\",\n"
                              "  \"canRepair\": false,\n  \"backupPath\": {},\n"
                              "  \"recoveredAt\": {}\n}}",
                              bj::serialize(bj::value((workspace() / "project.nuvra.json").string())),
                              bj::serialize(bj::value(quarantine.string())), marker->recovered_at));
  EXPECT_EQ(read_file(dir() / kLatestRecoveryFile), text);
  EXPECT_FALSE(fs::exists(dir() / kUnfinishedRecoveryFile));

  // Again: both files hold the same text and are only flushed; the marker is gone, so "io".
  EXPECT_EQ(record_project_manifest_recovery(project_, *marker, quarantine).error().text(), "io");
  EXPECT_EQ(read_file(dir() / kLatestRecoveryFile), text);
  // Puts a file back for the last step to remove. An empty object is enough, so the file's content
  // is not compared with the journal passed in.
  testing::write_file(dir() / kUnfinishedRecoveryFile, "{}");
  EXPECT_TRUE(record_project_manifest_recovery(project_, *marker, quarantine));

  // Another record already beside the copy: a conflict, and the latest stays as it was.
  testing::write_file(dir() / kUnfinishedRecoveryFile, "{}");
  // One millisecond more changes recoveredAt and so the text, while the file name stays the same.
  // The write-once file beside the copy is published first, so its conflict stops the call before
  // "latest.json" is touched.
  UnfinishedRecovery later = *marker;
  later.recovered_at += 1;
  EXPECT_EQ(record_project_manifest_recovery(project_, later, quarantine).error().text(),
            "conflict");
  EXPECT_EQ(read_file(dir() / kLatestRecoveryFile), text);

  project_.manifest.as_object().erase("projectId");
  EXPECT_EQ(record_project_manifest_recovery(project_, *marker, quarantine).error().text(),
            "ambiguous");
}

TEST_F(ManifestRecoveryTest, OnlyARecentRecoveredResultOfThisManifestCounts) {
  // The clock is an argument, so the window's edges can be tested exactly: with this value the
  // earliest time that counts is 1,799,913,600,000.
  const std::uint64_t now = 1'800'000'000'000;
  // This entry meets every condition, so each case below fails through the one field it changes.
  // Its backup path names no file made here, and the unchanged entry still counts, so the copy's
  // existence is not required.
  ProjectManifestHealthEntry base;
  base.project_id = "p-1";
  base.manifest_path = (workspace() / "project.nuvra.json").string();
  base.reason = "recovered";
  base.backup_path = "/somewhere/x.corrupt";
  base.recovered_at = now - 1000;
  struct Case {
    const char* what;
    // A plain function pointer accepts only lambdas without captures, so the cases repeat the
    // number instead of using `now`. Change both together.
    void (*change)(ProjectManifestHealthEntry&);
    bool counts;
  };
  const Case cases[] = {
      {"fresh", [](ProjectManifestHealthEntry&) {}, true},
      {"exactly a day old",
       [](ProjectManifestHealthEntry& r) { r.recovered_at = 1'800'000'000'000 - 86'400'000; },
       true},
      {"a day and a millisecond old",
       [](ProjectManifestHealthEntry& r) { r.recovered_at = 1'800'000'000'000 - 86'400'001; },
       false},
      {"from the future", [](ProjectManifestHealthEntry& r) { r.recovered_at = 1'800'000'000'001; },
       false},
      {"no time", [](ProjectManifestHealthEntry& r) { r.recovered_at.reset(); }, false},
      {"another reason", [](ProjectManifestHealthEntry& r) { r.reason = "healthy"; }, false},
      {"another project", [](ProjectManifestHealthEntry& r) { r.project_id = "p-2"; }, false},
      {"another manifest",
       [](ProjectManifestHealthEntry& r) { r.manifest_path = "/x/project.nuvra.json"; }, false},
  };
  // An output stream creates no folders, so this one must exist before the loop writes its file.
  fs::create_directories(dir());
  EXPECT_FALSE(read_recent_recovery_result(project_, now).has_value());
  for (const Case& c : cases) {
    ProjectManifestHealthEntry r = base;
    c.change(r);
    std::ofstream(dir() / kLatestRecoveryFile, std::ios::trunc) << to_json_text(r);
    EXPECT_EQ(read_recent_recovery_result(project_, now).has_value(), c.counts) << c.what;
  }
  std::ofstream(dir() / kLatestRecoveryFile, std::ios::trunc) << "{not json";
  EXPECT_FALSE(read_recent_recovery_result(project_, now).has_value());
}

TEST(ManifestRecordForms, TheJournalIsSnakeCaseAndTheHealthKeepsItsNulls) {
  // The time is the largest 64-bit unsigned value. It has to appear digit for digit, which a
  // detour through a double would not keep.
  UnfinishedRecovery journal{"2f1e0b8a-8c44-4b7e-9d6e-0c1d2e3f4a5b",
                             "p",
                             "/w/project.nuvra.json",
                             18446744073709551615ull,
                             "aa",
                             "bb"};
  EXPECT_EQ(to_json_text(journal),
            R"({"id":"2f1e0b8a-8c44-4b7e-9d6e-0c1d2e3f4a5b","project_id":"p",)"
            R"("manifest_path":"/w/project.nuvra.json","recovered_at":18446744073709551615,)"
            R"("original_sha256":"aa","projection_sha256":"bb"})");
  // Another writer's camelCase keys are not this journal.
  EXPECT_FALSE(from_json_text<UnfinishedRecovery>(
      R"({"id":"x","projectId":"p","manifestPath":"m","recoveredAt":1,)"
      R"("original_sha256":"a","projection_sha256":"b"})"));
  // The time must be an unsigned integer: -1 is out of range, and 1.5e12 is refused for its
  // floating-point form although its value is whole.
  for (const char* at : {"-1", "1.5e12"}) {
    EXPECT_FALSE(from_json_text<UnfinishedRecovery>(
        std::string(R"({"id":"x","project_id":"p","manifest_path":"m","recovered_at":)") + at +
        R"(,"original_sha256":"a","projection_sha256":"b"})"))
        << at;
  }
  ProjectManifestHealthEntry health{"p", "n", "/w/project.nuvra.json", "healthy", false, {}, {}};
  EXPECT_EQ(to_json_text(health),
            R"({"projectId":"p","projectName":"n","manifestPath":"/w/project.nuvra.json",)"
            R"("reason":"healthy","canRepair":false,"backupPath":null,"recoveredAt":null})");
  EXPECT_FALSE(from_json_text<ProjectManifestHealthEntry>(
      R"({"projectId":"p","projectName":"n","manifestPath":"m","reason":"r","canRepair":"false"})"));
}

TEST(PublishFileIfUnchanged, CreatesOnceFlushesSameBytesRefusesOthers) {
  nuvra::testing::TempDir temp;
  const fs::path file = temp.path() / "once";
  ASSERT_TRUE(publish_file_if_unchanged(file, "abc"));
  ASSERT_TRUE(publish_file_if_unchanged(file, "abc"));
  EXPECT_EQ(publish_file_if_unchanged(file, "abd").error().text(), "conflict");
  EXPECT_EQ(read_file(file), "abc");
  // The parent folder is not created on the way, so a missing one is "io".
  EXPECT_EQ(publish_file_if_unchanged(temp.path() / "missing-dir" / "f", "x").error().text(), "io");
  // Here an empty result means the path passed, and a value is the failure code.
  EXPECT_EQ(check_path_not_reparse(file), std::optional<std::string>("unsafe_path"));
  EXPECT_EQ(check_path_not_reparse(temp.path()), std::nullopt);
  EXPECT_EQ(check_path_not_reparse(temp.path() / "absent"), std::nullopt);
}

TEST_F(ManifestRecoveryTest, ReplaceWithoutReplacingLeavesTheTargetAndNoTemporaryFile) {
  const fs::path target = workspace() / "f.json";
  ASSERT_TRUE(replace_file_atomic(target, "one", false));
  EXPECT_EQ(read_file(target), "one");
  auto refused = replace_file_atomic(target, "two", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(target), "one");
  ASSERT_TRUE(replace_file_atomic(target, "three", true));
  EXPECT_EQ(read_file(target), "three");
  // The temporary file is made beside its target, so one left behind by the refused move or by a
  // successful one would be counted here. Only "f.json" may remain.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(workspace())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  // A bare file name has no parent folder in its path, and the call refuses it even though
  // replacing is allowed.
  EXPECT_EQ(replace_file_atomic("f.json", "x", true).error().text(), "invalid input");
}

TEST(HashedChildPath, StableLowerCaseAndCaseSensitive) {
  const fs::path a = hashed_child_path("/r", "Project-1");
  EXPECT_EQ(a, hashed_child_path("/r", "Project-1"));
  EXPECT_EQ(a.filename().string().size(), 64u);
  EXPECT_EQ(a.filename().string(), sha256_hex_of_bytes("Project-1"));
  // The key's bytes are hashed as they are, so a change from "P" to "p" alone gives another
  // folder.
  EXPECT_NE(a, hashed_child_path("/r", "project-1"));
  for (char c : a.filename().string())
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

}  // namespace
}  // namespace nuvra::domain::company
