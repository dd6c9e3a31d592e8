// Publication and inspection of a workspace manifest: the modes against each kind of file,
// identity conflicts, unsafe and shared folders, read-only systems, an interrupted repair and
// processes killed while they publish.
#include "domain/company/manifest_protocol.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/project_manifest.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::company {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

using nuvra::testing::read_file;
using nuvra::testing::write_file;

// The managed workspace of project "p-1" below `root`, and its recovery folder.
ManifestContext alpha_context(const fs::path& root) {
  ManifestContext context;
  context.workspace = root / "Projects" / "alpha";
  // Workspace and managed folder are the same path, which the binding check requires. Tests that
  // need a bad binding change one of the two.
  context.managed_dir = context.workspace;
  context.recovery_root = root / "state" / "project-manifests";
  context.manifest = bj::parse(R"({"companyId":"c-1","kind":"project","name":"Alpha",
      "product":"Nuvra","projectId":"p-1","schemaVersion":1,"tenantId":"t-1",
      "workspace_mode":"managed"})");
  return context;
}

// Gives each test its own temporary root with an existing, empty workspace folder. The recovery
// folder is not created, so tests can tell whether a publication made it.
class ManifestProtocolTest : public ::testing::Test {
 protected:
  ManifestProtocolTest() : context_(alpha_context(temp_.path())) {
    fs::create_directories(workspace());
  }
  // Repeats the path built in alpha_context; the two must stay equal, or the helpers look at a
  // file the code under test never touches.
  fs::path workspace() const { return temp_.path() / "Projects" / "alpha"; }
  fs::path manifest() const { return workspace() / "project.nuvra.json"; }
  // The recovery folder of a project is named by the hash of its id, so this must follow the
  // layout the recovery code uses.
  fs::path mirror() const { return context_.recovery_root / sha256_hex_of_bytes("p-1"); }
  std::string projection() const { return serialize_manifest_pretty(context_.manifest).value(); }
  // Folds both outcomes into one string, the record's reason on success and the state code on
  // failure, so that tables can list "recovered" beside "malformed". Tests that must tell success
  // from failure call publish_project_manifest directly.
  std::string code_of(ManifestMode mode) const {
    auto got = publish_project_manifest(context_, mode);
    return got ? got->reason : got.error().text();
  }
  static std::vector<fs::path> quarantined(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".corrupt") found.push_back(e.path());
    }
    return found;
  }

  // Declared before context_ because members are initialized in this order and context_ is built
  // from temp_.path().
  nuvra::testing::TempDir temp_;
  ManifestContext context_;
};

constexpr ManifestMode kAllModes[] = {ManifestMode::kPublish, ManifestMode::kPublishFlush,
                                      ManifestMode::kPublishRepair, ManifestMode::kCheck,
                                      ManifestMode::kCheckRepair};

