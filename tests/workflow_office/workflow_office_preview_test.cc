// Word and Excel files written by workflow nodes of head-less nuvra_desktop, run through its
// outside test channel: each node's preview is a live artifact package whose pages the
// machine's LibreOffice and Poppler drew, recorded in the package's manifest.
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/page_playtest/image_intake.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pp = commands::page_playtest;

// Guards against a hung run; not a speed goal.
constexpr auto kRunLimit = std::chrono::seconds(180);

class WorkflowOfficeChannelTest : public testing::DesktopChannelTest {
 protected:
  WorkflowOfficeChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("HOME", (temp_path() / "home").string());
    // The built-in writers, whatever Node the machine has; LibreOffice and Poppler are the
    // machine's own, found on PATH.
    env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", (temp_path() / "missing.mjs").string());
    env_.unset("NUVRA_LIBREOFFICE_PATH");
    env_.unset("NUVRA_SOFFICE_PATH");
    env_.unset("NUVRA_PDFTOPPM_PATH");
  }

  // A one-node workflow with literal inputs, run to its end; the node's output.
  bj::value run_node(const std::string& capability, const bj::object& inputs) {
    bj::object map;
    for (const auto& [key, value] : inputs) map[key] = bj::serialize(value);
    const bj::value payload =
        bj::object{{"name", capability},
                   {"nodes", bj::array{bj::object{{"id", "n"},
                                                  {"type", "capability"},
                                                  {"name", "N"},
                                                  {"capabilityId", capability},
                                                  {"inputMap", std::move(map)}}}}};
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    if (!created.is_object()) return nullptr;
    const bj::value started = ok("workflow_run_start", bj::object{{"workflowId", created.at("id")},
                                                                  {"input", bj::object{}}});
    if (!started.is_object()) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      bj::value detail = ok("workflow_run_get", bj::object{{"runId", started.at("runId")}});
      const auto& status = detail.at("run").at("status");
      if (status == "failed") {
        ADD_FAILURE() << bj::serialize(detail);
        return nullptr;
      }
      if (status == "success") return detail.at("nodeRuns").at(0).at("output");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << capability << " did not end";
    return nullptr;
  }

  // The node's page pictures: each a whole PNG with ink on it, listed in the package's
  // manifest with the PDF they were drawn from. The first page's picture.
  pp::RgbaImage check_pages(const bj::value& live) {
    EXPECT_EQ(live.at("renderStatus"), "rendered") << bj::serialize(live);
    const bj::array& pages = live.at("pageImages").as_array();
    EXPECT_FALSE(pages.empty()) << bj::serialize(live);
    if (pages.empty()) return {};
    const fs::path manifest_path(std::string(live.at("manifestPath").as_string()));
    auto manifest = json::parse(testing::read_file(manifest_path));
    EXPECT_TRUE(manifest);
    if (!manifest) return {};
    const bj::value& preview = manifest->at("preview").at("pagePreview");
    EXPECT_EQ(preview.at("pageCount").to_number<std::size_t>(), pages.size());
    EXPECT_TRUE(
        fs::exists(manifest_path.parent_path() / std::string(preview.at("pdfPath").as_string())));
    std::vector<pp::RgbaImage> images;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const fs::path page(std::string(pages[i].as_string()));
      EXPECT_EQ(manifest_path.parent_path() /
                    std::string(preview.at("pages").at(i).at("imagePath").as_string()),
                page);
      const std::string bytes = testing::read_file(page);
      auto image = pp::decode_checked_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                            page.string());
      EXPECT_TRUE(image) << page;
      if (image) images.push_back(std::move(*image));
    }
    if (images.empty()) return {};
    std::size_t dark = 0;
    const pp::RgbaImage& first = images.front();
    for (std::size_t i = 0; i + 3 < first.pixels.size(); i += 4) {
      if (first.pixels[i] < 128 && first.pixels[i + 1] < 128 && first.pixels[i + 2] < 128) ++dark;
    }
    EXPECT_GT(dark, 50u) << "the first page is blank";
    return first;
  }
};

TEST_F(WorkflowOfficeChannelTest, WordAndExcelOutputsArePreviewedAsPagePictures) {
  start_desktop();
  const bj::value doc = run_node(
      "office.document.create",
      bj::object{{"title", "Quarterly plan"},
                 {"content", "Revenue grew in every region.\nHiring continues in spring."}});
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.at("projectDelivery").at("eligible"), true) << bj::serialize(doc);
  const pp::RgbaImage page = check_pages(doc.at("liveArtifact"));
  // A Word page at the preview's 96 dots an inch: portrait, a little over 800 wide.
  EXPECT_GT(page.height, page.width);
  EXPECT_GT(page.width, 700u);

  const bj::value sheet = run_node(
      "spreadsheet.create",
      bj::object{
          {"workbook",
           bj::object{
               {"sheets", bj::array{bj::object{
                              {"name", "Data"},
                              {"columns", bj::array{bj::object{{"key", "m"}, {"label", "Month"}},
                                                    bj::object{{"key", "v"}, {"label", "Value"}}}},
                              {"rows", bj::array{bj::array{"Jan", 1}, bj::array{"Feb", 2}}}}}}}}});
  ASSERT_TRUE(sheet.is_object());
  EXPECT_TRUE(std::string_view(sheet.at("artifactPath").as_string()).ends_with(".xlsx"));
  check_pages(sheet.at("liveArtifact"));
}

TEST_F(WorkflowOfficeChannelTest, AnEditNodeDeliversACheckedWorkbookAndItsReport) {
  start_desktop();
  const bj::value created = run_node(
      "spreadsheet.create",
      bj::object{{"workbook",
                  bj::object{{"sheets", bj::array{bj::object{
                                            {"name", "Data"},
                                            {"columns", bj::array{bj::object{{"key", "m"}},
                                                                  bj::object{{"key", "v"}}}},
                                            {"rows", bj::array{bj::array{"Jan", 1}}}}}}}}});
  ASSERT_TRUE(created.is_object());
  const std::string source(created.at("artifactPath").as_string());
  const std::string source_bytes = testing::read_file(source);

  const bj::value edited = run_node(
      "spreadsheet.edit",
      bj::object{{"sourcePath", source},
                 {"outputFileName", "plan: v2"},
                 {"patches", bj::array{bj::object{{"range", "B2"},
                                                  {"formulas", bj::array{bj::array{"=1+41"}}}}}}});
  ASSERT_TRUE(edited.is_object());
  EXPECT_EQ(edited.at("operation"), "edit") << bj::serialize(edited);
  EXPECT_EQ(edited.at("validation").at("status"), "passed");
  EXPECT_EQ(edited.at("validation").at("recalculateOnOpen"), true);
  const fs::path output(std::string(edited.at("artifactPath").as_string()));
  EXPECT_EQ(output.filename(), "plan- v2.xlsx");
  const auto report = json::parse(testing::read_file(std::string(edited.at("reportPath").as_string())));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("runner"), "nuvra.spreadsheet.ooxml.runner.v2");
  EXPECT_EQ(report->at("outputPath"), bj::value(output.string()));
  EXPECT_EQ(testing::read_file(source), source_bytes);
}

}  // namespace
}  // namespace nuvra
