// Files an external assistant hands back: what its text is read as mentioning, what is kept and
// under which name, what is skipped with which code, and what stays where.
#include "domain/personal_agents/external_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "storage_plane/data_dir.h"
#include "testing/capture_images.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

TEST(ExternalFileMentionsTest, LinksAreKeptOnlyForKnownFileTypes) {
  const std::string text =
      "See https://cdn.example/r/report.PDF. and (https://cdn.example/a.png) and the page "
      "https://cdn.example/about, again https://cdn.example/r/report.PDF, plain "
      "http://cdn.example/x.pdf, an odd https://cdn.example/x.exe and "
      "https://cdn.example/q.csv?sig=1\u3002";
  EXPECT_EQ(find_external_file_links(text),
            (std::vector<std::string>{"https://cdn.example/r/report.PDF",
                                      "https://cdn.example/a.png",
                                      "https://cdn.example/q.csv?sig=1"}));
}

// A space ends a mention, so "Q3 plan.docx" yields just "Q3". That name has no extension, so
// keep_inbox_file would later refuse it as a type that is not kept.
TEST(ExternalFileMentionsTest, InboxNamesEndWhereTheMentionEnds) {
  const fs::path home = "/home/pat";
  const fs::path inbox = home / "work" / "Inbox" / "external-assistants";
  const std::string text = "Saved /home/pat/work/Inbox/external-assistants/Q3 plan.docx and "
                           "~/work/Inbox/external-assistants/notes.txt; also "
                           "/home/pat/work/Inbox/external-assistants/.hidden and "
                           "~/work/Inbox/external-assistants/notes.txt, once more.";
  // The dot name is passed over, and the second notes.txt loses its comma and turns out to be a
  // repeat.
  EXPECT_EQ(find_inbox_file_names(text, inbox, home),
            (std::vector<std::string>{"Q3", "notes.txt"}));
  EXPECT_EQ(find_inbox_file_names(text, inbox, std::nullopt), (std::vector<std::string>{"Q3"}))
      << "without a profile folder only the full path counts";
}

TEST(ExternalFileNamesTest, StemsAreMadeSafe) {
  // A full-length digest, to show that only its first eight digits enter the name.
  const std::string digest(64, 'a');
  EXPECT_EQ(external_file_final_name("report.PDF", digest, "pdf"), "report-aaaaaaaa.pdf");
  // Each "!" becomes a dash and all of them are stripped, which leaves the fallback stem.
  EXPECT_EQ(external_file_final_name("!!!.txt", digest, "txt"), "file-aaaaaaaa.txt");
  // The space and the inner dot turn into dashes, while the Chinese characters count as
  // alphanumeric and stay.
  EXPECT_EQ(external_file_final_name("季度 报告.v2.md", digest, "md"), "季度-报告-v2-aaaaaaaa.md");
  // The extension argument wins over the one in the source name, as happens when media is stored
  // by its detected type.
  EXPECT_EQ(external_file_final_name("photo.jpeg", digest, "png"), "photo-aaaaaaaa.png");
  // 70 characters are cut to the limit of 60, before the digest is added.
  EXPECT_EQ(external_file_final_name(std::string(70, 'x') + ".csv", digest, "csv"),
            std::string(60, 'x') + "-aaaaaaaa.csv");
  EXPECT_EQ(leading_error_code(" video_web_media_status : HTTP 404"), "video_web_media_status");
}

