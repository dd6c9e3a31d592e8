// Vector covers: brief checks, the fixed SVG template, the drawing and the job row.
#include "commands/workflow/vector_cover.h"

#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "commands/config/config_paths.h"
#include "domain/workflow/node_workspace_files.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/image_codec/svg_render.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace caps = domain::workflow_capabilities;

namespace {

// The template in render_vector_cover_svg spells 1080 and 1440 out as text in its size, view box
// and rectangles. A change here needs the same change there, or the PNG and the SVG differ in
// size.
constexpr int kWidth = 1080;
constexpr int kHeight = 1440;
constexpr std::string_view kFonts = "PingFang SC, Noto Sans CJK SC, sans-serif";
// Stored as the job row's route and also answered as the resolved capability id, so both name the
// same route.
constexpr std::string_view kRoute = "nuvra.workflow.image.vector_cover.render";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Chinese characters and punctuation count as false here, so the line breaker may split a line
// beside them but not between two ASCII letters or digits.
bool is_ascii_alnum(char32_t c) {
  return c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// Brief text goes into the SVG only through this escape. Without it a title such as "a<b" would
// open an element and the document would no longer parse.
void append_escaped(std::string& out, std::u32string_view line) {
  for (char32_t c : line) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        append_utf8(out, c);
    }
  }
}

