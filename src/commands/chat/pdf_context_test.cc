// PDF context through the command: a small PDF the test writes (two pages of text, one blank),
// read by the real Poppler tools.
#include "commands/chat/pdf_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "testing/commands/command_harness.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;

// A PDF with one page per text (an empty text gives a page without a text layer) and a title.
std::string small_pdf(const std::vector<std::string>& pages, std::string_view title) {
  // An object's number is its position here plus one, so the order of the pushes matters: 1 is the
  // catalog, 2 the page tree, 3 the font and 4 the information with the title. Page i is then 5 +
  // 2i and its content 6 + 2i; three pages are 5, 7 and 9, with contents 6, 8 and 10.
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 5 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back(fmt::format("<< /Title ({}) >>", title));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
        ">> >> /Contents {} 0 R >>",
        6 + 2 * i));
    // The page's text, like the title above, goes between parentheses unescaped, so it must not
    // contain parentheses or backslashes.
    const std::string stream = pages[i].empty()
                                   ? std::string()
                                   : fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", pages[i]);
    // The length covers the stream alone, without the line breaks put around it.
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte position where each object begins, so it is noted
    // before the object is appended.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // The count is one higher than the number of objects because entry 0, the head of the free list,
  // comes first. The format wants entries of exactly 20 bytes, which is why there is a space
  // before each line break.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info 4 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

class PdfContextTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base class prepares the environment first, so that the harness is created inside it.
    TestEnvironment::SetUp();
    harness_ = std::make_unique<testing::CommandHarness>();
  }
  testing::CommandOutcome call(std::string command, const bj::value& args) {
    return harness_->call(std::move(command), bj::serialize(args));
  }
  std::unique_ptr<testing::CommandHarness> harness_;
};

TEST_F(PdfContextTest, PagesBecomeSnippetsAndTheRecordKeepsItsKeys) {
  const std::string pdf = small_pdf({"Quarterly   revenue grew", "", "Costs fell"}, "Report Q3");
  // The input is given as an array here, which fills the record's fields by position: name, path,
  // content type and bytes. The null leaves the path unset, so the bytes are used.
  auto answer = call("extract_pdf_context",
                     bj::object{{"input", bj::array{"q3.pdf", nullptr, "application/pdf",
                                                    bj::string(base64_encode(pdf))}}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const bj::value v = bj::parse(answer.json);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  // The keys are compared as a list because their order is part of what the record promises.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "preview", "textContent", "pageCount", "title",
                                            "metadata", "pageRefs", "citations", "extraction"}));
  // The blank second page counts here but gets no citation, and the third page keeps its number 3.
  EXPECT_EQ(v.at("pageCount"), 3);
  EXPECT_EQ(v.at("title"), "Report Q3");
  // The run of spaces inside the first page's text shrinks to a single space in its snippet.
  EXPECT_EQ(bj::serialize(v.at("citations")),
            R"([{"page":1,"snippet":"Quarterly revenue grew"},{"page":3,"snippet":"Costs fell"}])");
  EXPECT_EQ(bj::serialize(v.at("pageRefs")), R"(["q3.pdf#page=1","q3.pdf#page=3"])");
  EXPECT_EQ(v.at("textContent"),
            "# PDF Context: Report Q3\nFile: q3.pdf\nPages: 3\nExtraction: text layer; OCR "
            "fallback not enabled\n\nSummary: Bounded PDF context generated from page-level "
            "snippets.\n\nPage refs:\n- p.1: Quarterly revenue grew\n- p.3: Costs fell");
  EXPECT_EQ(v.at("extraction").at("truncated"), false);
  // Metadata values stay the text that the tool printed, unlike the numeric page count.
  EXPECT_EQ(v.at("metadata").at("Pages"), "3");
}

