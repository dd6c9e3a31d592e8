// The helpers built ahead of their subsystems, as tables of their edge cases: text recognition
// without the service, ingest job cancels, update cache files, MCP install options, cloud usage
// rows and the small record conversions.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/shared_helpers/cloud_usage_rows.h"
#include "domain/shared_helpers/mcp_install_options.h"
#include "domain/shared_helpers/record_conversions.h"
#include "domain/shared_helpers/update_cache_files.h"
#include "domain/shared_helpers/video_editor_job_test_fakes.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "domain/shared_helpers/vision_ocr.h"
#include "platform/computer_use.h"
#include "platform/override.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/shared_record_keys.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class HelpersTest : public testing::TestEnvironment {};

// A service that answers from a script, counting its calls.
class ScriptedService : public platform::ComputerUseService {
 public:
  std::expected<bj::value, platform::ComputerUseError> call(
      std::string_view, const bj::value& request) const override {
    ++calls;
    last_request = request;
    if (transient_failures > 0) {
      --transient_failures;
      return std::unexpected(
          platform::ComputerUseError{platform::ComputerUseError::Kind::kClosedMidFrame, ""});
    }
    return answer;
  }
  bj::value answer;
  mutable int calls = 0;
  mutable int transient_failures = 0;
  mutable bj::value last_request;
};

TEST_F(HelpersTest, OcrWithoutTheServiceSkipsEveryPage) {
  const std::string image = (temp_path() / "a.png").string();
  testing::write_file(image, "png");
  VisionOcrExtractInput input;
  input.sources = {{"image_path", image, 3, {}}, {"image_path", "   ", {}, {}}};
  const VisionOcrExtractResult result = run_vision_ocr_extraction(input);
  EXPECT_EQ(result.status, "skipped");
  ASSERT_EQ(result.pages.size(), 2u);
  EXPECT_EQ(result.pages[0].diagnostics[0].reason_code, "ocr_service_unavailable");
  EXPECT_EQ(result.pages[0].diagnostics[0].summary,
            "OCR service unavailable: computer-use service is unavailable: computer-use service is "
            "only supported on macOS");
  EXPECT_EQ(result.pages[0].engine, "macos_vision");
  EXPECT_EQ(result.pages[0].page_index, 3u);
  EXPECT_EQ(result.pages[1].source_ref, "");
  EXPECT_EQ(result.pages[1].diagnostics[0].source_ref, std::nullopt);
  EXPECT_EQ(result.diagnostics.size(), 2u);
  EXPECT_EQ(result.redaction.max_regions, 96u);
  EXPECT_EQ(
      to_json_text(result.redaction),
      R"({"rawImageReturned":false,"rawImagePersistedByOcr":false,"rawOcrPayloadIncluded":false,"secretsIncluded":false,"maxRegions":96})");
  EXPECT_EQ(run_vision_ocr_extraction({}).diagnostics[0].reason_code, "ocr_source_missing");
}