// Runs three kinds of damage through the five modes. Empty and zeroed files are repaired even by a
// check, whereas malformed text, which may be somebody's unfinished edit, needs one of the two
// repair modes.
TEST_F(ManifestProtocolTest, DamagedFilesAreRepairedOnlyWhereTheModeAllows) {
  struct Case {
    const char* what;
    std::string bytes;
    // Outcome per mode 0..4 ("recovered" means repaired).
    const char* outcomes[5];
  };
  const Case cases[] = {
      {"empty", "", {"recovered", "recovered", "recovered", "recovered", "recovered"}},
      {"zeroed",
       std::string(7, '\0'),
       {"recovered", "recovered", "recovered", "recovered", "recovered"}},
      {"malformed",
       "{\"projectId\":",
       {"malformed", "malformed", "recovered", "malformed", "recovered"}},
  };
  for (const Case& c : cases) {
    // The index is cast to ManifestMode, so the columns of outcomes must follow the numeric values
    // of the enum: column 2 is kPublishRepair and column 4 is kCheckRepair.
    for (int m = 0; m < 5; ++m) {
      SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(m));
      // Without this, the snapshot and the recovery record of the previous round would still be
      // there and could affect the next one.
      fs::remove_all(context_.recovery_root);
      write_file(manifest(), c.bytes);
      auto got = publish_project_manifest(context_, static_cast<ManifestMode>(m));
      ASSERT_EQ(got ? got->reason : got.error().text(), c.outcomes[m]);
      // A refusal must leave the damaged bytes as they were and no journal behind, or a later
      // check would take it for an interrupted repair.
      if (!got) {
        EXPECT_EQ(read_file(manifest()), c.bytes);
        EXPECT_FALSE(fs::exists(mirror() / kUnfinishedRecoveryFile));
        continue;
      }
      EXPECT_EQ(read_file(manifest()), projection());
      // The damaged bytes are kept, not discarded: the quarantine copy holds them exactly and lies
      // in the project's recovery folder.
      ASSERT_TRUE(got->backup_path);
      EXPECT_EQ(read_file(*got->backup_path), c.bytes);
      EXPECT_EQ(fs::path(*got->backup_path).parent_path(), mirror());
      EXPECT_FALSE(got->can_repair);
      EXPECT_TRUE(got->recovered_at);
      EXPECT_FALSE(fs::exists(mirror() / kUnfinishedRecoveryFile));
      EXPECT_EQ(read_file(mirror() / kLastValidManifestFile), projection());
      // The repair's own record beside the quarantine copy and the latest one are the same.
      fs::path beside = *got->backup_path;
      // The record shares the quarantine copy's name and differs only in its extension, so the one
      // leads to the other.
      beside.replace_extension("json");
      EXPECT_EQ(read_file(beside), read_file(mirror() / kLatestRecoveryFile));
      EXPECT_EQ(from_json_text<ProjectManifestHealthEntry>(read_file(beside)).value(), *got);
      // For a day afterwards a check or an inspection reports the repair.
      EXPECT_EQ(code_of(ManifestMode::kCheck), "recovered");
      EXPECT_EQ(inspect_project_manifest(context_), *got);
    }
  }
}

TEST_F(ManifestProtocolTest, AMissingFileIsCreatedFromTheSnapshotExceptByACheck) {
  // Both check modes stop at an absent file; kCheckRepair allows the repair of damaged bytes, not
  // the creation of a file.
  EXPECT_EQ(code_of(ManifestMode::kCheck), "missing");
  EXPECT_EQ(code_of(ManifestMode::kCheckRepair), "missing");
  EXPECT_FALSE(fs::exists(manifest()));

  // Members the expected manifest lacks survive from the snapshot; its own members win.
  fs::create_directories(mirror());
  bj::object snapshot = context_.manifest.as_object();
  // "note" exists only in the snapshot and must survive, while "name" exists in both and must come
  // from the expected manifest.
  snapshot["note"] = "kept";
  snapshot["name"] = "Old name";
  write_file(mirror() / kLastValidManifestFile, json::write(snapshot, json::Style::kPretty));
  EXPECT_EQ(code_of(ManifestMode::kPublish), "healthy");
  bj::value written = bj::parse(read_file(manifest()));
  EXPECT_EQ(written.at("note"), "kept");
  EXPECT_EQ(written.at("name"), "Alpha");
  // A publication in a managed folder refreshes the snapshot, so the old name is gone from there
  // as well.
  EXPECT_EQ(read_file(mirror() / kLastValidManifestFile), read_file(manifest()));

  // A snapshot of another company is no base.
  fs::remove(manifest());
  // With a different company id the snapshot is passed over and not reported as an error: the file
  // is created from the expected manifest alone, and "note" is missing from it.
  snapshot["companyId"] = "c-2";
  write_file(mirror() / kLastValidManifestFile, json::write(snapshot, json::Style::kPretty));
  EXPECT_EQ(code_of(ManifestMode::kPublish), "healthy");
  EXPECT_EQ(read_file(manifest()), projection());
}