// Drives the verifier the way the real callers do: chunk by chunk, stopping at the first refusal,
// with finish called only when every chunk has passed.
TEST(ExternalFileVerifierTest, ContentMustMatchTheType) {
  struct Case {
    const char* name;
    std::string extension;
    std::vector<std::string> chunks;
    std::string error;  // empty: accepted
  };
  // Strings holding a NUL need the explicit length, or they would end at that byte and the case
  // would test nothing. The two cases at the limit differ by a single byte: 5,242,880 passes and
  // 5,242,881 does not.
  const std::vector<Case> cases = {
      {"a pdf", "pdf", {"%PDF-1.7 ..."}, ""},
      {"a zip named as a pdf", "pdf", {std::string("PK\x03\x04zz", 6)}, "external_file_not_that_type"},
      {"a docx", "docx", {std::string("PK\x03\x04", 4), "more"}, ""},
      {"text with a NUL later", "txt", {"fine", std::string("a\0b", 3)}, "external_file_not_that_type"},
      {"an empty csv", "csv", {}, "external_file_empty"},
      {"text at its limit", "md", {std::string(5'242'880, 'x')}, ""},
      {"text one byte over", "md", {std::string(5'242'880, 'x'), "x"}, "external_file_too_large"},
  };
  for (const Case& c : cases) {
    ExternalFileVerifier verifier(c.extension);
    std::string error;
    for (const std::string& chunk : c.chunks) {
      if (Status s = verifier.update(chunk); !s) {
        error = s.error().text();
        break;
      }
    }
    // An empty csv has no chunks at all, so its error can only come from finish.
    if (error.empty()) {
      auto done = verifier.finish();
      if (!done) error = done.error().text();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// Gives each test an opened assistant role, its project folder and the inbox folder, with helpers
// that drop files in and run the whole collect call.
class ExternalFilesTest : public PersonalAgentTest {
 protected:
  void SetUp() override {
    PersonalAgentTest::SetUp();
    role_ = std::string(open_assistant().at("roleId").as_string());
    // The project path is read through the role's stored config, so the tests look in the folder
    // that belongs to this role.
    project_ = fs::path(scalar("SELECT workspace_root FROM projects WHERE id = (SELECT "
                               "json_extract(config_json, '$.personalAgent.projectId') FROM "
                               "company_roles WHERE id = '" + role_ + "')"));
    // The folder has to exist, since collect_external_files refuses a role whose workspace root is
    // not a directory.
    fs::create_directories(project_);
    inbox_ = external_assistant_inbox_dir();
    fs::create_directories(inbox_);
  }
  void drop(const std::string& name, std::string_view bytes) {
    // Binary mode writes the bytes unchanged, which the NUL and PNG cases rely on.
    std::ofstream(inbox_ / name, std::ios::binary) << bytes;
  }
  Result<CollectExternalFilesResult> collect(const std::string& text) {
    return collect_external_files({role_, text});
  }
  std::size_t audits() {
    return std::stoul(scalar("SELECT COUNT(*) FROM audit_events WHERE event_type = "
                             "'assistant.external_files.collected'"));
  }

  std::string role_;
  fs::path project_;
  fs::path inbox_;
};

// Runs one mention of each kind through a single call and then checks the result, the folders and
// the audit event against one another.
TEST_F(ExternalFilesTest, InboxFilesAreKeptOrSkippedAndOnlyKeptOnesLeave) {
  drop("notes.txt", "meeting notes\n");
  drop("bad.txt", std::string("a\0b", 3));
  drop("photo.jpeg", testing::png_bytes());
  drop("empty.csv", "");
  fs::create_directories(inbox_ / "folder.md");
  // By the time link.md is handled, notes.txt has been moved away and the link dangles. It is
  // still reported as not plain rather than missing, because lstat looks at the link itself.
  fs::create_symlink(inbox_ / "notes.txt", inbox_ / "link.md");
  const std::string at = inbox_.string() + "/";
  auto result = collect(fmt::format("Done: {0}notes.txt, {0}bad.txt {0}photo.jpeg {0}empty.csv "
                                    "{0}folder.md {0}link.md {0}gone.pdf {0}tool.exe",
                                    at));
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->files.size(), 2u);
  // The project path is made canonical here because the call stores under the canonical form and
  // returns paths built from it.
  const fs::path external = fs::canonical(project_) / "Artifacts" / "external";
  const CollectedExternalFile& notes = result->files[0];
  EXPECT_EQ(notes.from, "folder");
  EXPECT_EQ(notes.kind, "document");
  // "meeting notes" is 13 bytes and the newline makes 14.
  EXPECT_EQ(notes.bytes, 14u);
  EXPECT_EQ(fs::path(notes.path).parent_path(), external);
  EXPECT_TRUE(fs::path(notes.path).filename().string().starts_with("notes-"));
  const CollectedExternalFile& photo = result->files[1];
  EXPECT_EQ(photo.kind, "image");
  EXPECT_EQ(fs::path(photo.path).extension(), ".png") << "stored by what it is, not its name";
  // Six names a call: gone.pdf and tool.exe come seventh and eighth and are not looked at.
  EXPECT_EQ(result->skipped,
            (std::vector<std::string>{"external_file_not_that_type", "external_file_empty",
                                      "external_file_not_plain", "external_file_not_plain"}));
  // Skipped files stay; kept ones leave the inbox; no part file is left anywhere.
  EXPECT_FALSE(fs::exists(inbox_ / "notes.txt"));
  EXPECT_FALSE(fs::exists(inbox_ / "photo.jpeg"));
  EXPECT_TRUE(fs::exists(inbox_ / "bad.txt"));
  EXPECT_TRUE(fs::exists(inbox_ / "empty.csv"));
  // bad.txt and empty.csv both had a part file opened before they were refused, so this shows that
  // the early returns clean up.
  for (const auto& entry : fs::directory_iterator(external)) {
    EXPECT_FALSE(entry.path().extension() == ".part") << entry.path();
  }
  // One event per call, not one per file.
  EXPECT_EQ(audits(), 1u);
  const bj::value details = bj::parse(scalar(
      "SELECT details_json FROM audit_events WHERE event_type = "
      "'assistant.external_files.collected'"));
  // The counts add up to the six names looked at: two kept and four skipped, none of them from
  // links.
  EXPECT_EQ(details, (bj::object{{"fromLinks", 0}, {"fromFolder", 2}, {"skipped", 4}}));

  // A missing file and a type that is never kept, within the cap this time.
  auto rest = collect(fmt::format("{0}gone.pdf {0}tool.exe", at));
  ASSERT_TRUE(rest) << rest.error().text();
  // gone.pdf has a kept extension and fails at the lstat, while tool.exe is refused by its
  // extension before the disk is looked at.
  EXPECT_EQ(rest->skipped, (std::vector<std::string>{"external_file_missing", "external_file_type_not_kept"}));
}

// The bad inputs are a blank role id and sizes one past each limit: 201 against 200 and 65,537
// against 65,536.
TEST_F(ExternalFilesTest, NothingMentionedMeansNoAuditAndBadInputTouchesNothing) {
  auto none = collect("All done, nothing to hand back.");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->files.empty());
  EXPECT_TRUE(none->skipped.empty());
  EXPECT_EQ(audits(), 0u);
  for (const CollectExternalFilesInput& bad :
       {CollectExternalFilesInput{"  ", "x"}, CollectExternalFilesInput{std::string(201, 'r'), "x"},
        CollectExternalFilesInput{role_, std::string(65'537, 't')}}) {
    auto refused = collect_external_files(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "personal_agent_job_invalid_input");
  }
}

// Takes links through a local TLS server, from the mention in the text to the stored file, with
// one good document, one with the wrong content and one that is not there.
TEST_F(ExternalFilesTest, LinkedDocumentsStreamIntoTheProject) {
  testing::TlsServer server("files.test");
  utils::http_client::use_ca_bundle_for_testing(server.certificate_file().string());
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "files.test");
  const std::string pdf = "%PDF-1.4 a small report";
  server.set_answer_for("/r/report.PDF",
                        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n"
                                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    pdf.size(), pdf));
  // Zip bytes under a pdf name: the response itself succeeds, so the refusal has to come from the
  // verifier on the first chunk.
  server.set_answer_for("/fake.pdf",
                        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nPK\x03\x04");
  // The answer for paths without one of their own, which is what gone.md receives.
  server.set_answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string base = fmt::format("https://files.test:{}", server.port());
  auto result = collect(fmt::format("Report: {0}/r/report.PDF. Copy {0}/r/report.PDF; a fake "
                                    "{0}/fake.pdf and a missing {0}/gone.md",
                                    base));
  ASSERT_TRUE(result) << result.error().text();
  // The two report.PDF mentions differ only in trailing punctuation, so the link is fetched once
  // and gives one file.
  ASSERT_EQ(result->files.size(), 1u);
  EXPECT_EQ(result->files[0].from, "link");
  EXPECT_EQ(result->files[0].bytes, pdf.size());
  EXPECT_TRUE(fs::path(result->files[0].path).filename().string().starts_with("report-"));
  // The upper-case extension of the link is stored in lower case.
  EXPECT_EQ(fs::path(result->files[0].path).extension(), ".pdf");
  // Skipped codes follow the order of the links. The second one comes from the fetcher's 404, and
  // only the code is left of its message.
  EXPECT_EQ(result->skipped,
            (std::vector<std::string>{"external_file_not_that_type", "video_web_media_status"}));
  utils::http_client::use_ca_bundle_for_testing("");
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
