// Plan files, their resolution back to deliverables and assets, the review page and the render
// of each deliverable through the video editor's job store.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "aux_bins/cli/video_shorts_plan.h"
#include "aux_bins/cli/video_shorts_render.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "platform/override.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A failed parse is recorded without stopping the test, and the caller then gets a null value, so
// a bad literal shows up here with its text before any later lookup on it fails.
bj::value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}
// Reads the raw bytes, so checks on the last character or on key order see exactly what was
// written. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The parent directory has to exist before the stream opens. The stream is a temporary, so it is
// flushed and closed at the end of the statement and the file can be loaded right away.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Counts matches by stepping one character past each hit, so overlapping ones count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Covers both sources of deliverables: ready entries first, then entries built from the steps of a
// plan when the deliverables array is empty.
TEST(ShortsPlanTest, EntryAndPlanForms) {
  auto entries = derive_shorts_deliverables(parse_shorts_plan(parse_json(R"({
    "deliverables":[{"title":" A & <B> ","captionFocus":["1","2","3","4","5","6","7","8"],
      "sourceRanges":[{"startMs":65000,"endMs":3725000,"assetId":"a1","text":"hi"},7],
      "framingGraph":null},
      {"hook":"no title"},
      {"id":"second","validationWarnings":[" w ",""]}]})")));
  // Three entries go in and two come out: the one with only a hook has neither title nor id and is
  // dropped, while the last takes its id as title.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "A & <B>");
  // With no hook in the entry, the trimmed title stands in for it.
  EXPECT_EQ(entries[0].hook, "A & <B>");
  EXPECT_EQ(entries[0].reason, kShortsDefaultReason);
  // The bare 7 in sourceRanges is not an object and is skipped without losing the range beside it.
  EXPECT_EQ(entries[0].source_ranges.size(), 1u);
  EXPECT_TRUE(entries[0].framing_graph.has_value());  // present, null included
  EXPECT_EQ(entries[1].title, "second");
  EXPECT_EQ(entries[1].validation_warnings, std::vector<std::string>{"w"});

  // The empty deliverables array does not count as an answer, so the plans are read instead. Hook,
  // captions, ranges and preset each come from a different step type.
  auto plans = derive_shorts_deliverables(parse_shorts_plan(parse_json(R"({
    "deliverables":[], "plans":[{"title":"P","source":{"notes":"why"},"steps":[
      {"type":"add-title","text":"Hook!"},
      {"type":"insert-asset","sourceInFrame":0,"durationFrames":90,"assetId":"a"},
      {"type":"insert-asset","sourceInFrame":90,"durationFrames":300},
      {"type":"add-caption-segments","segments":[{"text":"c1"},{"x":1},{"text":"c2"}]},
      {"type":"set-export-intent","label":"Vertical"}]}]})")));
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].hook, "Hook!");
  EXPECT_EQ(plans[0].reason, "why");
  EXPECT_EQ(plans[0].export_preset, "Vertical");
  EXPECT_EQ(plans[0].caption_focus, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(plans[0].source_ranges.size(), 2u);
  // Frames turn into milliseconds at 30 per second: sourceInFrame 90 gives 3000 ms.
  EXPECT_EQ(plans[0].source_ranges[1].start_ms, 3000.0);
  EXPECT_EQ(plans[0].source_ranges[1].asset_id, std::nullopt);
  ASSERT_TRUE(plans[0].duration_seconds);
  // The ranges last 90 frames (3 s) and 300 frames (10 s); a sum would give 13.
  EXPECT_DOUBLE_EQ(*plans[0].duration_seconds, 10.0);  // the longest range, not the sum

  // A top-level array is no plan object, yet parsing still returns one with its defaults, and
  // deriving from it gives an empty list rather than an error.
  const ShortsPlan odd = parse_shorts_plan(parse_json("[1]"));
  EXPECT_EQ(odd.provider_id, "unknown");
  EXPECT_TRUE(derive_shorts_deliverables(odd).empty());
}

TEST(ShortsPlanTest, ClockTextsAndTheReviewUrl) {
  EXPECT_EQ(shorts_clock_text(65000), "01:05");
  // 3725000 ms is 3725 s, that is 1 h, 2 min and 5 s, so the hour field appears.
  EXPECT_EQ(shorts_clock_text(3725000), "01:02:05");
  EXPECT_EQ(shorts_clock_text(-5), "00:00");
  // Rounding to whole milliseconds comes before the cut to seconds: 999.6 becomes 1000 and shows
  // as one second, where plain truncation would show 00:00.
  EXPECT_EQ(shorts_clock_text(999.6), "00:01");
  // Query values are form-encoded: a space becomes "+" and a slash "%2F". Without a manifest path
  // the parameter is left out altogether, as the next check shows.
  EXPECT_EQ(build_video_shorts_review_url("job 1", std::string("/a b/manifest.json")),
            "nuvra://workspace/videos?tab=edit&mode=auto-edit-review&planJobId=job+1"
            "&manifestPath=%2Fa+b%2Fmanifest.json");
  EXPECT_EQ(build_video_shorts_review_url("j", std::nullopt),
            "nuvra://workspace/videos?tab=edit&mode=auto-edit-review&planJobId=j");
}

TEST(ShortsPlanTest, ReviewPageEscapesAndCountsWhatReads) {
  // The middle entry has neither title nor id, so the page must count and number around it. The
  // first has ranges but no durationSeconds, the last has only an id and a duration.
  const bj::value plan = parse_json(R"({"providerId":"p<1>","model":"m",
    "diagnostics":["  keep spaces ", " "],
    "deliverables":[{"title":"A & <B>","captionFocus":["1","2","3","4","5","6","7","8"],
      "sourceRanges":[{"startMs":65000,"endMs":3725000,"assetId":"a1","text":"hi"}]},
      {"nothing":true},{"id":"two","durationSeconds":12.6}]})");
  const std::string html =
      shorts_review_page_html("src \"x\"", "local-file", "it's", plan, "nuvra://x?a=1&b=2");
  EXPECT_NE(html.find("<h1>2 条短视频审稿页</h1>"), std::string::npos);
  EXPECT_NE(html.find("A &amp; &lt;B&gt;"), std::string::npos);
  // The escaped form being present is not enough; the raw tag must also be absent everywhere on
  // the page.
  EXPECT_EQ(html.find("<B>"), std::string::npos);
  EXPECT_NE(html.find("p&lt;1&gt; / m"), std::string::npos);
  EXPECT_NE(html.find("source: src &quot;x&quot;"), std::string::npos);
  EXPECT_NE(html.find("it&#39;s"), std::string::npos);
  EXPECT_NE(html.find("href=\"nuvra://x?a=1&amp;b=2\""), std::string::npos);
  EXPECT_NE(html.find("<span class=\"chip\">a1 · 01:05-01:02:05 · hi</span>"), std::string::npos);
  // Eight caption focus entries go in, and the chips stop after the sixth.
  EXPECT_NE(html.find("<span class=\"chip\">6</span>"), std::string::npos);
  EXPECT_EQ(html.find("<span class=\"chip\">7</span>"), std::string::npos);
  // 12.6 seconds is rounded to the nearest whole second.
  EXPECT_NE(html.find("<span class=\"chip\">13s</span>"), std::string::npos);
  // This chip belongs to the first deliverable: its range has both ends, but no duration is worked
  // out from it here.
  EXPECT_NE(html.find("<span class=\"chip\">duration unknown</span>"), std::string::npos);
  // Numbers follow the entries that read, not their place in the array: the third raw entry is
  // shown as #2.
  EXPECT_NE(html.find("<span class=\"index\">#2</span>"), std::string::npos);
  // A diagnostic keeps its surrounding spaces, while a blank one is dropped, which leaves a single
  // list item.
  EXPECT_NE(html.find("<li>  keep spaces </li>"), std::string::npos);
  EXPECT_EQ(count_of(html, "<li>"), 1u);

  // A null plan with nothing else still gives a page, with the empty section and without a
  // diagnostics block.
  const std::string empty =
      shorts_review_page_html("s", "t", "p", parse_json(R"({"plan":null})"), "u");
  EXPECT_NE(empty.find("<section class=\"empty\">"), std::string::npos);
  EXPECT_EQ(empty.find("class=\"diagnostics\""), std::string::npos);
}

