// CLI11 trees of the two families. Numeric and duration options are kept as their texts and
// checked by validators while parsing (so a bad value is a parse error naming the option), then
// converted when the chosen subcommand is read.
#include "aux_bins/cli/command_grammar.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <CLI/CLI.hpp>

#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

using LA = LiveArtifactsCommand::Variant;
using VV = VideoCommand::Variant;

// Decimal digits with an optional "+" (and "-" for a signed type), within the type's range.
template <class T>
std::optional<T> convert(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (std::numeric_limits<T>::is_signed && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 20) return std::nullopt;
  __int128 n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  if (n < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      n > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(n);
}

template <class T>
CLI::Validator integer_validator(std::string name, std::string range) {
  return CLI::Validator(
      [range](std::string& value) -> std::string {
        if (convert<T>(value)) return {};
        return "Value " + value + " is not a number in " + range;
      },
      name);
}

CLI::Validator duration_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::string error;
        if (parse_duration_seconds(value, &error)) return {};
        return error;
      },
      "DURATION");
}

// An option whose text goes to raw[id]; flags and options are given at most once.
CLI::Option* text_option(CLI::App* app, CommandGrammar& g, const std::string& id,
                         const std::string& help, std::string long_name = {}) {
  if (long_name.empty()) {
    long_name = id;
    for (char& c : long_name) {
      if (c == '_') c = '-';
    }
  }
  std::string value_name = id;
  for (char& c : value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return app
      ->add_option_function<std::string>(
          "--" + long_name, [&g, id](const std::string& v) { g.raw[id] = v; }, help)
      ->type_name(value_name)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
  return app->add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* positional(CLI::App* app, const std::string& id, std::string& target,
                        const std::string& help) {
  std::string value_name = id;
  for (char& c : value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return app->add_option(id, target, help)->required()->type_name(value_name);
}

const CLI::Validator kU32 = integer_validator<std::uint32_t>("UINT32", "0..4294967295");
const CLI::Validator kU64 = integer_validator<std::uint64_t>("UINT64", "0..18446744073709551615");
const CLI::Validator kI64 =
    integer_validator<std::int64_t>("INT64", "-9223372036854775808..9223372036854775807");

std::optional<std::string> raw_text(const CommandGrammar& g, const std::string& id) {
  auto it = g.raw.find(id);
  if (it == g.raw.end()) return std::nullopt;
  return it->second;
}

template <class T>
std::optional<T> raw_number(const CommandGrammar& g, const std::string& id) {
  auto text = raw_text(g, id);
  return text ? convert<T>(*text) : std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_duration_seconds(std::string_view text, std::string* error) {
  const std::string lower = ascii_lowercase(trim(text));
  const auto failed = [&](std::string_view message) -> std::optional<std::uint32_t> {
    if (error) *error = std::string(message);
    return std::nullopt;
  };
  if (lower.empty()) return failed("duration cannot be empty");
  if (lower.ends_with('m')) {
    const auto minutes =
        convert<std::uint32_t>(trim(std::string_view(lower).substr(0, lower.size() - 1)));
    if (!minutes) return failed("duration minutes must be a positive integer");
    const std::uint64_t seconds = static_cast<std::uint64_t>(*minutes) * 60;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(seconds, 1, UINT32_MAX));
  }
  std::string_view rest = lower;
  if (rest.ends_with('s')) rest.remove_suffix(1);
  const auto seconds = convert<std::uint32_t>(trim(rest));
  if (!seconds) return failed("duration must look like 60, 60s, or 1m");
  return std::max<std::uint32_t>(*seconds, 1);
}

void add_live_artifacts_command(CLI::App& root, CommandGrammar& g) {
  CLI::App* la = root.add_subcommand("live-artifacts", "Inspect and repair Live Artifact indexes");
  la->alias("live-artifact");
  la->footer(
      "Examples:\n  nuvra live-artifacts list --limit 25 --json\n  nuvra live-artifacts inspect "
      "live-abc --json\n  nuvra live-artifacts versions live-abc --json\n  nuvra live-artifacts "
      "refresh live-abc --no-input --json\n  nuvra live-artifacts repair-office live-abc "
      "/path/to/source.xlsx --confirm --json\n  nuvra live-artifacts export live-abc --json\n  "
      "nuvra live-artifacts share-export live-abc --json\n  nuvra live-artifacts delete live-abc "
      "--confirm --json\n  nuvra live-artifacts doctor --repair-index --json");
  auto& a = g.live_artifacts;
  const auto workspace = [&](CLI::App* s) {
    text_option(s, g, "workspace_id", "Workspace namespace; defaults to local");
  };
  const auto artifact = [&](CLI::App* s) {
    positional(s, "artifact_id", g.positional_1, "Live Artifact ID");
  };
  const auto output = [&](CLI::App* s) {
    text_option(s, g, "output", "Output zip path; defaults to the artifact exports directory");
  };

  CLI::App* list = la->add_subcommand("list", "List indexed Live Artifacts");
  workspace(list);
  text_option(list, g, "kind", "Filter by artifact kind, for example live_dashboard");
  text_option(list, g, "status", "Filter by status: creating / ready / failed / stale / archived");
  flag(list, "--include-archived", a.include_archived, "Include archived artifacts");
  text_option(list, g, "limit", "Maximum number of records to return")
      ->check(kU32)
      ->default_str("50");

  artifact(la->add_subcommand("inspect", "Inspect one Live Artifact and its persisted state"));
  CLI::App* versions =
      la->add_subcommand("versions", "List or inspect explicit versions for one Live Artifact");
  artifact(versions);
  text_option(versions, g, "version_id", "Optional version ID to inspect");

  CLI::App* doctor =
      la->add_subcommand("doctor", "Inspect or repair the Live Artifact SQLite index");
  workspace(doctor);
  flag(doctor, "--repair-index", a.repair_index,
       "Rebuild the SQLite index from manifest files and mark missing manifests");

  CLI::App* cancel = la->add_subcommand(
      "cancel-refresh", "Cancel the currently locked refresh for one Live Artifact");
  artifact(cancel);
  text_option(cancel, g, "refresh_id", "Expected refresh ID; optional but safer for retries");
  flag(cancel, "--confirm", a.confirm, "Explicit confirmation for this state-changing operation");

  CLI::App* gc =
      la->add_subcommand("gc-refresh-trail", "Garbage collect old refresh trail directories");
  workspace(gc);
  text_option(gc, g, "keep_latest", "Keep at least this many newest refreshes per artifact")
      ->check(kU64);
  text_option(gc, g, "max_age_days", "Remove refreshes older than this many days")->check(kI64);
  text_option(gc, g, "max_bytes", "Target max refresh trail bytes per artifact")->check(kU64);
  flag(gc, "--dry-run", a.dry_run, "Preview cleanup without deleting files");
  flag(gc, "--confirm", a.confirm, "Required unless --dry-run is set");

  la->add_subcommand("budget", "Print the scheduled refresh budget contract");
  CLI::App* quality =
      la->add_subcommand("quality", "Print Live Artifact quality SLO and alert summary");
  workspace(quality);
  text_option(quality, g, "window_days", "Rolling window in days")->check(kI64)->default_str("7");

  CLI::App* resolve = la->add_subcommand(
      "resolve-sources", "Resolve bounded data/provenance from Live Artifact source descriptors");
  positional(resolve, "sources", g.positional_1, "Path to a JSON array of source descriptors");
  text_option(resolve, g, "context", "Optional path to context JSON for descriptor-backed sources");

  CLI::App* refresh =
      la->add_subcommand("refresh", "Refresh one Live Artifact from its manifest sources");
  artifact(refresh);
  flag(refresh, "--dry-run", a.dry_run,
       "Resolve sources and report the plan without committing a new refresh");

  CLI::App* repair = la->add_subcommand(
      "repair-office", "Rebuild an Office package from its retained DOCX/XLSX source file");
  artifact(repair);
  positional(repair, "source_path", g.positional_2, "Existing DOCX or XLSX source path");
  flag(repair, "--confirm", a.confirm,
       "Explicit confirmation because this replaces the package preview and original copy");

  for (const char* name : {"export", "export-preview"}) {
    CLI::App* e =
        la->add_subcommand(name, "Export a portable preview package for one Live Artifact");
    artifact(e);
    output(e);
  }
  CLI::App* share =
      la->add_subcommand("share-export", "Export a redacted share package for one Live Artifact");
  artifact(share);
  output(share);
  flag(share, "--include-data", a.include_data, "Include data.redacted.json in the package");
  flag(share, "--redact-data", a.redact_data,
       "Redact the full data payload instead of only secret-like keys");
  flag(share, "--include-provenance", a.include_provenance,
       "Include provenance.summary.json in the package");

  CLI::App* del = la->add_subcommand("delete", "Permanently delete one Live Artifact");
  artifact(del);
  flag(del, "--confirm", a.confirm, "Explicit confirmation for this destructive operation");
  la->require_subcommand(1);
}

void read_live_artifacts_subcommand(const CLI::App& command, CommandGrammar& g) {
  static const std::pair<const char*, LA> kNames[] = {{"list", LA::kList},
                                                      {"inspect", LA::kInspect},
                                                      {"versions", LA::kVersions},
                                                      {"doctor", LA::kDoctor},
                                                      {"cancel-refresh", LA::kCancelRefresh},
                                                      {"gc-refresh-trail", LA::kGcRefreshTrail},
                                                      {"budget", LA::kBudget},
                                                      {"quality", LA::kQuality},
                                                      {"resolve-sources", LA::kResolveSources},
                                                      {"refresh", LA::kRefresh},
                                                      {"repair-office", LA::kRepairOffice},
                                                      {"export", LA::kExport},
                                                      {"export-preview", LA::kExportPreview},
                                                      {"share-export", LA::kShareExport},
                                                      {"delete", LA::kDelete}};
  auto& a = g.live_artifacts;
  const auto chosen = command.get_subcommands();
  const std::string name = chosen.empty() ? "" : chosen.front()->get_name();
  for (const auto& [n, v] : kNames) {
    if (name == n) a.variant = v;
  }
  if (a.variant == LA::kResolveSources) {
    a.sources = g.positional_1;
  } else if (a.variant != LA::kList && a.variant != LA::kDoctor && a.variant != LA::kBudget &&
             a.variant != LA::kQuality && a.variant != LA::kGcRefreshTrail) {
    a.artifact_id = g.positional_1;
  }
  if (a.variant == LA::kRepairOffice) a.source_path = g.positional_2;
  a.workspace_id = raw_text(g, "workspace_id");
  a.kind = raw_text(g, "kind");
  a.status = raw_text(g, "status");
  a.version_id = raw_text(g, "version_id");
  a.refresh_id = raw_text(g, "refresh_id");
  a.context = raw_text(g, "context");
  a.output = raw_text(g, "output");
  a.limit = raw_number<std::uint32_t>(g, "limit").value_or(50);
  a.keep_latest = raw_number<std::uint64_t>(g, "keep_latest");
  a.max_bytes = raw_number<std::uint64_t>(g, "max_bytes");
  a.max_age_days = raw_number<std::int64_t>(g, "max_age_days");
  a.window_days = raw_number<std::int64_t>(g, "window_days").value_or(7);
}

void add_video_command(CLI::App& root, CommandGrammar& g) {
  CLI::App* video = root.add_subcommand("video", "Video runtime and assembly commands");
  video->footer(
      "Examples:\n  nuvra video shorts ./talk.mp4 -p \"5 clips of 1 minute\" --dry-run\n  nuvra "
      "video open-review nuvra-shorts/manifest.json\n  nuvra video render-shorts "
      "nuvra-shorts/plan.json");
  auto& v = g.video;
  const auto wait_options = [&](CLI::App* s) {
    text_option(s, g, "poll_ms", "Job polling interval in milliseconds")
        ->check(kU64)
        ->default_str("1000");
    text_option(s, g, "timeout_seconds", "Stop waiting after this many seconds")
        ->check(kU64)
        ->default_str("1800");
  };

  CLI::App* shorts = video->add_subcommand(
      "shorts",
      "Resolve a local or remote video, run video.auto_edit.plan, and write a reviewable shorts "
      "plan");
  positional(shorts, "source", v.source, "Local video path or remote video URL");
  shorts
      ->add_option("-p,--prompt", v.prompt,
                   "Editorial intent, for example: \"剪成 5 条每条 1 分钟的爆点言论短视频\"")
      ->required()
      ->type_name("PROMPT");
  text_option(shorts, g, "platform",
              "Target platform, for example douyin, tiktok, reels, youtube-shorts, bilibili, or "
              "web")
      ->default_str("douyin");
  text_option(shorts, g, "count", "Desired number of shorts")->check(kU32);
  CLI::Option* duration =
      text_option(shorts, g, "duration_seconds",
                  "Target duration per short, accepts 60, 60s, or 1m", "duration")
          ->check(duration_validator());
  // The older spelling still answers but is not shown.
  CLI::Option* hidden = text_option(shorts, g, "duration_seconds_alias", "", "duration-seconds")
                            ->check(duration_validator())
                            ->group("");
  (void)duration;
  (void)hidden;
  shorts->parse_complete_callback([&g] {
    if (g.raw.contains("duration_seconds") && g.raw.contains("duration_seconds_alias")) {
      throw CLI::ValidationError("--duration", "given twice (--duration-seconds is its alias)");
    }
  });
  text_option(shorts, g, "min_duration_seconds",
              "Minimum duration per short, accepts 30, 30s, or 1m", "min-duration")
      ->check(duration_validator());
  text_option(shorts, g, "max_duration_seconds",
              "Maximum duration per short, accepts 75, 75s, or 2m", "max-duration")
      ->check(duration_validator());
  text_option(shorts, g, "aspect", "Output aspect ratio")->default_str("9:16");
  text_option(shorts, g, "language", "Transcript language hint, for example zh or en");
  text_option(shorts, g, "style", "Style preset passed to video.auto_edit.plan")
      ->default_str("talking-head");
  text_option(shorts, g, "audience", "Audience hint passed to video.auto_edit.plan");
  text_option(shorts, g, "out",
              "Output directory for plan.json, transcript.json, and manifest.json")
      ->default_str("nuvra-shorts");
  flag(shorts, "--confirm-rights", v.confirm_rights,
       "Confirm the user has rights to process this remote media source");
  flag(shorts, "--allow-download-cache", v.allow_download_cache,
       "Allow a full local media cache for remote sources; default is low-resolution analysis "
       "sample only");
  flag(shorts, "--metadata-only", v.metadata_only,
       "Do not sample remote video frames; metadata/captions/ASR only");
  flag(shorts, "--dry-run", v.dry_run,
       "Preview the mapped ingest and planner requests without starting jobs");
  flag(shorts, "--open-review", v.open_review,
       "Open the generated plan job in Nuvra Desktop Plan Review after success");
  wait_options(shorts);

  CLI::App* review = video->add_subcommand(
      "open-review",
      "Open an existing video-shorts manifest or plan-job JSON in Nuvra Desktop Plan Review");
  review->alias("review");
  positional(review, "path", g.positional_1,
             "Path to manifest.json, plan-job.json, or a plan.json with sibling manifest/plan-job "
             "files");
  flag(review, "--print-url", v.print_url, "Print the nuvra:// URL without opening Nuvra Desktop");

  CLI::App* render = video->add_subcommand(
      "render-shorts",
      "Render an existing video-shorts review plan into separate MP4 deliverables");
  render->alias("export-shorts");
  positional(render, "path", g.positional_1,
             "Path to manifest.json, plan-job.json, or plan.json from `nuvra video shorts`");
  text_option(render, g, "out", "Output directory for MP4 deliverables")
      ->default_str("nuvra-shorts-render");
  wait_options(render);

  CLI::App* rebuild = video->add_subcommand(
      "rebuild-framing-graph",
      "Rebuild a deliverable framing graph from its source range for QA A/B checks");
  positional(rebuild, "path", g.positional_1,
             "Path to manifest.json, plan-job.json, or plan.json from `nuvra video shorts`");
  text_option(rebuild, g, "index", "0-based deliverable index")->check(kU64);
  text_option(rebuild, g, "title", "Match a deliverable by title instead of --index");
  text_option(rebuild, g, "range_index",
              "0-based sourceRanges entry to rebuild; defaults to the first range")
      ->check(kU64)
      ->default_str("0");
  text_option(rebuild, g, "out", "Write the rebuilt graph JSON to this path");
  video->require_subcommand(1);
}

void read_video_subcommand(const CLI::App& command, CommandGrammar& g) {
  auto& v = g.video;
  const auto chosen = command.get_subcommands();
  const std::string name = chosen.empty() ? "" : chosen.front()->get_name();
  v.variant = name == "open-review"             ? VV::kOpenReview
              : name == "render-shorts"         ? VV::kRenderShorts
              : name == "rebuild-framing-graph" ? VV::kRebuildFramingGraph
                                                : VV::kShorts;
  if (v.variant != VV::kShorts) v.path = g.positional_1;
  const auto duration = [&](const std::string& id) -> std::optional<std::uint32_t> {
    auto text = raw_text(g, id);
    return text ? parse_duration_seconds(*text, nullptr) : std::nullopt;
  };
  v.platform = raw_text(g, "platform").value_or("douyin");
  v.count = raw_number<std::uint32_t>(g, "count");
  v.duration_seconds = duration("duration_seconds");
  if (!v.duration_seconds) v.duration_seconds = duration("duration_seconds_alias");
  v.min_duration_seconds = duration("min_duration_seconds");
  v.max_duration_seconds = duration("max_duration_seconds");
  v.aspect = raw_text(g, "aspect").value_or("9:16");
  v.language = raw_text(g, "language");
  v.style = raw_text(g, "style").value_or("talking-head");
  v.audience = raw_text(g, "audience");
  v.out = raw_text(g, "out");
  if (!v.out && v.variant == VV::kShorts) v.out = "nuvra-shorts";
  if (!v.out && v.variant == VV::kRenderShorts) v.out = "nuvra-shorts-render";
  v.poll_ms = raw_number<std::uint64_t>(g, "poll_ms").value_or(1000);
  v.timeout_seconds = raw_number<std::uint64_t>(g, "timeout_seconds").value_or(1800);
  v.index = raw_number<std::uint64_t>(g, "index");
  v.title = raw_text(g, "title");
  v.range_index = raw_number<std::uint64_t>(g, "range_index").value_or(0);
}

void refuse_detached_hyphen_values(const CLI::App& family, const std::vector<std::string>& args,
                                   std::size_t from) {
  std::vector<std::string> valued;
  for (const CLI::App* sub : family.get_subcommands([](const CLI::App*) { return true; })) {
    for (const CLI::Option* opt : sub->get_options()) {
      if (opt->get_expected_max() <= 0 || opt->get_positional()) continue;
      for (const std::string& name : opt->get_lnames()) valued.push_back("--" + name);
    }
  }
  for (std::size_t i = from; i + 1 < args.size(); ++i) {
    if (args[i] == "--") return;
    if (std::find(valued.begin(), valued.end(), args[i]) == valued.end()) continue;
    const std::string& next = args[i + 1];
    if (next.size() > 1 && next[0] == '-') {
      throw CLI::ArgumentMismatch(
          args[i] + " needs a value; one that begins with '-' is given as " + args[i] + "=" + next);
    }
  }
}

}  // namespace nuvra::aux_bins::cli
