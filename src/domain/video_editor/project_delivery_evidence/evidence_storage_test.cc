// Evidence files beside a video project: workspace roots, registration paths, digests, the
// evidence writer and the gate in front of every trusted-file operation.
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "platform/registration_platform.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class EvidenceStorageTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the path, which is why it is emptied before it is created.
    root_ = fs::temp_directory_path() / ("nuvra-evidence-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    project_.id = "project-1";
    project_.workspace_root = root_.string();
  }
  void TearDown() override {
    fs::remove_all(root_);
    TestEnvironment::TearDown();
  }

  // Creates missing parent folders, so nested registration paths can be written directly. Opening
  // with "wb" truncates, so a second write to the same path replaces the content. A fatal
  // assertion in here ends only this helper, not the test that called it.
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  fs::path root_;
  company::Project project_;
};

TEST_F(EvidenceStorageTest, WorkspaceRoots) {
  struct Case {
    std::optional<std::string> root;
    std::string code;  // empty: accepted
  };
  // A project without a root has its own code, while a relative path, a drive-letter path and a
  // path with a ".." step share one. The bare "/" is accepted.
  const Case cases[] = {
      {std::nullopt, "video_project_workspace_root_missing"},
      {"relative/root", "video_project_baseline_workspace_invalid"},
      {"C:\\Users\\me", "video_project_baseline_workspace_invalid"},
      {"/srv/work/../etc", "video_project_baseline_workspace_invalid"},
      {"/srv/work", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    company::Project project;
    project.id = "p";
    project.workspace_root = c.root;
    auto root = resolve_workspace_root(project);
    if (c.code.empty()) {
      // Accepted rows carry a root, so it can be dereferenced here. The rejected branch needs
      // value_or because the first row has none.
      ASSERT_TRUE(root) << *c.root;
      EXPECT_EQ(root->string(), *c.root);
    } else {
      ASSERT_FALSE(root) << c.root.value_or("<none>");
      EXPECT_EQ(root.error().text(), c.code);
    }
  }
}

TEST_F(EvidenceStorageTest, RegistrationPathsCheckEveryIdentifier) {
  // The path takes the bare job id, whereas read_baseline_registration takes the prefixed form
  // "video-render-job:job-1".
  auto path = registration_file_path(project_, "vp-1", "rev-1", "job-1");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, root_ / "Video" / "vp-1" / "revisions" / "rev-1" / "render" /
                       "job-1.registration.json");
  // Each row spoils one identifier and leaves the other two valid: a leading dot in the job, a
  // parent step in the video id, a slash in the revision.
  for (auto [video, revision, job] : {std::tuple{"vp-1", "rev-1", ".job"},
                                      std::tuple{"../vp", "rev-1", "job-1"},
                                      std::tuple{"vp-1", "rev/1", "job-1"}}) {
    EXPECT_EQ(registration_file_path(project_, video, revision, job).error().text(),
              "video_project_delivery_evidence_registration path_invalid");
  }
  // The project id does not appear in the expected path, yet a bad one, here with a leading
  // hyphen, is refused all the same.
  company::Project bad = project_;
  bad.id = "-p";
  EXPECT_EQ(registration_file_path(bad, "vp-1", "rev-1", "job-1").error().text(),
            "video_project_delivery_evidence_registration path_invalid");
}

TEST_F(EvidenceStorageTest, DigestsReadToTheEnd) {
  // Covers an empty file, exactly 64 KiB and one byte more. A reader that took only the first
  // 65536 bytes would pass the second size and fail the third.
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}}) {
    const std::string bytes(size, 'z');
    write(root_ / "out.bin", bytes);
    auto digest = registered_file_digest(root_ / "out.bin");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "sha256:" + sha256_hex_bytes(bytes)) << size;
  }
  EXPECT_EQ(registered_file_digest(root_ / "missing.bin").error().text(),
            "video_project_baseline_output_read_failed");
  // A link is never a registered file.
  fs::create_symlink(root_ / "out.bin", root_ / "link.bin");
  EXPECT_EQ(verify_baseline_file(root_ / "link.bin").error().text(),
            "video_project_baseline_file_invalid");
  // The link points at a file that is accepted on the next line, so the refusal comes from the
  // link and not from its target.
  EXPECT_FALSE(registered_file_digest(root_ / "link.bin"));
  EXPECT_TRUE(verify_baseline_file(root_ / "out.bin"));
}