TEST(ShortsRenderTest, SlugsAndRenderProject) {
  // A title with no character the slug can keep falls back to the second argument.
  EXPECT_EQ(slugify_title("中文标题", "short-1"), "short-1");
  // Each run of other characters becomes one hyphen, and none is left at the end. The next check
  // shows long titles being cut: twelve words come back as ten.
  EXPECT_EQ(slugify_title("Top 10: AI tools!!", "short-1"), "Top-10-AI-tools");
  EXPECT_EQ(slugify_title("a b c d e f g h i j k l", "x"), "a-b-c-d-e-f-g-h-i-j");

  ShortsPlanBundle bundle;
  // The dot in the id is deliberate input: the producer name must turn it into an underscore,
  // while the framing graph's assetRef keeps the id as it is.
  bundle.assets["a.1"] =
      ShortsAssetSource{"/m/a&b.mp4", "https://x", std::nullopt, std::nullopt, std::nullopt, true};
  ShortsDeliverable d;
  d.title = "t";
  // At 30 frames per second the first range starts at frame 30 and lasts only 10 ms, less than a
  // frame, yet must still yield one. The second has no end and gets 30 frames from frame 60; out
  // points are inclusive, hence 89.
  d.source_ranges = {{1000.0, 1010.0, "a.1", std::nullopt},
                     {2000.0, std::nullopt, "a.1", std::nullopt}};
  d.framing_graph = bj::object{{"k", 1}};
  auto xml = build_shorts_render_project(bundle, d);
  ASSERT_TRUE(xml) << xml.error().text();
  // Both ranges cut from the same asset, so they share one producer and differ only in their
  // playlist entries.
  EXPECT_EQ(count_of(*xml, "<producer "), 1u);
  EXPECT_NE(xml->find("<entry producer=\"producer_a_1\" in=\"30\" out=\"30\" />"),
            std::string::npos)
      << *xml;
  EXPECT_NE(xml->find("<entry producer=\"producer_a_1\" in=\"60\" out=\"89\" />"),
            std::string::npos);
  EXPECT_NE(xml->find("<property name=\"resource\">/m/a&amp;b.mp4</property>"), std::string::npos);
  EXPECT_NE(xml->find("<property name=\"nuvra_audio_required\">true</property>"),
            std::string::npos);
  EXPECT_NE(xml->find("nuvra_render_source_policy\">prefer-full-cache<"), std::string::npos);
  // The graph is stored as JSON inside XML, so its quotes are escaped. The closing comma shows
  // that another entry follows, although both ranges use the same asset.
  EXPECT_NE(
      xml->find("[{&quot;assetRef&quot;:&quot;a.1&quot;,&quot;graph&quot;:{&quot;k&quot;:1}},"),
      std::string::npos);
  EXPECT_EQ(xml->substr(xml->size() - 6), "</mlt>");

  // One deliverable for each way a range can fail to lead to local media. The bundle knows only
  // "a.1", so "zz" is well formed but cannot be resolved.
  const std::vector<std::pair<ShortsDeliverable, std::string>> refusals = [] {
    ShortsDeliverable none;
    ShortsDeliverable no_asset;
    no_asset.source_ranges = {{0.0, 1.0, std::nullopt, std::nullopt}};
    ShortsDeliverable unknown;
    unknown.source_ranges = {{0.0, 1.0, "zz", std::nullopt}};
    return std::vector<std::pair<ShortsDeliverable, std::string>>{
        {none, "Deliverable has no source ranges to render."},
        {no_asset, "Deliverable source range is missing assetId."},
        {unknown, "Cannot resolve local media path for asset zz."}};
  }();
  for (const auto& [deliverable, message] : refusals) {
    auto r = build_shorts_render_project(bundle, deliverable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), message);
  }
}