TEST_F(ManifestProtocolTest, AnEqualFileIsLeftAloneAndAnotherProjectsFileNeverOverwritten) {
  write_file(manifest(), projection());
  const auto before = fs::last_write_time(manifest());
  // The pause lets a rewrite show up as a later modification time; without it, two writes close
  // together could carry the same time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(code_of(ManifestMode::kPublish), "healthy");
  EXPECT_EQ(fs::last_write_time(manifest()), before);
  EXPECT_EQ(code_of(ManifestMode::kCheck), "healthy");

  const std::string root = workspace().string();
  // Each text is valid JSON and breaks one part of the identity: the project id, the tenant, the
  // workspace root, the schema version and, last, the object form itself.
  const char* foreign[] = {
      R"({"companyId":"c-1","kind":"project","product":"Nuvra","projectId":"p-2","schemaVersion":1})",
      R"({"companyId":"c-1","kind":"project","product":"Nuvra","projectId":"p-1","schemaVersion":1,
          "tenantId":"t-9"})",
      R"({"companyId":"c-1","kind":"project","product":"Nuvra","projectId":"p-1","schemaVersion":1,
          "workspaceRoot":"/elsewhere"})",
      R"({"companyId":"c-1","kind":"project","product":"Nuvra","projectId":"p-1","schemaVersion":2})",
      R"([1,2])",
  };
  for (const char* text : foreign) {
    write_file(manifest(), text);
    // The repair modes are included on purpose, since a conflict is not damage and no mode may
    // turn it into a repair.
    for (ManifestMode mode : kAllModes) {
      EXPECT_EQ(code_of(mode), "conflict") << text;
    }
    EXPECT_EQ(inspect_project_manifest(context_).reason, "conflict") << text;
    EXPECT_EQ(read_file(manifest()), text);
  }
  // The same folder written another way is this project's.
  write_file(manifest(), std::string(R"({"companyId":"c-1","kind":"project","product":"Nuvra",)") +
                             R"("projectId":"p-1","schemaVersion":1,"workspaceRoot":")" + root +
                             R"(/."})");
  // The root was written with "/." at its end, so it matches only when paths are compared as
  // folders and not as text. The publication then adds the missing members, such as the name.
  EXPECT_EQ(code_of(ManifestMode::kPublish), "healthy");
  EXPECT_EQ(bj::parse(read_file(manifest())).at("name"), "Alpha");
}

TEST_F(ManifestProtocolTest, BindingsThatAreNotManagedSafeAndSoleAreNeverRepaired) {
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the scratch folder is
    // handed in as an argument.
    void (*change)(ManifestContext&, const fs::path& temp);
    const char* state;
  };
  const Case cases[] = {
      {"external",
       [](ManifestContext& c, const fs::path&) {
         c.manifest.as_object()["workspace_mode"] = "external";
       },
       "external"},
      {"no mode",
       [](ManifestContext& c, const fs::path&) { c.manifest.as_object().erase("workspace_mode"); },
       "external"},
      {"not the managed folder",
       [](ManifestContext& c, const fs::path& temp) {
         // The second folder has to exist. If it were missing, the walk over its ancestors would
         // fail first and give "io", as in the next case.
         fs::create_directories(temp / "other");
         c.managed_dir = temp / "other";
       },
       "unsafe_path"},
      {"managed folder missing",
       [](ManifestContext& c, const fs::path& temp) { c.managed_dir = temp / "absent"; }, "io"},
      {"reached through a link",
       [](ManifestContext& c, const fs::path& temp) {
         // The link stands for the parent folder, so the workspace's last component is a real
         // directory. Only the walk over the ancestors can notice the link.
         fs::create_directory_symlink(c.workspace.parent_path(), temp / "linked");
         c.workspace = temp / "linked" / c.workspace.filename();
       },
       "unsafe_path"},
      {"dot-dot",
       [](ManifestContext& c, const fs::path&) {
         // This still names the very same folder, so it is refused for how it is written and not
         // for where it leads.
         c.workspace = c.workspace / ".." / c.workspace.filename();
       },
       "unsafe_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case keeps the links and folders of one change away from the next.
    nuvra::testing::TempDir scratch;
    ManifestContext context = context_;
    c.change(context, scratch.path());
    EXPECT_EQ(project_workspace_mode_status(context).value_or("none"), c.state);
    // Every mode would repair an empty file in a good binding, so each refusal below comes from
    // the binding alone.
    write_file(manifest(), "");
    for (ManifestMode mode : kAllModes) {
      auto got = publish_project_manifest(context, mode);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.state);
    }
    EXPECT_EQ(read_file(manifest()), "");
    const ProjectManifestHealthEntry inspected = inspect_project_manifest(context);
    EXPECT_EQ(inspected.reason, c.state);
    EXPECT_FALSE(inspected.can_repair);
  }
  // Inside a healthy binding the same file is offered for repair.
  const ProjectManifestHealthEntry inspected = inspect_project_manifest(context_);
  EXPECT_EQ(inspected.reason, "empty");
  EXPECT_TRUE(inspected.can_repair);
}

