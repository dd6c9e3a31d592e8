// Artifacts as the phone reads them: which message part and which file are found, the names,
// the refusals, and the chunks.
#include "domain/nuvra_link/phone_artifacts.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Googletest builds a new fixture for each test, so every test starts with its own directory and
// an empty table. The database is a file because the helpers and the code under test each open
// their own connection to it.
class PhoneArtifactsTest : public ::testing::Test {
 protected:
  PhoneArtifactsTest() {
    auto c = open();
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(c->exec("CREATE TABLE chat_messages (message_id TEXT, thread_id TEXT, role "
                        "TEXT, parts_json TEXT, created_at TEXT)")
                    .has_value());
  }
  Result<storage::Connection> open() const {
    return storage::Connection::open(dir_.path() / "app.db");
  }
  // The lambda holds the fixture's address and must not outlive the test.
  OpenLinkDatabase opener() const {
    return [this] { return open(); };
  }
  // The ASSERT macros return only from this helper, so a failed insert marks the test as failed
  // but does not stop its body.
  void message(std::string thread, std::string role, const bj::value& parts, std::string created) {
    auto c = open();
    auto s = c->prepare("INSERT INTO chat_messages VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(s.has_value());
    (void)s->bind_text(1, "m" + std::to_string(++serial_));
    (void)s->bind_text(2, thread);
    (void)s->bind_text(3, role);
    (void)s->bind_text(4, json::write(parts));
    (void)s->bind_text(5, created);
    ASSERT_TRUE(s->run().has_value());
  }
  // An assistant message of thread "t" with one artifact part.
  void artifact(bj::object data, std::string created = "2026-01-01T00:00:00Z") {
    // Artifacts share one default time. That is harmless while each id is used once, but a test of
    // which duplicate wins must pass its own times.
    message("t", "assistant",
            bj::array{bj::object{{"type", "data-nuvra-artifact"}, {"data", data}}}, created);
  }
  // The content cycles through a to z, so a chunk read from the wrong place shows up. The second
  // chunk starts at byte 32768, which is 8 past a multiple of 26, with the letter i.
  std::string file(std::string name, std::size_t bytes) const {
    const fs::path path = dir_.path() / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>('a' + i % 26));
    return path.string();
  }
  // The code is read from the reply frame rather than from the variant, so the mapping from error
  // to code is tested too.
  std::string code_of(const ArtifactOutcome<ArtifactInfo>& outcome) const {
    Frame reply = link_artifact_info_reply(7, outcome);
    return reply.err ? reply.err->code : "ok";
  }

  nuvra::testing::TempDir dir_;
  int serial_ = 0;
};

// One conversation holds every case side by side, and the table below asks for each id in turn.
TEST_F(PhoneArtifactsTest, WhichFileIsServedAndWhatIsRefused) {
  const std::string png = file("shot.png", 10);
  const std::string md = file("notes.md", 5);
  const std::string exe = file("tool.exe", 5);
  // The two pdf files sit on either side of the size limit: one byte over is refused, exactly at
  // it is served.
  const std::string big = file("big.pdf", kPhoneArtifactMaxBytes + 1);
  const std::string fits = file("fits.pdf", kPhoneArtifactMaxBytes);
  // The directory and the link carry a supported extension, so their refusal must come from the
  // file type check and not from the media table.
  fs::create_directory(dir_.path() / "folder.png");
  fs::create_symlink(png, dir_.path() / "link.png");
  // This artifact and the next name the same two files and differ only in kind. The image is
  // served from its source as png, the chart from its preview as markdown.
  artifact({{"artifactId", "img"}, {"kind", "image"}, {"sourcePath", png}, {"previewPath", md}});
  artifact({{"artifactId", "chart"}, {"kind", "chart"}, {"sourcePath", png}, {"previewPath", md}});
  artifact({{"artifactId", "exe"}, {"sourcePath", exe}});
  // The capital extension still finds the pdf row, so the answer is not_found for the missing file
  // and not not_supported.
  artifact({{"artifactId", "gone"}, {"sourcePath", (dir_.path() / "missing.PDF").string()}});
  // Too large ends the search: the preview after it is not tried.
  artifact({{"artifactId", "big"}, {"kind", "video"}, {"sourcePath", big}, {"previewPath", md}});
  artifact({{"artifactId", "fits"}, {"sourcePath", fits}});
  artifact({{"artifactId", "dir"}, {"sourcePath", (dir_.path() / "folder.png").string()}});
  artifact({{"artifactId", "link"}, {"sourcePath", (dir_.path() / "link.png").string()}});
  // The quoted id only in a text part: the row is searched but holds no matching part.
  message("t", "assistant", bj::array{bj::object{{"type", "text"}, {"text", "\"textonly\""}}},
          "2026-01-02T00:00:00Z");
  // The same artifact part in a user message, or in another thread, is not searched.
  message("t", "user",
          bj::array{bj::object{{"type", "data-nuvra-artifact"},
                               {"data", bj::object{{"artifactId", "mine"}, {"sourcePath", png}}}}},
          "2026-01-01T00:00:00Z");
  // The id exists only under another thread, so a query that ignored thread_id would find it.
  message(
      "other", "assistant",
      bj::array{bj::object{{"type", "data-nuvra-artifact"},
                           {"data", bj::object{{"artifactId", "elsewhere"}, {"sourcePath", png}}}}},
      "2026-01-01T00:00:00Z");
  struct Case {
    std::string id;
    std::string code;
    std::string mime;
  };
  // The last two ids are refused for their length alone, one empty and one a single byte over the
  // limit of 300.
  const Case cases[] = {
      {"img", "ok", "image/png"},
      {"chart", "ok", "text/markdown"},
      {"exe", "not_supported", ""},
      {"gone", "not_found", ""},
      {"big", "too_large", ""},
      {"fits", "ok", "application/pdf"},
      {"dir", "not_found", ""},
      {"link", "not_found", ""},
      {"textonly", "not_found", ""},
      {"mine", "not_found", ""},
      {"elsewhere", "not_found", ""},
      {"", "not_found", ""},
      {std::string(301, 'x'), "not_found", ""},
  };
  for (const Case& c : cases) {
    auto info = read_artifact_info(opener(), "t", c.id);
    EXPECT_EQ(code_of(info), c.code) << c.id;
    // The media type is compared only on success; the refused rows leave it empty.
    if (const auto* ok = std::get_if<ArtifactInfo>(&info)) {
      EXPECT_EQ(ok->mime, c.mime) << c.id;
    }
  }
  // The whole encoded text is compared, which fixes the member names and their order as sent to
  // the phone.
  Frame reply = link_artifact_info_reply(7, read_artifact_info(opener(), "t", "img"));
  EXPECT_EQ(encode_frame(reply).value_or(""),
            R"({"t":"res","id":7,"ok":{"name":"shot.png","mime":"image/png","format":"image",)"
            R"("size":10}})");
  EXPECT_EQ(link_artifact_info_reply(8, read_artifact_info(opener(), "t", "exe")).err->message,
            "this file can't be shown on the phone");
}