class ShortsFilesTest : public testing::TestEnvironment {
 protected:
  fs::path dir() const { return temp_path() / "shorts"; }
  // A run's outputs as a finished run writes them.
  bj::value write_outputs() {
    ShortsRunOutputs o;
    // The counts below rest on this mix: three raw entries, of which the middle one does not read,
    // and "Two" points at an asset that exists only on the web.
    o.plan_result = parse_json(R"({"schemaVersion":1,"providerId":"p","model":"m","plan":null,
      "plans":[],"deliverables":[{"title":"One","sourceRanges":[{"startMs":0,"endMs":2000,"assetId":"a1"}]},
      {"x":1},{"title":"Two","sourceRanges":[{"startMs":0,"endMs":1000,"assetId":"web"}]}],
      "diagnostics":["d1"]})");
    o.ingest_transcript = parse_json(R"({"status":"ok","segments":[]})");
    o.ingest_job = parse_json(R"({"schemaVersion":1,"jobId":"video-ingest-1"})");
    // The fixture only names this file and does not create it; resolving the asset goes by the uri
    // text.
    const std::string media = (temp_path() / "in.mp4").string();
    // The assets sit two request levels deep here, while a later test has them one level deep, and
    // the loader accepts both. The padded cacheDir has to come back trimmed.
    o.plan_job = parse_json(
        R"({"schemaVersion":1,"jobId":"video-auto-edit-plan-1","request":{"request":{"assets":[
      {"id":"a1","uri":")" +
        media + R"(","metadata":{"ingest":{"audioStreams":2,"cacheDir":" /c "}}},
      {"id":"web","uri":"https://example.com/v.mp4"},{"noid":true}]}}})");
    auto manifest = write_video_shorts_outputs(dir(), " ./in.mp4 ", "local-file", "cut", o);
    // On failure the null value returned makes the lookups in the calling test fail as well, after
    // the reason has been printed here.
    EXPECT_TRUE(manifest) << manifest.error().text();
    return manifest ? *manifest : bj::value();
  }
};

