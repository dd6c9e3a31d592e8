// Media nodes of workflows as the window runs them: a local cut-out whose background pixels
// come back transparent, a vector cover with its 1080 x 1440 PNG, its SVG and its media job
// row, an AI cut-out that fails plainly where no media provider exists, and the media job reads.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/page_playtest/image_intake.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/polling.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pp = commands::page_playtest;

class WorkflowMediaChannelTest : public testing::DesktopChannelTest {
 protected:
  WorkflowMediaChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // A one-node workflow whose node input is the run's input, started and run to its end.
  bj::value run_one_node(const std::string& capability, const bj::object& input) {
    bj::object map;
    for (const auto& [key, value] : input) map[key] = fmt::format("$.run.input.{}", key);
    const bj::value payload =
        bj::object{{"name", capability},
                   {"nodes", bj::array{bj::object{{"id", "n"},
                                                  {"type", "capability"},
                                                  {"name", "N"},
                                                  {"capabilityId", capability},
                                                  {"inputMap", map}}}}};
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    if (!created.is_object()) return nullptr;
    const bj::value started =
        ok("workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", input}});
    if (!started.is_object()) return nullptr;
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      detail = ok("workflow_run_get", bj::object{{"runId", started.at("runId")}});
      const auto status = detail.at("run").at("status").as_string();
      return status == "success" || status == "failed";
    })) << bj::serialize(detail);
    return detail;
  }
  static pp::RgbaImage read_png(const fs::path& path) {
    const std::string bytes = testing::read_file(path);
    auto img = pp::decode_checked_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "x");
    EXPECT_TRUE(img) << path;
    return img ? *img : pp::RgbaImage{};
  }
};

TEST_F(WorkflowMediaChannelTest, ALocalCutoutClearsTheBackgroundAndKeepsTheSubject) {
  // 12 x 12: a light background and a dark 4 x 4 square in the middle.
  pp::RgbaImage img;
  img.width = img.height = 12;
  img.pixels.assign(12 * 12 * 4, 250);
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  for (std::uint32_t y = 4; y < 8; ++y)
    for (std::uint32_t x = 4; x < 8; ++x)
      for (int c = 0; c < 3; ++c) img.pixels[(y * 12 + x) * 4 + c] = 10;
  const auto png = *pp::encode_png(img);
  const fs::path source = temp_path() / "product.png";
  testing::write_file(source,
                      std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));

  start_desktop();
  const bj::value detail = run_one_node(
      "image.cutout", bj::object{{"imagePath", source.string()}, {"cutoutAdapter", "local"}});
  ASSERT_TRUE(detail.is_object());
  ASSERT_EQ(detail.at("run").at("status"), "success") << bj::serialize(detail);
  const auto& output = detail.at("nodeRuns").at(0).at("output");
  EXPECT_EQ(output.at("cutoutAdapter"), "nuvra-local-edge-connected-cutout-v1");
  const fs::path written(std::string(output.at("artifactPath").as_string()));
  EXPECT_EQ(written.parent_path().parent_path().filename(), "media") << written;
  const pp::RgbaImage cut = read_png(written);
  ASSERT_EQ(cut.width, 12u);
  ASSERT_EQ(cut.height, 12u);
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return cut.pixels[(y * 12 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(11, 6), 0);
  EXPECT_EQ(alpha(3, 3), 0);
  EXPECT_EQ(alpha(4, 4), 255);
  EXPECT_EQ(alpha(7, 7), 255);
  EXPECT_EQ(output.at("mediaArtifact").at("metadata").at("removedPixels"), 144 - 16);
}