TEST_F(ManifestProtocolTest, SharedFoldersAndReadOnlySystemsWriteNothing) {
  ManifestContext shared = context_;
  // The flag is set by hand; the context carries the ownership answer, and publication does not
  // look for other owners itself.
  shared.duplicate_owners = true;
  for (ManifestMode mode : kAllModes) {
    auto got = publish_project_manifest(shared, mode);
    EXPECT_EQ(got ? "<published>" : got.error().text(), "ambiguous");
  }
  EXPECT_EQ(inspect_project_manifest(shared).reason, "ambiguous");
  EXPECT_FALSE(fs::exists(manifest()));
  // Only the lock was taken, which every publication does before it looks at the folder.
  EXPECT_FALSE(fs::exists(mirror()));
  // Removes the folder the shared case created, so that the last expectation of this test proves
  // the read-only calls created nothing.
  fs::remove_all(context_.recovery_root);

  ManifestContext read_only = context_;
  read_only.read_only = true;
  // No manifest exists yet, so even kPublish has nothing to call healthy and fails like the
  // others.
  for (ManifestMode mode : kAllModes) {
    auto got = publish_project_manifest(read_only, mode);
    EXPECT_EQ(got ? "<published>" : got.error().text(), "read_only");
  }
  write_file(manifest(), projection());
  // The single success on a read-only system: a plain publish over a manifest that is already
  // there. Asking for a flush over the same file is refused.
  EXPECT_EQ(publish_project_manifest(read_only, ManifestMode::kPublish).value().reason, "healthy");
  EXPECT_EQ(publish_project_manifest(read_only, ManifestMode::kPublishFlush).error().text(),
            "read_only");
  write_file(manifest(), "");
  EXPECT_EQ(publish_project_manifest(read_only, ManifestMode::kCheckRepair).error().text(),
            "read_only");
  // The binding state replaces the damage reason here: the file is empty, but it cannot be
  // repaired on this system, so "read_only" is reported.
  EXPECT_EQ(inspect_project_manifest(read_only).reason, "read_only");
  EXPECT_EQ(read_file(manifest()), "");
  EXPECT_FALSE(fs::exists(context_.recovery_root));
}