TEST_F(ShortsFilesTest, OutputsManifestAndResolutionBack) {
  const bj::value manifest = write_outputs();
  EXPECT_EQ(manifest.at("deliverableCount"), 3);  // raw entries, two of which read
  EXPECT_EQ(manifest.at("planJobId"), "video-auto-edit-plan-1");
  EXPECT_EQ(manifest.at("source").at("value"), "./in.mp4");
  for (const char* f : {"plan.json", "transcript.json", "ingest-job.json", "plan-job.json",
                        "review.html", "manifest.json"}) {
    ASSERT_TRUE(fs::exists(dir() / f)) << f;
  }
  // The file ends with the last character of the JSON, with no newline added.
  const std::string plan_text = slurp(dir() / "plan.json");
  EXPECT_NE(plan_text.back(), '\n');
  EXPECT_LT(plan_text.find("\"schemaVersion\""), plan_text.find("\"providerId\""));  // own order
  EXPECT_NE(slurp(dir() / "review.html").find("<h1>2 条短视频审稿页</h1>"), std::string::npos);

  // Any of the three files must lead to the same bundle. Only the plan job lists assets, so
  // starting from the manifest or the plan has to reach it through the run's other files.
  for (const char* f : {"manifest.json", "plan-job.json", "plan.json"}) {
    auto bundle = load_shorts_plan_bundle(dir() / f);
    ASSERT_TRUE(bundle) << f << ": " << bundle.error().text();
    EXPECT_EQ(bundle->deliverables.size(), 2u) << f;
    // Of the three listed assets, the one without an id is dropped as well.
    ASSERT_EQ(bundle->assets.size(), 1u) << f;  // the web asset is never a local path
    EXPECT_TRUE(bundle->assets.at("a1").audio_expected);
    EXPECT_EQ(bundle->assets.at("a1").ingest_cache_dir, "/c");
  }
  // The plan job gone since: deliverables still, no assets.
  fs::remove(dir() / "plan-job.json");
  // The manifest still refers to the removed plan job, and that must not turn into an error: the
  // plan alone is enough for the deliverables.
  auto without = load_shorts_plan_bundle(dir() / "manifest.json");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->deliverables.size(), 2u);
  EXPECT_TRUE(without->assets.empty());

  // Passing true returns the URL without handing it to the system's handler, so the test opens
  // nothing.
  auto url = open_video_shorts_review(dir() / "manifest.json", true);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_NE(url->find("planJobId=video-auto-edit-plan-1"), std::string::npos);
}

TEST_F(ShortsFilesTest, APlanJobWithoutPlanFileUsesItsResult) {
  // No plan.json is written beside this file, so the plan has to come from the job's own result.
  // The asset gives its location as path instead of uri.
  put(dir() / "job.json",
      R"({"jobId":"j","request":{"assets":[{"id":"a","path":"/m.mp4"}]},"result":{"plan":{"title":"R"}}})");
  auto bundle = load_shorts_plan_bundle(dir() / "job.json");
  ASSERT_TRUE(bundle) << bundle.error().text();
  ASSERT_EQ(bundle->deliverables.size(), 1u);
  EXPECT_EQ(bundle->deliverables[0].title, "R");
  EXPECT_EQ(bundle->assets.at("a").path, "/m.mp4");

  // A directory of its own keeps this file away from the job written above, so nothing beside it
  // can supply a plan.
  put(dir() / "other" / "x.json", R"({"nothing":1})");
  auto missing = load_shorts_plan_bundle(dir() / "other" / "x.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Cannot locate plan.json or plan result.");
  put(dir() / "bad.json", "{");
  auto bad = load_shorts_plan_bundle(dir() / "bad.json");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the path and parser text open.
  EXPECT_EQ(bad.error().text().rfind("Parse ", 0), 0u);
}

