// The live-artifacts and video grammars: defaults, types and refusals as the parser leaves them,
// and the duration reader.
#include "aux_bins/cli/command_grammar.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "aux_bins/cli/cli.h"

namespace nuvra::aux_bins::cli {
namespace {

using LA = LiveArtifactsCommand::Variant;
using VV = VideoCommand::Variant;

// Parses `nuvra <args>`; nothing when the parser refuses.
std::optional<Cli> parse(std::vector<std::string> args) {
  // The root is built over this object and the family reader later fills its grammar, so it must
  // exist before the root and outlive the parse.
  auto cli = std::make_optional<Cli>();
  auto root = build_cli_root(*cli);
  try {
    // Runs before the parser and inside the try, so a detached "-3" counts as a refusal like any
    // parse error. The alias live-artifact is looked up under the main name too, and the 1 skips
    // the family word.
    refuse_detached_hyphen_values(
        *root->get_subcommand(args[0] == "video" ? "video" : "live-artifacts"), args, 1);
    // CLI11's vector overload takes the arguments last to first because it consumes them from the
    // back: video, review, m.json goes in as m.json, review, video.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    root->parse(reversed);
  } catch (const CLI::ParseError&) {
    return std::nullopt;
  }
  // Called without a filter, get_subcommands lists only what was parsed, so its front is the
  // family that was typed. The arguments must therefore begin with a family word.
  const CLI::App* family = root->get_subcommands().front();
  // get_name returns the main name even when an alias was typed, so live-artifact also reaches the
  // else branch.
  if (family->get_name() == "video") {
    read_video_subcommand(*family, cli->grammar);
  } else {
    read_live_artifacts_subcommand(*family, cli->grammar);
  }
  return cli;
}

TEST(LiveArtifactsGrammar, DefaultsAndTypes) {
  auto list = parse({"live-artifacts", "list"});
  ASSERT_TRUE(list);
  const auto& l = list->grammar.live_artifacts;
  EXPECT_EQ(l.variant, LA::kList);
  // No option was typed, so this is the record's own initial value and a changed default shows up
  // here.
  EXPECT_EQ(l.limit, 50u);
  EXPECT_FALSE(l.include_archived);
  EXPECT_FALSE(l.kind || l.status || l.workspace_id);
  // Zero is a value of its own and is not replaced by the default of 50.
  EXPECT_EQ(parse({"live-artifacts", "list", "--limit", "0"})->grammar.live_artifacts.limit, 0u);
  EXPECT_EQ(parse({"live-artifacts", "list", "--limit=+7"})->grammar.live_artifacts.limit, 7u);
  // The singular alias fills the same record, and the status is free text: the grammar does not
  // hold it to a list of known words.
  EXPECT_EQ(parse({"live-artifact", "list", "--status", "whatever"})->grammar.live_artifacts.status,
            "whatever");
  EXPECT_EQ(parse({"live-artifacts", "quality"})->grammar.live_artifacts.window_days, 7);
  // The attached form is the way to pass a negative number; the detached spelling of the same
  // value is among the refusals below.
  EXPECT_EQ(
      parse({"live-artifacts", "quality", "--window-days=-3"})->grammar.live_artifacts.window_days,
      -3);
  auto gc = parse({"live-artifacts", "gc-refresh-trail"});
  ASSERT_TRUE(gc);
  // The three limits stay unset rather than zero, so the command body can tell "not given" from an
  // explicit 0.
  EXPECT_FALSE(gc->grammar.live_artifacts.keep_latest || gc->grammar.live_artifacts.max_bytes ||
               gc->grammar.live_artifacts.max_age_days);
  EXPECT_FALSE(gc->grammar.live_artifacts.dry_run || gc->grammar.live_artifacts.confirm);
  // include_data already starts as true, so giving the flag must be accepted and must leave the
  // other two switches on as well.
  auto share = parse({"live-artifacts", "share-export", "a1", "--include-data"});
  ASSERT_TRUE(share);
  EXPECT_EQ(share->grammar.live_artifacts.variant, LA::kShareExport);
  EXPECT_TRUE(share->grammar.live_artifacts.include_data &&
              share->grammar.live_artifacts.redact_data &&
              share->grammar.live_artifacts.include_provenance);
  EXPECT_EQ(share->grammar.live_artifacts.artifact_id, "a1");
  // Two positionals fill two fields by order: the artifact first, then the source path.
  auto repair = parse({"live-artifacts", "repair-office", "a1", "/x.docx"});
  EXPECT_EQ(repair->grammar.live_artifacts.source_path, "/x.docx");
  EXPECT_EQ(parse({"live-artifacts", "export-preview", "a1"})->grammar.live_artifacts.variant,
            LA::kExportPreview);
  // The single positional of this subcommand goes to sources, not to artifact_id.
  EXPECT_EQ(parse({"live-artifacts", "resolve-sources", "s.json"})->grammar.live_artifacts.sources,
            "s.json");
}

TEST(LiveArtifactsGrammar, Refusals) {
  // The rows cover range, type, repetition and arity. 4294967296 is 2^32, one more than the 32-bit
  // limit can hold; -1 is refused for unsigned values even in the attached form; a repeated option
  // or flag is an error instead of the last one winning; missing, surplus and unknown arguments
  // are refused too.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"live-artifacts", "list", "--limit", "4294967296"},
           {"live-artifacts", "list", "--limit=-1"},
           {"live-artifacts", "list", "--limit", "ten"},
           {"live-artifacts", "list", "--limit", "1", "--limit", "2"},
           {"live-artifacts", "list", "--include-archived", "--include-archived"},
           {"live-artifacts", "quality", "--window-days", "-3"},
           {"live-artifacts", "gc-refresh-trail", "--keep-latest=-1"},
           {"live-artifacts", "gc-refresh-trail", "--max-bytes=-1"},
           {"live-artifacts", "repair-office", "a1"},
           {"live-artifacts", "inspect", "a1", "a2"},
           {"live-artifacts", "budget", "x"},
           {"live-artifacts", "list", "--unknown"},
       }) {
    EXPECT_FALSE(parse(args)) << args[1] << " " << (args.size() > 2 ? args[2] : "");
  }
}