TEST_F(ManifestProtocolTest, ALeftoverJournalIsFinishedOrRefusedByItsHashes) {
  // A repair that stopped after its journal and quarantine copy.
  const std::string damaged(3, '\0');
  write_file(manifest(), damaged);
  // Calls the first two steps of a repair directly and leaves out the replacement, which is the
  // state a process killed in between would leave.
  auto journal = begin_manifest_recovery(context_, damaged, projection());
  ASSERT_TRUE(journal) << journal.error().text();
  ASSERT_TRUE(finish_manifest_recovery(context_, *journal, damaged));
  EXPECT_TRUE(has_unfinished_recovery(context_.recovery_root, "p-1"));
  EXPECT_FALSE(has_unfinished_recovery(context_.recovery_root, "p-2"));
  EXPECT_EQ(inspect_project_manifest(context_).reason, "publication_pending");

  // The same damaged bytes, the projection already in place, or no file at all: consistent.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    nuvra::testing::TempDir keep;
    // Finishing the repair uses up the journal, so the folder is copied aside first and put back
    // at the end of the round.
    fs::copy(mirror(), keep.path() / "mirror", fs::copy_options::recursive);
    if (variant == 1) write_file(manifest(), projection());
    if (variant == 2) fs::remove(manifest());
    EXPECT_EQ(inspect_project_manifest(context_).reason, "publication_pending");
    // Even a check finishes an interrupted repair.
    auto got = publish_project_manifest(context_, ManifestMode::kCheck);
    // In variant 2 a check would normally answer "missing"; the journal makes it publish instead.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->reason, "recovered");
    // The time comes from the journal, so a resumed repair keeps the moment it began and not the
    // moment it was finished.
    EXPECT_EQ(got->recovered_at, journal->recovered_at);
    EXPECT_EQ(read_file(manifest()), projection());
    EXPECT_FALSE(has_unfinished_recovery(context_.recovery_root, "p-1"));
    // Put the interrupted state back for the next variant.
    fs::remove_all(mirror());
    fs::copy(keep.path() / "mirror", mirror(), fs::copy_options::recursive);
    write_file(manifest(), damaged);
  }

  // Someone else wrote the folder since, or the projection changed: refused, nothing moved.
  write_file(manifest(), "{\"by\":\"someone\"");
  // The text lacks its closing brace, so it counts as damage. What gives it away is its hash,
  // which is not the one of the bytes in the journal.
  EXPECT_EQ(inspect_project_manifest(context_).reason, "conflict");
  // The projection still matches the journal and damaged files are allowed at that point, so the
  // refusal comes from finish_manifest_recovery, before the file is replaced.
  EXPECT_EQ(code_of(ManifestMode::kPublishRepair), "conflict");
  EXPECT_EQ(read_file(manifest()), "{\"by\":\"someone\"");
  write_file(manifest(), damaged);
  // Now the file is the original one and the projection has changed, so its hash no longer equals
  // the journal's projection_sha256.
  context_.manifest.as_object()["name"] = "Renamed";
  EXPECT_EQ(code_of(ManifestMode::kPublish), "conflict");
  EXPECT_EQ(read_file(manifest()), damaged);
  EXPECT_TRUE(has_unfinished_recovery(context_.recovery_root, "p-1"));

  // A journal of another manifest path is a conflict too.
  context_.manifest.as_object()["name"] = "Alpha";
  ManifestContext moved = context_;
  fs::create_directories(temp_.path() / "Projects" / "beta");
  // The recovery folder depends on the project id alone, so the moved project finds the same
  // journal. The new binding is valid in itself, and only the manifest path recorded in the
  // journal disagrees.
  moved.workspace = moved.managed_dir = temp_.path() / "Projects" / "beta";
  EXPECT_EQ(publish_project_manifest(moved, ManifestMode::kPublish).error().text(), "conflict");
}

TEST_F(ManifestProtocolTest, AnOversizedIndentedProjectionIsWrittenCompactAndStillMatches) {
  // Deep enough that two-space indentation passes 16 MiB while the compact form fits.
  bj::array rows;
  // A row such as [7] takes 4 bytes with its comma, about 4.4 MB in all. Indented, with brackets
  // and number on lines of their own, it takes 21 bytes, about 23 MB and over the limit of 16 MiB.
  for (int i = 0; i < 1'100'000; ++i) rows.push_back(bj::array{i % 10});
  context_.manifest.as_object()["rows"] = std::move(rows);
  const std::string compact = serialize_manifest_pretty(context_.manifest).value();
  // Guards the test itself: a line break here would mean the indented form still fitted, and the
  // rest would prove nothing about the compact one.
  ASSERT_EQ(compact.find('\n'), std::string::npos);
  write_file(manifest(), "");
  EXPECT_EQ(code_of(ManifestMode::kPublish), "recovered");
  EXPECT_EQ(read_file(manifest()), compact);
  // The second publication reads the compact file back and finds it equal, so the fallback does
  // not lead to a repair or a rewrite each time.
  EXPECT_EQ(code_of(ManifestMode::kPublish), "healthy");
}