TEST_F(PdfContextTest, RefusalsKeepTheirTexts) {
  const std::string blank = base64_encode(small_pdf({""}, "Empty"));
  // The expected texts also show the order of the checks. "notes.txt" is refused before its bytes
  // are looked at, while the same name with a PDF content type, padded and in mixed case, gets as
  // far as the decoding error. The blank name is replaced by "document.pdf" in the message.
  struct Case {
    bj::object input;
    std::string error;
  } cases[] = {
      {{{"name", "a.pdf"}}, "PDF context extraction needs a file path or PDF bytes"},
      {{{"name", "notes.txt"}, {"dataBase64", "AA=="}},
       "Unsupported PDF context file type: notes.txt"},
      {{{"name", "  "}, {"dataBase64", bj::string(blank)}},
       "No extractable text layer was found in document.pdf. OCR fallback is not enabled yet."},
      {{{"name", "x.pdf"}, {"dataBase64", "bm90IGEgcGRm"}}, "PDF text extraction failed: "},
      {{{"name", "x.pdf"}, {"dataBase64", "@@not base64@@"}}, "Failed to parse PDF file content: "},
      {{{"name", "notes.txt"}, {"contentType", " Application/PDF "}, {"dataBase64", "@@"}},
       "Failed to parse PDF file content: "},
      {{{"name", "report.PDF"}, {"dataBase64", "@@"}}, "Failed to parse PDF file content: "},
  };
  for (const Case& c : cases) {
    auto answer = call("extract_pdf_context", bj::object{{"input", c.input}});
    ASSERT_FALSE(answer.ok) << bj::serialize(c.input);
    const std::string error = answer.error();
    // Only the beginning is compared, since the decoding and pdftotext errors go on with a cause
    // of their own.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST_F(PdfContextTest, MoreThanSixteenPagesWithTextAreCutAndMarked) {
  std::vector<std::string> pages;
  // All eighteen pages have text, so the last two are dropped, and that alone has to set the
  // truncated mark: the snippets are far too short to be cut.
  for (int i = 1; i <= 18; ++i) pages.push_back(fmt::format("Page text {}", i));
  std::filesystem::create_directories(data_dir());
  const std::string path = (data_dir() / "long.pdf").string();
  // This PDF is read by its path, not from staged bytes. The temporary stream is closed at the end
  // of the statement, so the file is complete before the call.
  std::ofstream(path, std::ios::binary) << small_pdf(pages, "Long");
  auto answer = call("extract_pdf_context",
                     bj::object{{"input", bj::object{{"path", path}, {"name", "long.pdf"}}}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const bj::value v = bj::parse(answer.json);
  EXPECT_EQ(v.at("citations").as_array().size(), 16u);
  EXPECT_EQ(v.at("pageRefs").as_array().size(), 16u);
  EXPECT_EQ(v.at("extraction").at("truncated"), true);
}

TEST_F(PdfContextTest, LongPagesAreClippedAndTitleEqualToTheNameGivesNoFileLine) {
  // Stand-in tools: page 1 is blank, page 2 holds 600 characters over two lines.
  const std::filesystem::path tools = temp_path() / "tools";
  std::filesystem::create_directories(tools);
  // Writes a shell script, makes it executable and points the matching variable at it, so
  // "pdfinfo" sets NUVRA_PDFINFO_PATH and any other name the one for pdftotext.
  const auto script = [&](const char* name, const std::string& body) {
    std::ofstream(tools / name) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(tools / name, std::filesystem::perms::owner_all);
    env_.set(std::string("NUVRA_") + (name == std::string("pdfinfo") ? "PDFINFO" : "PDFTOTEXT") +
                 "_PATH",
             (tools / name).string());
  };
  // The Author line has no value, so it is expected to be missing from the metadata.
  script("pdfinfo", "printf 'Title:   same.pdf\\nAuthor:\\nPages: 2\\n'\n");
  // The first page is only white space up to the form feed. The second has 300 letters, a blank
  // line and 299 more, which makes 300 + 1 + 299 = 600 characters once the lines are joined by a
  // space.
  script("pdftotext",
         "printf '  \\n\\f'; head -c 300 /dev/zero | tr '\\0' w; printf '\\n   \\n';"
         " head -c 299 /dev/zero | tr '\\0' w; printf '\\n\\f'\n");
  auto answer =
      call("extract_pdf_context",
           bj::object{{"input", bj::object{{"name", "same.pdf"}, {"dataBase64", "AAAA"}}}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const bj::value v = bj::parse(answer.json);
  EXPECT_EQ(v.at("pageRefs"), bj::value(bj::array{"same.pdf#page=2"}));
  const std::string snippet(v.at("citations").at(0).at("snippet").as_string());
  // The cut at 520 characters falls in the second line: 300 letters, the joining space and 219
  // letters, followed by the ellipsis.
  EXPECT_EQ(snippet, std::string(300, 'w') + " " + std::string(219, 'w') + "…");
  // Only one page is cited, so the mark can come only from the cut snippet.
  EXPECT_EQ(v.at("extraction").at("truncated"), true);
  EXPECT_EQ(v.at("pageCount"), 2);
  EXPECT_EQ(bj::serialize(v.at("metadata")), R"({"Pages":"2","Title":"same.pdf"})");
  // The title equals the file name, so a separate line for the file would only repeat the heading.
  EXPECT_EQ(std::string(v.at("textContent").as_string()).find("File: "), std::string::npos);
}

TEST_F(PdfContextTest, FailingPdftotextWithoutDetailsSaysSo) {
  const std::filesystem::path tool = temp_path() / "pdftotext";
  std::filesystem::create_directories(temp_path());
  // The script fails without writing to its error output, which leaves no detail to quote and
  // brings out the fallback wording.
  std::ofstream(tool) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  env_.set("NUVRA_PDFTOTEXT_PATH", tool.string());
  // A temporary folder of this test's own: other tests stage their copies meanwhile.
  const std::filesystem::path tmp = temp_path() / "tmp";
  std::filesystem::create_directories(tmp);
  // The system's temporary folder is looked up through TMPDIR, so the staged copy is made in this
  // folder and would be found there if it were left behind.
  env_.set("TMPDIR", tmp.string());
  auto answer = call("extract_pdf_context",
                     bj::object{{"input", bj::object{{"name", "a.pdf"}, {"dataBase64", "AAAA"}}}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "PDF text extraction failed: pdftotext returned no error details");
  // The staged copy is gone once the extraction ends.
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    EXPECT_EQ(entry.path().filename().string().find("nuvra-pdf-context-"), std::string::npos)
        << entry.path();
  }
}

// The variables name the programs exactly: one that names nothing is not replaced by the
// machine's own Poppler tools.
TEST_F(PdfContextTest, ToolVariablesAreUsedAsSetWithoutFallingBackToPath) {
  const std::string pdf = base64_encode(small_pdf({"Only page"}, "Named"));
  const bj::object input{{"name", "a.pdf"}, {"dataBase64", bj::string(pdf)}};
  const std::string missing = (temp_path() / "no-such-tool").string();

  // Only pdfinfo is out of reach at first. The call still succeeds, with the count and title null
  // and the metadata an empty object.
  env_.set("NUVRA_PDFINFO_PATH", missing);
  auto without_info = call("extract_pdf_context", bj::object{{"input", input}});
  ASSERT_TRUE(without_info.ok) << without_info.json;
  const bj::value v = bj::parse(without_info.json);
  EXPECT_TRUE(v.at("pageCount").is_null());
  EXPECT_TRUE(v.at("title").is_null());
  EXPECT_TRUE(v.at("metadata").as_object().empty());
  // Without a title the heading falls back to the file name.
  EXPECT_TRUE(std::string(v.at("textContent").as_string()).starts_with("# PDF Context: a.pdf\n"));

  // The text tool, unlike pdfinfo, cannot be done without: when it does not start, the whole call
  // fails.
  env_.set("NUVRA_PDFTOTEXT_PATH", missing);
  auto without_text = call("extract_pdf_context", bj::object{{"input", input}});
  ASSERT_FALSE(without_text.ok);
  EXPECT_TRUE(without_text.error().starts_with("PDF text extraction requires Poppler pdftotext. "))
      << without_text.error();
}

}  // namespace
}  // namespace nuvra::commands::chat