// Days since 1970-01-01 of a "%Y-%m-%d" text.
std::optional<int> parse_ymd(std::string_view text) {
  // The length and both dashes are checked before the fixed cuts. "20.12.2026" also has ten bytes,
  // but fails on position 4.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = parse_decimal_u32(text.substr(0, 4));
  const auto m = parse_decimal_u32(text.substr(5, 2));
  const auto d = parse_decimal_u32(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(int(*y)), std::chrono::month(*m),
                                        std::chrono::day(*d)};
  // The numbers alone do not make a date: 2026-02-30 parses as three numbers and is refused by the
  // calendar check.
  if (!ymd.ok()) return std::nullopt;
  // A plain day count lets callers subtract dates across months and years: 2027-01-02 minus
  // 2026-12-30 is 3.
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// A hit's date: "%Y-%m-%d", a date-time with offset (in local time), or one without offset.
std::optional<int> parse_hit_date(std::string_view text) {
  if (auto day = parse_ymd(text)) return day;
  // The search for a sign starts at byte 19, just after the seconds, so the dashes inside the date
  // are not taken for an offset.
  const bool has_offset =
      text.size() > 19 && (text.back() == 'Z' || text.back() == 'z' ||
                           text.find_first_of("+-", 19) != std::string_view::npos);
  if (has_offset) {
    auto t = parse_rfc3339(text);
    // A text that looks as if it has an offset but does not parse ends here; it is not tried again
    // as a time without offset.
    if (!t) return std::nullopt;
    // The offset can move the date. 2026-12-20T23:30:00Z is already 2026-12-21 for a machine at
    // +08:00, and that local day is the one compared.
    auto local = local_date_text(*t);
    return local ? parse_ymd(*local) : std::nullopt;
  }
  // "YYYY-MM-DDTHH:MM:SS" with optional fraction and no offset.
  if (text.size() < 19 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  // These six positions must be digits, because the three numbers cut from them below are read
  // without a test for failure.
  for (std::size_t i : {11u, 12u, 14u, 15u, 17u, 18u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  if (text.size() > 19) {
    // A fraction needs a dot and at least one digit after it; a text ending in "." is refused.
    if (text[19] != '.' || text.size() == 20) return std::nullopt;
    for (char c : text.substr(20))
      if (c < '0' || c > '9') return std::nullopt;
  }
  const auto hh = parse_decimal_u32(text.substr(11, 2));
  const auto mm = parse_decimal_u32(text.substr(14, 2));
  const auto ss = parse_decimal_u32(text.substr(17, 2));
  // Second 60 is let through for leap seconds. The time is only checked for form; the result comes
  // from the first ten bytes.
  if (*hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  return parse_ymd(text.substr(0, 10));
}

// Turns a drawing failure into refusal text. Parse and draw failures keep the drawer's message if
// it has one, an allocation failure gets a fixed text, and an encode failure passes its message on
// as it is.
std::expected<std::string, std::string> render_png(const std::string& svg) {
  using Stage = image_codec::SvgDrawFailure::Stage;
  auto png = image_codec::draw_svg_png(svg, kWidth, kHeight);
  if (png) return std::move(*png);
  const std::string& why = png.error().message;
  switch (png.error().stage) {
    case Stage::kParse:
      return refuse(why.empty() ? "SVG could not be parsed" : why);
    case Stage::kSurface:
      return refuse("vector cover pixmap allocation failed");
    case Stage::kDraw:
      return refuse(why.empty() ? "SVG could not be rendered" : why);
    case Stage::kEncode:
      break;
  }
  return refuse(why);
}

// The id is the artifact's identity and localPath tells where its file lies; the contract id tells
// the PNG board and the SVG source apart.
json::object artifact(std::string id, std::string mime, const std::string& path,
                      std::string_view contract) {
  return json::object{{"id", std::move(id)},
                      {"kind", "image"},
                      {"mimeType", std::move(mime)},
                      {"localPath", path},
                      {"artifactContractId", contract}};
}

}  // namespace

std::expected<std::string, std::string> require_brief_text(const json::value& input,
                                                           std::string_view key) {
  // Input that is no object gives a null pointer and ends in the same refusal as a missing key.
  const auto* o = input.if_object();
  const auto* v = o ? o->if_contains(key) : nullptr;
  // Text of white space only counts as missing, and the trimmed text is what callers get, so later
  // checks and the drawing see no outer blanks.
  if (v && v->is_string())
    if (auto t = trim(std::string_view(v->get_string())); !t.empty()) return std::string(t);
  return refuse(fmt::format("vector cover requires {}", key));
}

std::expected<std::string, std::string> normalize_cover_source_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return refuse("sourceUrl must be a valid HTTPS URL");
  if (ascii_lowercase(parsed->scheme()) != "https") return refuse("sourceUrl must use HTTPS");
  // The parse result is only a view of the caller's text; this copy owns its characters and can be
  // edited.
  boost::urls::url url(*parsed);
  url.remove_query();
  url.remove_fragment();
  std::string out(url.buffer());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Fills lines greedily. An ASCII character costs 1 unit and any other 2, so a budget of 16 holds 8
// Chinese characters or 16 Latin letters. Line i gets its baseline at first_y + line_step * i.
// Text that needs more than max_lines is refused, not cut.
std::expected<std::string, std::string> layout_svg_text_lines(std::string_view text, int first_y,
                                                              int line_step, int font_size,
                                                              std::string_view fill,
                                                              std::size_t width_budget,
                                                              std::size_t max_lines) {
  // Breaking works on whole code points, so a line end cannot fall inside a UTF-8 sequence. The
  // decoding call moves i forward itself, which is why the loop has no step.
  std::u32string chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(next_utf8_scalar(text, i));
  const auto cost = [](char32_t c) { return c < 0x80 ? 1u : 2u; };
  std::vector<std::u32string> lines;
  std::size_t pos = 0;
  while (true) {
    while (pos < chars.size() && is_unicode_white_space(chars[pos])) ++pos;
    if (pos >= chars.size()) break;
    const std::size_t start = pos;
    // The first character is taken without asking the budget, so the position moves on in each
    // round and the loop ends even with a budget of 1.
    std::size_t used = cost(chars[pos]);
    std::size_t end = pos + 1;  // the first character always fits
    while (end < chars.size() && used + cost(chars[end]) <= width_budget)
      used += cost(chars[end++]);
    // A letter or digit on both sides of the break means a word would be cut. With budget 16,
    // "新模型发布 OpenAI" fills up at "OpenA" (10 + 1 + 5), steps back to the "O" and leaves the whole
    // word for the next line.
    if (end < chars.size() && is_ascii_alnum(chars[end]) && is_ascii_alnum(chars[end - 1])) {
      std::size_t word = end - 1;
      while (word > start && is_ascii_alnum(chars[word - 1])) --word;
      // The word began the line, so a new line would not help; 17 letters with a budget of 16 are
      // refused here.
      if (word == start) return refuse("vector cover contains a word too wide for one line");
      end = word;
    }
    // Blanks before the break are dropped from the line. The line starts with a visible character,
    // so at least that one remains.
    std::size_t last = end;
    while (last > start && is_unicode_white_space(chars[last - 1])) --last;
    lines.emplace_back(chars.substr(start, last - start));
    pos = end;
  }
  if (lines.size() > max_lines)
    return refuse(fmt::format("vector cover text exceeds {} lines", max_lines));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Line breaks stand between the elements and not after the last, so a one-line text adds no
    // newline to the template.
    if (i > 0) out += '\n';
    // The fill goes into the attribute unescaped, so callers must pass plain colour text, as the
    // template below does.
    out += fmt::format(R"(<text x="84" y="{}" font-size="{}" fill="{}">)",
                       first_y + line_step * int(i), font_size, fill);
    append_escaped(out, lines[i]);
    out += "</text>";
  }
  // Text without visible characters gives no lines and an empty result, which is a success.
  return out;
}

std::expected<std::string, std::string> render_vector_cover_svg(std::string_view title,
                                                                std::string_view summary,
                                                                std::string_view source_name,
                                                                std::string_view published_at) {
  // Three title lines have baselines 290, 396 and 502, above the rule at 786. Eight full-width
  // characters at size 88 take about 704 units of the 912 that the rule spans.
  auto title_lines = layout_svg_text_lines(title, 290, 106, 88, "#12283D", 16, 3);
  if (!title_lines) return title_lines;
  // Four summary lines have baselines 1010, 1073, 1136 and 1199, above the source line at 1354. A
  // change of step, size or line limit must keep these blocks apart.
  auto summary_lines = layout_svg_text_lines(summary, 1010, 63, 44, "#36536C", 40, 4);
  if (!summary_lines) return summary_lines;
  // Name and date share one line, so the step of 0 has no effect. The separator costs 4 units and
  // the date 10, which leaves 76 for the name.
  auto source_line = layout_svg_text_lines(fmt::format("{} · {}", source_name, published_at), 1354,
                                           0, 28, "#54718A", 90, 1);
  if (!source_line) return source_line;
  // Each placeholder is filled where the template holds it, never inside text filled earlier:
  // a title that spells "{{SUMMARY_LINES}}" stays a title.
  std::string svg;
  svg +=
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="1080" height="1440" viewBox="0 0 1080 1440">)"
      "\n";
  svg += R"(<rect width="1080" height="1440" fill="#F7F8F4"/>)"
         "\n";
  svg += R"(<rect x="0" y="0" width="1080" height="32" fill="#157A71"/>)"
         "\n";
  svg +=
      R"(<text x="84" y="150" font-size="32" font-weight="700" fill="#157A71">AI 资讯 · 官方消息</text>)"
      "\n";
  // The text elements from the layout carry only position, size and fill; font family and weight
  // come from this group. The inserted lines are already escaped and must not be escaped again.
  svg +=
      fmt::format(R"(<g font-family="{}" font-weight="700">{}</g>)", kFonts, *title_lines) + "\n";
  svg += R"(<rect x="84" y="786" width="912" height="4" fill="#157A71"/>)"
         "\n";
  svg +=
      fmt::format(
          R"(<text x="84" y="913" font-family="{}" font-size="30" fill="#157A71">这条消息讲了什么</text>)",
          kFonts) +
      "\n";
  svg += fmt::format(R"(<g font-family="{}">{}</g>)", kFonts, *summary_lines) + "\n";
  svg += fmt::format(R"(<g font-family="{}">{}</g>)", kFonts, *source_line) + "\n";
  svg += "</svg>\n";
  return svg;
}

// Runs all checks first, then draws both forms in memory, then writes the files and last inserts
// the row. A refused brief therefore leaves nothing on disk, and a job row exists only after both
// files were written.
std::expected<VectorCoverResult, std::string> run_vector_cover_capability(
    storage::Connection& db, const domain::workflow::WorkflowNode& node,
    const domain::workflow::WorkflowRun& run, const json::value& input, const fs::path& workspace,
    std::string_view today) {
  std::array<std::string, 5> brief;
  // The order matters twice: the first key that fails gives the error, and the names bound below
  // take the texts by position.
  const std::array<std::string_view, 5> keys{"title", "summary", "sourceName", "sourceUrl",
                                             "publishedAt"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto text = require_brief_text(input, keys[i]);
    if (!text) return std::unexpected(text.error());
    brief[i] = std::move(*text);
  }
  const auto& [title, summary, source_name, source_url, published_at] = brief;
  auto normalized = normalize_cover_source_url(source_url);
  if (!normalized) return std::unexpected(normalized.error());
  const auto published = parse_ymd(published_at);
  if (!published) return refuse("publishedAt must be YYYY-MM-DD");
  const auto today_day = parse_ymd(today);
  // Both ends count: for 2026-12-20 the last accepted day is 2026-12-27 (7), while 2026-12-28
  // gives 8 and 2026-12-19 gives -1. A today text that is no date is refused with the same
  // message.
  if (!today_day || *today_day - *published < 0 || *today_day - *published > 7)
    return refuse("AI news source must have a date within the past 7 days");

  // The cast to object holds because the brief loop above has already refused input that is no
  // object.
  const auto* hits = input.as_object().if_contains("searchHits");
  if (!hits || !hits->is_array())
    return refuse("vector cover requires web.search hits for source verification");
  bool found = false;
  // The first hit with the same address decides. If its date disagrees the run is refused at once,
  // and later hits with that address are not tried.
  for (const auto& hit : hits->get_array()) {
    const auto* h = hit.if_object();
    const auto* url = h ? h->if_contains("url") : nullptr;
    if (!url || !url->is_string()) continue;
    // Hits go through the same normalising as the brief, so a tracking query or a final slash on
    // either side does not hide a match. A hit whose address is refused is passed over.
    auto hit_url = normalize_cover_source_url(url->get_string());
    if (!hit_url || *hit_url != *normalized) continue;
    // A hit without a text date is accepted on its address alone; a date that is present but
    // cannot be read counts as a disagreement.
    if (const auto* date = h->if_contains("publishedAt"); date && date->is_string()) {
      const auto hit_day = parse_hit_date(date->get_string());
      if (!hit_day || *hit_day != *published)
        return refuse("publishedAt disagrees with the selected web.search result");
    }
    found = true;
    break;
  }
  if (!found) return refuse("sourceUrl was not found in this run's web.search results");

  auto svg = render_vector_cover_svg(title, summary, source_name, published_at);
  if (!svg) return std::unexpected(svg.error());
  // Drawn before the folder is touched, so a failed rendering leaves no file behind.
  auto png = render_png(*svg);
  if (!png) return std::unexpected(png.error());

  // One fresh name serves the PNG, the SVG, the job's artifact id and the output, so the four can
  // be matched and a repeated run does not overwrite earlier files.
  const std::string name = "artifact-vector-" + new_uuid_v4();
  const fs::path media_dir = workspace / ".nuvra" / "artifacts" / "media";
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(media_dir, ec);
  if (ec) return refuse(ec.message());
  const fs::path png_path = media_dir / (name + ".png");
  // Written whole or not at all: a reader never finds a half-written PNG at its final name.
  if (auto written = storage::write_file_atomic(png_path, *png); !written)
    return refuse(written.error().text());
  // The SVG goes to the node's own workspace folder under the run and node ids, not beside the
  // PNG. The path returned is the one used in the row and the output.
  auto svg_path =
      domain::workflow::write_workflow_node_workspace_file(run.id, node.id, name + ".svg", *svg);
  if (!svg_path) return std::unexpected(svg_path.error());

  caps::MediaJobRecord job;
  job.id = "media-job-vector-" + new_uuid_v4();
  job.capability_id = "image.vector_cover.render";
  job.kind = "image";
  job.status = "ready";
  job.display_state = "previewable";
  job.prompt = title;
  job.route_id = std::string(kRoute);
  job.run_id = run.id;
  job.project_id = run.project_id;
  job.artifact_id = name;
  // Preview and storage point to the same PNG; there is no smaller preview file.
  const json::object where{{"absolutePath", png_path.string()}, {"mimeType", "image/png"}};
  job.preview = where;
  job.storage = where;
  // The address is kept as the brief gave it, with query and fragment; the normalised form serves
  // only the comparison with the hits.
  job.metadata = json::object{{"publishedAt", published_at},
                              {"sourceName", source_name},
                              {"sourceUrl", source_url},
                              {"svgSourcePath", *svg_path},
                              {"template", "xiaohongshu-ai-news-cover.v1"}};
  job.attempt = 1;
  // Must stay after both writes, since the row says "ready" and names both paths.
  if (auto inserted = caps::insert_media_job(db, std::move(job)); !inserted)
    return std::unexpected(inserted.error().text());

  VectorCoverResult result;
  result.output = json::object{{"artifactId", name},
                               {"artifactPath", png_path.string()},
                               {"sourceUrl", source_url},
                               {"status", "succeeded"},
                               {"svgSourcePath", *svg_path}};
  result.notes.emplace_back("Rendered editable SVG cover and uploadable PNG from one template");
  // The PNG carries the bare name, the same as the row's artifact id; the SVG adds "-svg" to keep
  // the ids distinct.
  result.artifacts.emplace_back(artifact(name, "image/png", png_path.string(), "image_board"));
  result.artifacts.emplace_back(artifact(name + "-svg", "image/svg+xml", *svg_path, "cover_svg"));
  return result;
}

// Supplies what the run takes as parameters, the workspace folder and the current local date, so
// that tests can call the run with fixed ones.
std::expected<caps::CapabilityRouteOutcome, caps::CapabilityStepError> run_vector_cover_route(
    const caps::CapabilityCallContext& ctx) {
  const auto today = local_date_text(std::chrono::system_clock::now());
  auto result = run_vector_cover_capability(ctx.db, ctx.node, ctx.run, ctx.input,
                                            config::workspace_dir(), today.value_or(""));
  // All refusals share one error code; only the message tells which check or write failed.
  if (!result)
    return std::unexpected(caps::CapabilityStepError{"vector_cover_render_failed", result.error()});
  caps::CapabilityRouteOutcome out;
  out.output = std::move(result->output);
  out.artifacts = std::move(result->artifacts);
  out.resolved_capability_id = std::string(kRoute);
  return out;
}

}  // namespace nuvra::commands::workflow