TEST_F(ManifestProtocolTest, TornFilesAreEmptyOrNulLedRegularFiles) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& manifest, const fs::path& temp);
    bool torn;
  };
  // The strings with a NUL are built with an explicit length, because a plain literal would be cut
  // off at the NUL and turn the "nul first" case into an empty file.
  const Case cases[] = {
      {"absent", [](const fs::path&, const fs::path&) {}, false},
      {"empty", [](const fs::path& m, const fs::path&) { write_file(m, ""); }, true},
      {"nul first",
       [](const fs::path& m, const fs::path&) { write_file(m, std::string("\0{", 2)); }, true},
      {"nul later",
       [](const fs::path& m, const fs::path&) { write_file(m, std::string("{\0", 2)); }, false},
      {"json", [](const fs::path& m, const fs::path&) { write_file(m, "{}"); }, false},
      {"a folder", [](const fs::path& m, const fs::path&) { fs::create_directories(m); }, false},
      {"a link to an empty file",
       [](const fs::path& m, const fs::path& temp) {
         // The target is empty and would count as torn by itself; the answer is false because the
         // link is examined and not followed.
         write_file(temp / "empty", "");
         fs::create_symlink(temp / "empty", m);
       },
       false},
  };
  for (const Case& c : cases) {
    // The previous case may have left a file, a folder or a link under this name; remove_all
    // clears each of them and does not follow the link.
    fs::remove_all(manifest());
    nuvra::testing::TempDir scratch;
    c.make(manifest(), scratch.path());
    EXPECT_EQ(workspace_manifest_is_torn(workspace()), c.torn) << c.what;
  }
}

constexpr const char* kPublisherRoot = "NUVRA_TEST_MANIFEST_PUBLISHER_ROOT";

// The publisher the test below kills: this program again, on that test's folder, publishing in
// every mode and tearing the file after each.
TEST(ManifestPublisherChild, Run) {
  // An ordinary run of the test program also reaches this test, but has no folder to work on and
  // must skip it.
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  const ManifestContext context = alpha_context(std::getenv(kPublisherRoot));
  const fs::path manifest = context.workspace / "project.nuvra.json";
  // Reported only once the context is built, so that the parent's short delay falls into the
  // publishing loop and not into program start.
  nuvra::testing::say_probe_ready();
  // The remainder by 5 goes through the modes in turn, so 200 rounds give each of them 40.
  for (int i = 0; i < 200; ++i) {
    (void)publish_project_manifest(context, static_cast<ManifestMode>(i % 5));
    // Alternates between zeroed and empty bytes, the two kinds of damage that every mode repairs,
    // so each round of the loop has a repair to be interrupted in.
    write_file(manifest, i % 2 ? "" : std::string(4, '\0'));
  }
}

TEST_F(ManifestProtocolTest, KilledPublishersLeaveAParsableManifestAndAJournalThatFinishes) {
  // The fixed seed repeats the same series of delays in each run, though the point where the child
  // is hit still depends on scheduling.
  std::mt19937 random(20261229);
  const fs::path log = temp_.path() / "publisher.log";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from a torn file, so the child repairs while it is killed.
    write_file(manifest(), "");
    const nuvra::testing::StartedProbe child = nuvra::testing::start_test_child(
        "ManifestPublisherChild.Run", log.string(), {{kPublisherRoot, temp_.path().string()}});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ready) << nuvra::testing::read_file_if_present(log).value_or("");
    // Waits between 200 and 3199 microseconds, so the kills are spread over different steps of a
    // repair.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
    ::kill(child.pid, SIGKILL);
    // The child must be gone before the folder is judged, since until then it could still hold the
    // publication lock or write the file.
    nuvra::testing::wait_exit_code(child.pid);

    // Whatever the moment, the next publication finishes the repair or finds nothing to do.
    auto got = publish_project_manifest(context_, ManifestMode::kCheck);
    ASSERT_TRUE(got) << got.error().text();
    // Both answers are right: "recovered" when a journal or torn bytes were found or a recent
    // repair is on record, "healthy" when there was nothing to report.
    EXPECT_TRUE(got->reason == "recovered" || got->reason == "healthy") << got->reason;
    EXPECT_FALSE(fs::exists(mirror() / kUnfinishedRecoveryFile));
    // Parsing throws on broken text, so this line alone would fail the test if a kill had left
    // half a manifest behind.
    bj::value parsed = bj::parse(read_file(manifest()));
    EXPECT_EQ(parsed.at("projectId"), "p-1");
  }
}

}  // namespace
}  // namespace nuvra::domain::company