TEST_F(EvidenceStorageTest, EvidenceIsWrittenWholeAndReadBack) {
  const fs::path target = root_ / "Video" / "vp-1" / "revisions" / "rev-1" / "asr" / "job-1.json";
  // The keys are out of order at both levels, so the text comparison below can show that the
  // writer sorts them.
  const bj::value evidence = testing::parsed(R"({"z":1,"a":{"c":true,"b":null}})");
  ASSERT_TRUE(write_delivery_evidence(target, evidence));
  auto read = read_producer_evidence(target);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, evidence);
  auto text = project_store::read_utf8_file(target);
  ASSERT_TRUE(text);
  // Object equality ignores member order, so only this comparison pins the stored bytes: sorted
  // keys, two-space indentation and no final newline.
  EXPECT_EQ(*text, "{\n  \"a\": {\n    \"b\": null,\n    \"c\": true\n  },\n  \"z\": 1\n}");
  // A write that cannot replace the target leaves it as it was and no temporary behind.
  const fs::path blocked = root_ / "blocked.json";
  // A directory with something in it cannot be replaced by a file, which forces the write to fail.
  fs::create_directories(blocked / "inside");
  EXPECT_EQ(write_delivery_evidence(blocked, evidence).error().text(),
            "video_project_delivery_evidence_write_failed");
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // Looks through the folder that holds the blocked target for names with the temporary prefix.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".delivery-evidence-", 0), std::string::npos);
  }
  // Text that does not parse is reported as an untrusted producer, not as a JSON error.
  write(root_ / "not-json.json", "{");
  EXPECT_EQ(read_producer_evidence(root_ / "not-json.json").error().text(),
            "video_project_delivery_producer_untrusted");
}

TEST_F(EvidenceStorageTest, EveryTrustedOperationWaitsForTheGate) {
  write(root_ / "out.bin", "x");
  // The file is written before the variable is unset, so the refusals below cannot be blamed on a
  // missing file.
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  const std::string gate = "video_project_registration_platform_unsupported";
  EXPECT_EQ(open_registered_file(root_ / "out.bin").error().text(), gate);
  EXPECT_EQ(verify_baseline_file(root_ / "out.bin").error().text(), gate);
  EXPECT_EQ(registered_file_digest(root_ / "out.bin").error().text(), gate);
  // The content "x" is not JSON either, so getting the gate's text shows that the gate comes
  // before parsing.
  EXPECT_EQ(read_producer_evidence(root_ / "out.bin").error().text(), gate);
  EXPECT_EQ(write_delivery_evidence(root_ / "e.json", bj::object()).error().text(), gate);
  // The refused write must not leave a target file behind.
  EXPECT_FALSE(fs::exists(root_ / "e.json"));
  EXPECT_EQ(read_baseline_registration(project_, "vp-1", "rev-1", "video-render-job:job-1")
                .error()
                .text(),
            gate);
}

TEST_F(EvidenceStorageTest, BaselineRegistrationsRoundTrip) {
  // Values are matched to members by position, so this list has to follow the order in which the
  // struct declares them.
  const BaselineRegistration registration{
      "project-1", "vp-1", "rev-1", "video-render-job:job-1", "opc-deliverable:d-1",
      testing::parsed(R"({"revisionId":"rev-1","sequence":1,"contentHash":"ab"})"), "pass",
      "sha256:00", true};
  ASSERT_TRUE(write_baseline_registration(project_, registration));
  auto read = read_baseline_registration(project_, "vp-1", "rev-1", "video-render-job:job-1");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(to_json_value(*read), to_json_value(registration));
  // Overwrites the file that the write above produced with valid JSON that lacks the
  // registration's members. The next read must then fail, which also shows that the bare job id
  // and the prefixed reference lead to the same file.
  write(*registration_file_path(project_, "vp-1", "rev-1", "job-1"), R"({"schemaVersion":"x"})");
  EXPECT_EQ(read_baseline_registration(project_, "vp-1", "rev-1", "video-render-job:job-1")
                .error()
                .text(),
            "video_project_baseline_registration_file_invalid");
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