TEST(VideoGrammar, DefaultsAliasesAndRefusals) {
  auto shorts = parse({"video", "shorts", "talk.mp4", "-p", "cut it"});
  ASSERT_TRUE(shorts);
  const auto& v = shorts->grammar.video;
  EXPECT_EQ(v.variant, VV::kShorts);
  EXPECT_EQ(v.source, "talk.mp4");
  EXPECT_EQ(v.prompt, "cut it");
  EXPECT_EQ(v.platform, "douyin");
  EXPECT_EQ(v.aspect, "9:16");
  EXPECT_EQ(v.style, "talking-head");
  // The record leaves out unset, so this name is filled in by the reader for the chosen
  // subcommand. Further down, rendering gets a different name and rebuilding the framing graph
  // gets none.
  EXPECT_EQ(v.out, "nuvra-shorts");
  EXPECT_EQ(v.poll_ms, 1000u);
  EXPECT_EQ(v.timeout_seconds, 1800u);
  EXPECT_FALSE(v.count || v.duration_seconds || v.language || v.audience || v.dry_run);
  // A short option also takes its value glued on, without a blank or an equals sign.
  EXPECT_EQ(parse({"video", "shorts", "s", "-pattached"})->grammar.video.prompt, "attached");
  // The option text goes through the duration reader, so 2m arrives as 2 * 60 = 120 seconds.
  EXPECT_EQ(parse({"video", "shorts", "s", "-p", "x", "--duration-seconds", "2m"})
                ->grammar.video.duration_seconds,
            120u);
  // An explicit 0 is kept and differs from the unset count checked above.
  EXPECT_EQ(parse({"video", "shorts", "s", "-p", "x", "--count", "0"})->grammar.video.count, 0u);
  EXPECT_EQ(parse({"video", "review", "m.json"})->grammar.video.variant, VV::kOpenReview);
  auto render = parse({"video", "export-shorts", "p.json"});
  EXPECT_EQ(render->grammar.video.variant, VV::kRenderShorts);
  EXPECT_EQ(render->grammar.video.out, "nuvra-shorts-render");
  auto rebuild = parse({"video", "rebuild-framing-graph", "p.json"});
  EXPECT_EQ(rebuild->grammar.video.range_index, 0u);
  EXPECT_FALSE(rebuild->grammar.video.index || rebuild->grammar.video.title ||
               rebuild->grammar.video.out);
  // The first two rows lack the prompt and the source, which are both required. --duration and
  // --duration-seconds are two names of one option, so giving both counts as a repetition even
  // though 1m and 60 mean the same.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"video", "shorts", "s"},
           {"video", "shorts", "-p", "x"},
           {"video", "shorts", "s", "-p", "x", "--duration", "1h"},
           {"video", "shorts", "s", "-p", "x", "--duration", "1m", "--duration-seconds", "60"},
           {"video", "shorts", "s", "-p", "x", "--count", "4294967296"},
           {"video", "rebuild-framing-graph", "p", "--index=-1"},
           {"video", "open-review"},
       }) {
    EXPECT_FALSE(parse(args)) << args.back();
  }
}

TEST(DurationSeconds, Forms) {
  // One input with its expected result. A row without an error text expects the error string to
  // stay empty, so success must not write to it.
  struct Case {
    std::string text;
    std::optional<std::uint32_t> seconds;
    std::string error = {};
  };
  const std::string look = "duration must look like 60, 60s, or 1m";
  const std::string minutes = "duration minutes must be a positive integer";
  // Zero is raised to 1 in each unit. Minutes saturate: 71582788 * 60 = 4294967280 still fits in
  // 32 bits, while 71582789 * 60 = 4294967340 does not and becomes 4294967295. A bare 4294967296
  // is refused instead, with the general message. A trailing m selects the minutes message, even
  // when no digits stand before it.
  for (const Case& c : std::vector<Case>{{"60", 60},
                                         {"60s", 60},
                                         {"1m", 60},
                                         {"1M", 60},
                                         {"60S", 60},
                                         {" 2m ", 120},
                                         {"0", 1},
                                         {"0s", 1},
                                         {"0m", 1},
                                         {"+5", 5},
                                         {"71582788m", 4294967280u},
                                         {"71582789m", 4294967295u},
                                         {"1h", std::nullopt, look},
                                         {"4294967296", std::nullopt, look},
                                         {"m", std::nullopt, minutes},
                                         {"1.5m", std::nullopt, minutes},
                                         {"   ", std::nullopt, "duration cannot be empty"}}) {
    // Fresh for each row, so a message left by one case cannot satisfy or spoil the next.
    std::string error;
    EXPECT_EQ(parse_duration_seconds(c.text, &error), c.seconds) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