TEST_F(HelpersTest, OcrLimitsLanguagesSizesAndRetries) {
  ScriptedService service;
  service.answer = *json::parse(R"({"status":"odd","engine":"e","imageWidth":10,"imageHeight":20,
      "regions":[{"text":" one "},{"text":"  "},{"text":"two"}]})");
  platform::ScopedOverride<const platform::ComputerUseService> use(service);
  set_ocr_retry_pause_unit_for_testing(std::chrono::microseconds(1));
  const std::string image = (temp_path() / "a.png").string();
  testing::write_file(image, std::string(4000000, 'x'));
  const std::string big = (temp_path() / "b.png").string();
  testing::write_file(big, std::string(4000001, 'x'));

  for (auto [given, limit] : std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>>{
           {0u, 1u}, {500u, 160u}, {std::nullopt, 96u}, {7u, 7u}}) {
    VisionOcrExtractInput input;
    input.max_regions = given;
    input.languages = std::vector<std::string>{" ", "fr"};
    input.sources = {{"image_path", image, {}, {}}};
    const auto result = run_vision_ocr_extraction(input);
    EXPECT_EQ(result.redaction.max_regions, limit);
    EXPECT_EQ(service.last_request.at("maxRegions").to_number<std::uint32_t>(), limit);
    EXPECT_EQ(json::write(service.last_request.at("languages")), R"(["fr"])");
    EXPECT_EQ(result.status, "completed");
    EXPECT_EQ(result.pages[0].status, "completed");
    EXPECT_EQ(result.pages[0].text, "one\ntwo");
    EXPECT_EQ(result.pages[0].regions.size(), 3u);
  }
  VisionOcrExtractInput mixed;
  mixed.languages = std::vector<std::string>{};
  mixed.sources = {{"image_path", image, {}, {}}, {"image_path", big, {}, {}}};
  const auto degraded = run_vision_ocr_extraction(mixed);
  EXPECT_EQ(json::write(service.last_request.at("languages")), R"(["en-US"])");
  EXPECT_EQ(degraded.status, "degraded");
  EXPECT_EQ(degraded.pages[1].diagnostics[0].reason_code, "ocr_image_too_large");

  VisionOcrExtractInput many;
  for (int i = 0; i < 30; ++i) many.sources.push_back({"image_path", image, {}, {}});
  EXPECT_EQ(run_vision_ocr_extraction(many).pages.size(), 24u);

  // Transient errors are retried up to five attempts in all.
  service.calls = 0;
  service.transient_failures = 4;
  VisionOcrExtractInput one;
  one.sources = {{"image_path", image, {}, {}}};
  EXPECT_EQ(run_vision_ocr_extraction(one).status, "completed");
  EXPECT_EQ(service.calls, 5);
  service.calls = 0;
  service.transient_failures = 5;
  EXPECT_EQ(run_vision_ocr_extraction(one).status, "skipped");
  EXPECT_EQ(service.calls, 5);

  const auto quality = ocr_page_quality(degraded.pages[1]);
  EXPECT_EQ(quality.reason_code, "ocr_image_too_large");
  EXPECT_EQ(quality.page_index, 0u);
  auto sources = ocr_slide_image_sources({{"/s/1.png", 4}});
  EXPECT_EQ(sources[0].kind, "image_path");
  EXPECT_EQ(sources[0].mime_type, "image/png");
  EXPECT_EQ(sources[0].page_index, 4u);
}

TEST(SharedHelpersKeys, OcrRecordsFollowTheSharedKeyTables) {
  const auto keys_of = [](const bj::value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.emplace_back(m.key());
    return keys;
  };
  const auto table = [](std::string_view name) {
    std::vector<std::string> keys;
    for (std::string_view k : shared_record_keys(name)->keys) keys.emplace_back(k);
    return keys;
  };
  EXPECT_EQ(keys_of(*json::parse(to_json_text(VisionOcrSource{}))), table("VisionOcrSource"));
  EXPECT_EQ(keys_of(*json::parse(to_json_text(VisionOcrExtractInput{}))),
            table("VisionOcrExtractInput"));
}

TEST(VideoEditorJobs, CancelEvictionAndStreams) {
  job_fakes::FilelessJobStore store;
  platform::ScopedOverride<const VideoEditorJobStore> use(store);
  clear_ingest_jobs_for_testing();
  VideoEditorIngestJobRecord queued;
  queued.job_id = "q";
  queued.status = "queued";
  queued.progress_percent = 40;
  queued.queued_at = "2025-01-01T00:00:00+00:00";
  put_ingest_job(queued);
  auto cancelled = cancel_ingest_job("q");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->stage, "cancelled");
  EXPECT_TRUE(cancelled->finished_at);
  EXPECT_EQ(cancelled->progress_percent, 40);
  ASSERT_EQ(cancelled->log.size(), 1u);
  EXPECT_TRUE(cancelled->log[0].ends_with(" cancelled by user"));
  // A finished job stays as it is; an unknown one is nothing.
  EXPECT_EQ(cancel_ingest_job("q")->log.size(), 1u);
  EXPECT_FALSE(cancel_ingest_job("nope"));
  VideoEditorIngestJobRecord negative = queued;
  negative.job_id = "n";
  negative.status = "running";
  negative.progress_percent = std::nan("");
  put_ingest_job(negative);
  EXPECT_EQ(cancel_ingest_job("n")->progress_percent, 0);

  clear_ingest_jobs_for_testing();
  for (int i = 0; i < 130; ++i) {
    VideoEditorIngestJobRecord done;
    done.job_id = "done-" + std::to_string(i);
    done.status = "succeeded";
    done.queued_at = fmt::format("2025-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60);
    put_ingest_job(done);
  }
  for (int i = 0; i < 5; ++i) {
    VideoEditorIngestJobRecord live;
    live.job_id = "live-" + std::to_string(i);
    live.status = "running";
    live.queued_at = "2000-01-01T00:00:00+00:00";
    put_ingest_job(live);
  }
  ASSERT_TRUE(cancel_ingest_job("done-100"));
  EXPECT_EQ(ingest_job_count(), 128u + 5u);
  EXPECT_FALSE(find_ingest_job("done-0"));
  EXPECT_FALSE(find_ingest_job("done-1"));
  EXPECT_TRUE(find_ingest_job("done-2"));
  EXPECT_TRUE(find_ingest_job("live-4"));

  auto history =
      refresh_active_render_history({*json::parse(R"({"jobId":"a","status":"succeeded"})"),
                                     *json::parse(R"({"jobId":"gone","status":"running"})")});
  EXPECT_EQ(history.error().text(), "Video editor render job not found: gone");
  const bj::array streams =
      json::parse(
          R"([{"codec_type":"video"},{"codec_type":"audio"},{"codec_type":"audio"},"x",{"codec_type":"Video"}])")
          ->as_array();
  EXPECT_EQ(count_video_streams(streams), 1u);
  EXPECT_EQ(count_audio_streams(streams), 2u);
  EXPECT_EQ(first_video_stream(streams), &streams[0]);
}