TEST_F(WorkflowMediaChannelTest, AnAiCutoutWithoutAMediaProviderFailsWithItsCode) {
  const fs::path source = temp_path() / "product.png";
  pp::RgbaImage img;
  img.width = img.height = 4;
  img.pixels.assign(4 * 4 * 4, 200);
  const auto png = *pp::encode_png(img);
  testing::write_file(source,
                      std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  start_desktop();
  const bj::value detail = run_one_node("image.cutout", bj::object{{"imagePath", source.string()}});
  ASSERT_TRUE(detail.is_object());
  EXPECT_EQ(detail.at("run").at("status"), "failed");
  const std::string node = bj::serialize(detail.at("nodeRuns").at(0));
  // The request reaches the media submission, which finds no provider configured.
  EXPECT_NE(node.find("image_cutout_failed: 尚未配置可用于媒体生成的 provider"), std::string::npos)
      << node;
}

TEST_F(WorkflowMediaChannelTest, AVectorCoverWritesItsPngSvgAndJobRow) {
  start_desktop();
  const auto today = local_date_text(std::chrono::system_clock::now()).value_or("");
  const bj::value detail = run_one_node(
      "image.vector_cover.render",
      bj::object{{"title", "新模型发布"},
                 {"summary", "简短总结。"},
                 {"sourceName", "OpenAI"},
                 {"sourceUrl", "https://openai.com/news/x"},
                 {"publishedAt", today},
                 {"searchHits", bj::array{bj::object{{"url", "https://openai.com/news/x"}}}}});
  ASSERT_TRUE(detail.is_object());
  ASSERT_EQ(detail.at("run").at("status"), "success") << bj::serialize(detail);
  // The node keeps the cover's two artifacts, each with its contract.
  const bj::array& artifacts = detail.at("nodeRuns").at(0).at("artifacts").as_array();
  std::vector<std::string> contracts;
  for (const bj::value& a : artifacts) {
    if (const bj::value* c = a.as_object().if_contains("artifactContractId"))
      contracts.emplace_back(c->as_string());
  }
  EXPECT_EQ(contracts, (std::vector<std::string>{"image_board", "cover_svg"}))
      << bj::serialize(artifacts);
  const std::string cover_id(detail.at("nodeRuns").at(0).at("output").at("artifactId").as_string());
  EXPECT_EQ(artifacts.at(0).at("id").as_string(), cover_id);
  EXPECT_EQ(artifacts.at(1).at("id").as_string(), cover_id + "-svg");
  EXPECT_EQ(artifacts.at(1).at("mimeType"), "image/svg+xml");

  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  auto rows =
      db->prepare("SELECT preview_json, metadata_json, status FROM media_jobs WHERE run_id = ?1");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->bind_text(1, std::string(detail.at("run").at("id").as_string())));
  ASSERT_EQ(*rows->step(), storage::StepResult::kRow);
  EXPECT_EQ(rows->column_text(2), "ready");
  const auto preview = bj::parse(rows->column_text(0));
  const auto metadata = bj::parse(rows->column_text(1));
  const pp::RgbaImage cover = read_png(std::string(preview.at("absolutePath").as_string()));
  EXPECT_EQ(cover.width, 1080u);
  EXPECT_EQ(cover.height, 1440u);
  const std::string svg = testing::read_file(std::string(metadata.at("svgSourcePath").as_string()));
  EXPECT_NE(svg.find("新模型发布"), std::string::npos);
  EXPECT_NE(svg.find("OpenAI"), std::string::npos);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The window follows generation jobs with the same reads tavrel's bridge serves.
TEST_F(WorkflowMediaChannelTest, MediaJobsAreListedReadAndAskedForRecovery) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // job-1 finished before recovery checkpoints: its storage record names a PNG under the data
  // folder's workspace.
  fs::create_directories(data_dir() / "workspace");
  const fs::path result =
      fs::canonical(data_dir() / "workspace") / ".nuvra/artifacts/media/run-a/art-1.png";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  testing::write_file(result, png);
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    for (int i = 0; i < 3; ++i) {
      domain::workflow_capabilities::MediaJobRecord job;
      job.id = fmt::format("job-{}", i);
      job.capability_id = "image.generate";
      job.kind = "image";
      job.status = i == 1 ? "ready" : "pending";
      job.run_id = "run-a";
      if (i == 1) {
        job.artifact_id = "art-1";
        job.storage = bj::object{{"absolutePath", result.string()},
                                 {"mimeType", "image/png"},
                                 {"sizeBytes", png.size()}};
      }
      if (i == 2) job.artifact_id = "a b";
      ASSERT_TRUE(domain::workflow_capabilities::insert_media_job(*db, job));
    }
  }
  start_desktop();
  const bj::value all = ok("list_media_jobs", bj::object());
  ASSERT_TRUE(all.is_array()) << bj::serialize(all);
  EXPECT_EQ(all.as_array().size(), 3u);
  const bj::value run =
      ok("list_media_jobs", bj::object{{"query", bj::object{{"runId", "run-a"}, {"limit", 2}}}});
  ASSERT_TRUE(run.is_array()) << bj::serialize(run);
  ASSERT_EQ(run.as_array().size(), 2u);
  EXPECT_EQ(run.as_array()[0].at("id"), "job-1");
  EXPECT_NE(refused("list_media_jobs", bj::object{{"query", bj::object{{"limit", -1}}}}), "");
  EXPECT_EQ(ok("get_media_job", bj::object{{"jobId", "job-2"}}).at("status"), "pending");
  EXPECT_TRUE(ok("get_media_job", bj::object{{"jobId", "job-9"}}).is_null());
  EXPECT_EQ(refused("get_media_job_recovery", bj::object{{"jobId", "job-9"}}), "media_job_missing");
  EXPECT_EQ(bj::serialize(ok("get_media_job_recovery", bj::object{{"jobId", " job-0 "}})),
            R"({"schemaVersion":1,"jobId":"job-0","artifactId":null,"projectId":null,)"
            R"("recordVersion":0,"primaryAction":null,"allowedActions":[],)"
            R"("reasonCodes":["media_recovery_artifact_identity_missing"],)"
            R"("localFileAvailable":false,"projectionRegistered":false,"outputSynced":false,)"
            R"("originalQueryAvailable":false,"regenerationAllowed":false})");
  EXPECT_EQ(bj::serialize(ok("get_media_job_recovery", bj::object{{"jobId", "job-1"}})),
            R"({"schemaVersion":1,"jobId":"job-1","artifactId":"art-1","projectId":null,)"
            R"("recordVersion":0,"primaryAction":"repair_projection",)"
            R"("allowedActions":["restore_result","repair_projection"],"reasonCodes":[],)"
            R"("localFileAvailable":true,"projectionRegistered":false,"outputSynced":false,)"
            R"("originalQueryAvailable":false,"regenerationAllowed":true})");
  EXPECT_EQ(refused("get_media_job_recovery", bj::object{{"jobId", "job-2"}}),
            "artifactId contains unsupported path characters");
}

}  // namespace
}  // namespace nuvra