// A job store that finishes every render at once.
class FinishingJobs : public domain::shared_helpers::VideoEditorJobStore {
 public:
  // The input is stored before the id is built, so ids start at render-1 and match the number of
  // inputs so far.
  Result<std::string> start_render_job(const bj::value& input) const override {
    inputs.push_back(input);
    return "render-" + std::to_string(inputs.size());
  }
  // Reports a finished state on the first poll whatever the id, so the render loop has nothing to
  // wait for.
  Result<bj::value> get_render_job_snapshot(std::string_view id) const override {
    return bj::value(bj::object{{"jobId", id},
                                {"status", "succeeded"},
                                {"stage", "done"},
                                {"progressPercent", 100},
                                {"outputPath", "x.mp4"},
                                {"outputBytes", 10},
                                {"validation", bj::object{{"durationSeconds", 2.0}}},
                                {"diagnostics", bj::array{}},
                                {"error", nullptr}});
  }
  // Mutable because the overridden methods are const; the test reads it afterwards to see what
  // reached the store.
  mutable std::vector<bj::value> inputs;
};

// Runs the same command twice into one directory, first with a store that refuses each start, then
// with one that finishes at once.
TEST_F(ShortsFilesTest, RenderRecordsEveryDeliverable) {
  write_outputs();
  std::ostringstream out, err;
  OutputContext ctx{true, false, true, &out, &err};
  VideoCommand args;
  args.variant = VideoCommand::Variant::kRenderShorts;
  args.path = (dir() / "manifest.json").string();
  args.out = (temp_path() / "render").string();
  args.poll_ms = 0;

  // Without the render worker every start is refused, and the summary is still written. Another
  // test of this program may have wired the real worker in: the store without one stands in.
  const domain::shared_helpers::VideoEditorJobStore no_worker;
  // Held in an optional so this override can be ended by hand before the next store is installed
  // further down.
  std::optional<platform::ScopedOverride<const domain::shared_helpers::VideoEditorJobStore>>
      unwired(std::in_place, no_worker);
  EXPECT_EQ(run_video_shorts_render(args, ctx), 1);
  unwired.reset();
  auto refused = json::parse(slurp(temp_path() / "render" / "deliverables.json"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("status"), "partial");
  // The two failures come from different stages: "One" gets as far as the store and is refused
  // there, while "Two" already fails on its asset.
  EXPECT_EQ(refused->at("results").at(0).at("diagnostics").at(0),
            "video_editor_start_render_job is not available in this build");
  EXPECT_EQ(refused->at("results").at(1).at("diagnostics").at(0),
            "Cannot resolve local media path for asset web.");

  FinishingJobs jobs;
  platform::ScopedOverride<const domain::shared_helpers::VideoEditorJobStore> installed(jobs);
  // Drops the first run's output, so the parse below sees a single JSON document.
  out.str("");
  EXPECT_EQ(run_video_shorts_render(args, ctx), 1);  // "Two" still has no local media
  // Only "One" was handed to the store; a deliverable without local media does not start a job.
  ASSERT_EQ(jobs.inputs.size(), 1u);
  const bj::value& input = jobs.inputs[0];
  EXPECT_EQ(input.at("projectId"), "nuvra-video-shorts-1");
  // The file name is the deliverable's two-digit position followed by the slug of its title.
  EXPECT_EQ(input.at("outputPath"), bj::value((temp_path() / "render" / "01-One.mp4").string()));
  // The key must be present and hold null, since looking up an absent key would throw.
  EXPECT_EQ(input.at("timelineDurationFrames"), nullptr);
  // No audio switch is passed on, even though this asset is expected to have sound.
  EXPECT_FALSE(input.at("metadataJson").at("renderOptions").as_object().contains("audioEnabled"));
  auto done = json::parse(out.str());
  ASSERT_TRUE(done) << out.str();
  EXPECT_EQ(done->at("succeededCount"), 1);
  EXPECT_EQ(done->at("results").at(0).at("status"), "succeeded");
  // The duration comes from the validation object inside the job snapshot.
  EXPECT_EQ(done->at("results").at(0).at("durationSeconds"), 2.0);
  EXPECT_EQ(done->at("assetSources").at("a1").at("audioExpected"), true);
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