TEST_F(HelpersTest, UpdateCacheFilesAndTheirLimits) {
  const fs::path cache = temp_path() / "cache" / "pkg.bin";
  const ReleaseIdentity identity{"2.0.0", "1.0.0", "windows-x86_64", "https://u/p", "sig"};
  ASSERT_TRUE(save_app_update_cache(cache, identity, "package-bytes"));
  const std::string file = testing::read_file(cache);
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i)
    n = (n << 8) | static_cast<unsigned char>(file[static_cast<std::size_t>(i)]);
  auto header = json::parse(file.substr(8, n));
  ASSERT_TRUE(header) << file.substr(8, n);
  EXPECT_EQ(file.substr(8 + n), "package-bytes");
  EXPECT_EQ(header->at("size").to_number<std::uint64_t>(), 13u);
  const Sha256Digest digest = sha256_digest(std::string_view("package-bytes"));
  ASSERT_EQ(header->at("sha256").as_array().size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(header->at("sha256").as_array()[i].to_number<int>(), digest[i]);
  }
  EXPECT_TRUE(file.substr(8, n).starts_with(R"({"identity":{"version":"2.0.0","current_version")"));
  EXPECT_EQ(save_app_update_cache(cache, identity, "").error().text(),
            "Invalid update package size");
  EXPECT_EQ(save_app_update_cache("pkg.bin", identity, "x").error().text(),
            "Missing update cache directory");

  // A header of exactly 16,384 bytes is written; one byte more is refused.
  ReleaseIdentity padded = identity;
  padded.signature.clear();
  const std::size_t base = [&] {
    std::string probe = "{\"identity\":" + to_json_text(padded) + ",\"size\":1,\"sha256\":[";
    const Sha256Digest d = sha256_digest(std::string_view("x"));
    for (std::size_t i = 0; i < d.size(); ++i) probe += (i ? "," : "") + std::to_string(d[i]);
    return probe.size() + 2;
  }();
  padded.signature = std::string(kMaxUpdateHeaderBytes - base, 's');
  EXPECT_TRUE(save_app_update_cache(cache, padded, "x"));
  padded.signature += "s";
  EXPECT_EQ(save_app_update_cache(cache, padded, "x").error().text(),
            "Update cache header too large");

  fs::create_directories(temp_path() / "real");
  fs::create_directory_symlink(temp_path() / "real", temp_path() / "linked");
  EXPECT_EQ(save_app_update_cache(temp_path() / "linked" / "p.bin", identity, "x").error().text(),
            "Invalid update cache directory");

  const fs::path package = temp_path() / "dl" / "pkg.msi";
  fs::create_directories(package.parent_path());
  Checkpoint meta{1, identity, 10, {}, std::nullopt, "e1"};
  meta.sha256.fill(1);
  ASSERT_TRUE(save_partial_update_metadata(package, meta));
  meta.etag = "e2";
  ASSERT_TRUE(save_partial_update_metadata(package, meta));
  const std::string part = testing::read_file(temp_path() / "dl" / "pkg.part.json");
  EXPECT_TRUE(part.starts_with(R"({"schema_version":1,"identity":)"));
  EXPECT_TRUE(part.ends_with(R"("total":null,"etag":"e2"})")) << part;
  EXPECT_EQ(partial_update_metadata_path("/x/pkg"), "/x/pkg.part.json");
  for (const auto& e : fs::directory_iterator(temp_path() / "dl")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << "no temporary file is left";
  }
}