// Each row goes through a real file and a stored message, so the expected name includes the
// extension taken from the path.
TEST_F(PhoneArtifactsTest, DisplayNames) {
  const std::string docx = file("raw.docx", 1);
  const std::string pdf = file("x.pdf", 1);
  const std::string txt = file("Report.TXT", 1);
  struct Case {
    bj::value title;
    std::string path;
    std::string name;
  };
  // In order: separators collapse and the extension is added, an extension already there is kept,
  // a missing title and one that cleans to nothing both use the file name, and a long title is cut
  // to 80 before ".pdf".
  const Case cases[] = {
      {"  Q3: plan / notes ", docx, "Q3 plan notes.docx"},
      {"summary.PDF", pdf, "summary.PDF"},
      {nullptr, txt, "Report.TXT"},
      {" :/ ", txt, "Report.TXT"},
      {bj::string(std::string(100, 'a')), pdf, std::string(80, 'a') + ".pdf"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "name" + std::to_string(++n);
    bj::object data{{"artifactId", id}, {"sourcePath", c.path}};
    // A null row means that the title member is left out of the data altogether, not stored as
    // null.
    if (!c.title.is_null()) data["title"] = c.title;
    artifact(data);
    auto info = read_artifact_info(opener(), "t", id);
    ASSERT_TRUE(std::holds_alternative<ArtifactInfo>(info)) << id;
    EXPECT_EQ(std::get<ArtifactInfo>(info).name, c.name) << id;
  }
  // The literal is split after \x7f because a hex escape takes all hex digits that follow, and the
  // letter c would become part of it.
  EXPECT_EQ(artifact_display_title("a\tb\x7f"
                                   "c\u0085d|e"),
            "a b c d e");
}

// The loop reads as a phone would, moving on by the decoded length of each chunk until done is
// reported.
TEST_F(PhoneArtifactsTest, ChunksCoverTheFileAndStopAtItsEnd) {
  const std::string path = file("long.txt", 70000);
  const std::string empty = file("empty.txt", 0);
  artifact({{"artifactId", "long"}, {"sourcePath", path}});
  artifact({{"artifactId", "empty"}, {"sourcePath", empty}});
  std::string all;
  std::uint64_t offset = 0;
  std::vector<std::size_t> sizes;
  for (bool done = false; !done;) {
    auto chunk = read_artifact_chunk(opener(), "t", "long", offset);
    ASSERT_TRUE(std::holds_alternative<ArtifactChunk>(chunk));
    const auto& c = std::get<ArtifactChunk>(chunk);
    EXPECT_EQ(c.offset, offset);
    EXPECT_EQ(c.size, 70000u);
    auto bytes = base64_decode(c.data);
    ASSERT_TRUE(bytes.has_value());
    sizes.push_back(bytes->size());
    all += *bytes;
    offset += bytes->size();
    done = c.done;
    // This ends the loop if done never turns true, which would otherwise run forever.
    ASSERT_LE(sizes.size(), 3u);
  }
  // 70000 bytes are two full chunks of 32768 and a rest of 4464.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 4464}));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(all, std::string((std::istreambuf_iterator<char>(in)), {}));
  // The reply reports the offset as 70000, the place really read from, not the 1000000 asked for.
  auto past = read_artifact_chunk(opener(), "t", "long", 1'000'000);
  EXPECT_EQ(encode_frame(link_artifact_read_reply(3, past)).value_or(""),
            R"({"t":"res","id":3,"ok":{"offset":70000,"data":"","size":70000,"done":true}})");
  // An empty file is a success that is done on the first read, not an error.
  auto nothing = read_artifact_chunk(opener(), "t", "empty", 0);
  EXPECT_EQ(encode_frame(link_artifact_read_reply(4, nothing)).value_or(""),
            R"({"t":"res","id":4,"ok":{"offset":0,"data":"","size":0,"done":true}})");
}

// The opener fails before any query runs, and its text must reach the phone unchanged under the
// code internal.
TEST_F(PhoneArtifactsTest, DatabaseFailureIsInternal) {
  OpenLinkDatabase broken = [] { return Result<storage::Connection>(fail("db is gone")); };
  Frame reply = link_artifact_info_reply(1, read_artifact_info(broken, "t", "a"));
  ASSERT_TRUE(reply.err);
  EXPECT_EQ(reply.err->code, "internal");
  EXPECT_EQ(reply.err->message, "db is gone");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