TEST(McpInstallOptions, PackagesTransportsAndOrigins) {
  const auto option = [](std::string_view text) {
    return registry_package_install_option(*json::parse(text));
  };
  EXPECT_EQ(json_object_first_str_of_keys(*json::parse(R"({"identifier":"  ","name":"x"})"),
                                          {"identifier", "name"}),
            std::nullopt);
  EXPECT_EQ(json_object_first_str_of_keys(*json::parse(R"({"identifier":5,"name":"pkg"})"),
                                          {"identifier", "name"}),
            "pkg");
  EXPECT_FALSE(option(R"({"registryType":"NPM","identifier":"a"})"));
  auto npm = option(R"({"registryType":"npm","identifier":"pkg-server"})");
  ASSERT_TRUE(npm);
  EXPECT_EQ(npm->command, "npx");
  EXPECT_EQ(npm->args, (std::vector<std::string>{"-y", "pkg-server"}));
  EXPECT_EQ(option(R"({"runtimeHint":"uvx","identifier":"tool"})")->args,
            (std::vector<std::string>{"tool"}));
  auto oci = option(R"({"registryType":"oci","identifier":"org/img","environmentVariables":
      [{"name":"TOKEN","isSecret":true},{"description":"no name"}],
      "environment_variables":[{"name":" B ","description":" d ","is_required":true}]})");
  ASSERT_TRUE(oci);
  EXPECT_EQ(oci->args,
            (std::vector<std::string>{"run", "-i", "--rm", "-e", "TOKEN", "-e", "B", "org/img"}));
  EXPECT_EQ(oci->launcher, "docker");
  ASSERT_EQ(oci->env.size(), 2u);
  EXPECT_TRUE(oci->env[0].is_secret);
  EXPECT_EQ(oci->env[1].description, "d");
  EXPECT_TRUE(oci->env[1].is_required);
  EXPECT_TRUE(option(R"({"identifier":"ghcr.io/org/img"})"));
  EXPECT_FALSE(option(R"({"registryType":"npm","identifier":"a","transport":{"type":"sse"}})"));
  EXPECT_FALSE(
      option(R"({"registryType":"npm","identifier":"a","transport":{"type":"streamable_http"}})"));
  EXPECT_TRUE(option(R"({"registryType":"npm","identifier":"a","transport":{"type":"stdio"}})"));
  EXPECT_EQ(
      to_json_text(*npm),
      R"({"kind":"package","transport":"stdio","url":null,"command":"npx","args":["-y","pkg-server"],"env":[],"requiresHeader":false,"launcher":null})");

  EXPECT_EQ(http_url_origin(std::string("  https://API.Example.COM:443/a?b=c  ")),
            "https://api.example.com");
  EXPECT_EQ(http_url_origin(std::string("http://h:8080/x")), "http://h:8080");
  EXPECT_EQ(http_url_origin(std::string("http://[::1]:9/x")), "http://[::1]:9");
  EXPECT_EQ(http_url_origin(std::string("ftp://h/x")), std::nullopt);
  EXPECT_EQ(http_url_origin(std::nullopt), std::nullopt);
  EXPECT_EQ(http_url_origin(std::string("not a url")), std::nullopt);
}

TEST(CloudUsageRows, LogItemsAndSummaries) {
  VelkoraLogItem log;
  log.id = 42;
  log.request_id = "r1";
  log.prompt_tokens = -5;
  log.completion_tokens = 3;
  log.quota = 0;
  log.model_name = "   ";
  auto row = usage_row_from_gateway_log(log);
  EXPECT_EQ(row.id, "velkora-log-42");
  EXPECT_EQ(row.prompt_tokens, 0u);
  EXPECT_EQ(row.total_tokens, 3u);
  EXPECT_EQ(row.used_quota, 0.0);
  EXPECT_FALSE(row.model);
  EXPECT_EQ(row.cost_source, "velkora_quota");
  log.id.reset();
  EXPECT_EQ(usage_row_from_gateway_log(log).id, "r1");
  log.request_id.reset();
  log.quota = 7;
  EXPECT_EQ(usage_row_from_gateway_log(log).id, "velkora-log");
  EXPECT_EQ(usage_row_from_gateway_log(log).used_quota, 7.0);

  VelkoraUsageSummaryRecord summary;
  summary.prompt_tokens = 10;
  summary.completion_tokens = 5;
  EXPECT_EQ(usage_row_from_gateway_summary(summary).total_tokens, 15u);
  summary.total_tokens = -3;
  EXPECT_EQ(usage_row_from_gateway_summary(summary).total_tokens, 0u);
  summary.used_cost = 0.25;
  summary.currency = " USD ";
  summary.cost_source = "settled_quota";
  auto settled = usage_row_from_gateway_summary(summary);
  EXPECT_EQ(settled.used_cost, 0.25);
  EXPECT_EQ(settled.currency, "USD");
  EXPECT_EQ(settled.cost_source, "settled_quota");
  summary.cost_source = "estimate";
  EXPECT_FALSE(usage_row_from_gateway_summary(summary).used_cost);
  summary.cost_source = "settled_quota";
  for (double bad : {-0.5, std::nan(""), static_cast<double>(INFINITY)}) {
    summary.used_cost = bad;
    EXPECT_EQ(usage_row_from_gateway_summary(summary).cost_source, "velkora_quota");
  }
  summary.used_cost = -0.0;
  EXPECT_EQ(usage_row_from_gateway_summary(summary).cost_source, "settled_quota");
}

TEST(RecordConversions, AttachmentsNoticesSkillsSelectionsAndResets) {
  auto attachments =
      command_output_timeline_attachments({{true, "e", 1, false}, {false, "o", 2, true}});
  EXPECT_EQ(attachments[0].stream, "command_stderr");
  EXPECT_EQ(attachments[1].stream, "command_stdout");
  EXPECT_TRUE(attachments[1].truncated);

  std::vector<NoticeCopyItem> items = {{"rocket", "  two   words  ", std::string("   ")},
                                       {"Chat", "   ", {}},
                                       {"chat", std::string(40, 't'), std::string(120, 'x')}};
  auto clean = normalize_notice_copy_items(items, 4);
  ASSERT_EQ(clean.size(), 2u);
  EXPECT_EQ(clean[0].title, "two words");
  EXPECT_EQ(clean[0].icon, "sparkles");
  EXPECT_FALSE(clean[0].text);
  EXPECT_EQ(clean[1].icon, "chat");
  EXPECT_EQ(clean[1].title, std::string(31, 't') + "…");
  EXPECT_EQ(*clean[1].text, std::string(99, 'x') + "…");
  std::vector<NoticeCopyItem> five(5, NoticeCopyItem{"gift", "t", {}});
  EXPECT_EQ(normalize_notice_copy_items(five, 4).size(), 4u);

  auto rows = skill_component_health_rows({{"a", "A", "/a", true, true},
                                           {"b", "B", "/b", true, false},
                                           {"c", "C", "/c", false, true},
                                           {"d", "D", "/d", false, false}});
  EXPECT_EQ(rows[0].message, "已启用，具备 Skill.md");
  EXPECT_EQ(rows[1].message, "已启用，但缺少 Skill.md");
  EXPECT_EQ(rows[2].message, "已安装但当前未启用");
  EXPECT_EQ(rows[3].message, "已发现条目，但结构不完整");

  EXPECT_EQ(read_skill_git_install_selection(R"({"skillId":"a"})").error().text(),
            "missing field `repoSubdir` at line 1 column 15");
  EXPECT_TRUE(read_skill_git_install_selection(R"({"repoSubdir":"x","skillId":"a","extra":1})"));
  EXPECT_TRUE(read_skill_git_install_selection(R"({"repoSubdir":"x","skillId":"a","skillId":"b"})")
                  .error()
                  .text()
                  .starts_with("duplicate field `skillId`"));

  EXPECT_EQ(
      data_reset_step_summaries({{"cache", true, 3, 40, {}},
                                 {"db", false, 0, 0, {}},
                                 {"logs", false, 0, 0, std::string("disk full")}}),
      (std::vector<std::string>{"cache:ok(rows=3,bytes=40)", "db:err(?)", "logs:err(disk full)"}));
}

// A recognised page writes its ten keys in order, absent numbers and the source as null, its
// regions embedded as they are and its diagnostics in their own form.
TEST(VisionOcrForms, PageAndDiagnosticKeysInOrder) {
  VisionOcrPage page;
  page.source_ref = "file:a.png";
  page.source_kind = "image";
  page.status = "partial";
  page.engine = "tesseract";
  page.text = "hi";
  page.regions = {boost::json::object{{"text", "hi"}}};
  page.diagnostics = {VisionOcrDiagnostic{"warning", "ocr_low_confidence", "Low", std::nullopt}};
  EXPECT_EQ(to_json_text(page),
            R"({"sourceRef":"file:a.png","sourceKind":"image","pageIndex":null,"status":"partial",)"
            R"("engine":"tesseract","text":"hi","imageWidth":null,"imageHeight":null,)"
            R"("regions":[{"text":"hi"}],"diagnostics":[{"severity":"warning",)"
            R"("reasonCode":"ocr_low_confidence","summary":"Low","sourceRef":null}]})");
  page.page_index = 0;
  page.image_width = 640;
  page.image_height = 480;
  const std::string text = to_json_text(page);
  EXPECT_NE(text.find(R"("pageIndex":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("imageWidth":640,"imageHeight":480,)"), std::string::npos) << text;
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
