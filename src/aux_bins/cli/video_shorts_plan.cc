/*
 * Turns planner JSON into a list of short-video deliverables and builds the output folder, review
 * page, manifest and review link around it. Plan JSON is first read leniently into a ShortsPlan,
 * then reduced to one deliverable list, which both the page and the bundle loader use, so they
 * agree on order and defaults. Missing or wrongly typed plan fields fall back to defaults or drop
 * the item, while file errors come back as failed results. Opening a review works in the other
 * direction, from a file in such a folder back to the job id and link.
 */
#include "aux_bins/cli/video_shorts_plan.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/core.h>

#include <boost/json.hpp>

#include "platform/shell_open.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A non-object and an absent key both give null, so the readers below need no type check of their
// own. A key that is present with a JSON null still gives a pointer, to that null value.
const bj::value* member(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.as_object().if_contains(key);
}
// The text is returned as it stands: an empty string is a hit and will not trigger a caller's
// value_or default.
std::optional<std::string> text_member(const bj::value& value, std::string_view key) {
  const bj::value* v = member(value, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}
// Blank text counts as missing here, so callers fall through to their defaults, unlike with
// text_member.
std::optional<std::string> trimmed_member(const bj::value& value, std::string_view key) {
  auto text = text_member(value, key);
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}
// Integers and doubles are both accepted; a number written as text counts as missing.
std::optional<double> number_member(const bj::value& value, std::string_view key) {
  const bj::value* v = member(value, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}
// Items that are blank or not text are dropped and the rest trimmed. Order and duplicates are
// kept.
std::vector<std::string> text_items(const bj::value& value, std::string_view key) {
  std::vector<std::string> items;
  const bj::value* v = member(value, key);
  if (v == nullptr || !v->is_array()) return items;
  for (const bj::value& item : v->as_array()) {
    if (item.is_string() && !is_blank(item.as_string())) {
      items.emplace_back(trim(std::string_view(item.as_string())));
    }
  }
  return items;
}
// Keeps an absent array (nullopt) apart from an empty one, a difference raw_deliverable_count
// relies on.
std::optional<std::vector<bj::value>> array_member(const bj::value& value, std::string_view key) {
  const bj::value* v = member(value, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  return std::vector<bj::value>(v->as_array().begin(), v->as_array().end());
}

std::string pretty_in_value_order(const bj::value& v) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  // Typed records arrive as JSON values built in their own field order.
  record::write_in_built_order(w, v);
  return out;
}

// Replaces the file's old content. Binary mode keeps line endings as built on platforms that would
// otherwise translate them.
Status write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return fail("Write {} failed: {}", path.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check brings buffered write errors to light here; left to the destructor,
  // they would be lost.
  out.flush();
  if (!out) {
    return fail("Write {} failed: {}", path.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

// Missing bounds stay empty instead of becoming 0, so each user of a range decides what an open
// bound means.
ShortsSourceRange read_range(const bj::value& item) {
  ShortsSourceRange r;
  r.start_ms = number_member(item, "startMs");
  r.end_ms = number_member(item, "endMs");
  r.asset_id = text_member(item, "assetId");
  r.text = text_member(item, "text");
  return r;
}

// Reads an item of the deliverables list, where the fields are already laid out for review. The id
// stands in for a missing title, and an item with neither is dropped. The hook falls back to
// whichever of them was used.
std::optional<ShortsDeliverable> entry_form(const bj::value& item) {
  if (!item.is_object()) return std::nullopt;
  auto title = trimmed_member(item, "title");
  if (!title) title = trimmed_member(item, "id");
  if (!title) return std::nullopt;
  ShortsDeliverable d;
  d.title = *title;
  d.hook = trimmed_member(item, "hook").value_or(d.title);
  d.reason = trimmed_member(item, "reason").value_or(std::string(kShortsDefaultReason));
  d.export_preset =
      trimmed_member(item, "exportPreset").value_or(std::string(kShortsDefaultPreset));
  d.caption_focus = text_items(item, "captionFocus");
  d.validation_warnings = text_items(item, "validationWarnings");
  if (const bj::value* ranges = member(item, "sourceRanges"); ranges && ranges->is_array()) {
    for (const bj::value& r : ranges->as_array()) {
      // Non-object entries are skipped, so a range's index counts the kept ranges, not the
      // positions in the JSON array.
      if (r.is_object()) d.source_ranges.push_back(read_range(r));
    }
  }
  // The stated duration is taken as it is and not worked out from the ranges, as plan_form has to
  // do.
  d.duration_seconds = number_member(item, "durationSeconds");
  if (const bj::value* graph = member(item, "framingGraph")) d.framing_graph = *graph;
  return d;
}

// Reads a plan that is a list of edit steps and gathers the review fields from the steps by type.
// Only the title is required, and here the id does not replace it.
std::optional<ShortsDeliverable> plan_form(const bj::value& item) {
  if (!item.is_object()) return std::nullopt;
  auto title = trimmed_member(item, "title");
  if (!title) return std::nullopt;
  ShortsDeliverable d;
  d.title = *title;
  std::vector<const bj::object*> steps;
  if (const bj::value* list = member(item, "steps"); list && list->is_array()) {
    for (const bj::value& s : list->as_array()) {
      if (s.is_object()) steps.push_back(&s.as_object());
    }
  }
  // Gives a copy of the first step of the type; later steps of the same type are not looked at.
  auto find_step = [&](std::string_view type) -> std::optional<bj::value> {
    for (const bj::object* s : steps) {
      const bj::value* t = s->if_contains("type");
      if (t && t->is_string() && t->as_string() == type) return bj::value(*s);
    }
    return std::nullopt;
  };
  const auto title_step = find_step("add-title");
  // The title is used when the step or its text is missing, but an empty text is kept as an empty
  // hook.
  d.hook = title_step ? text_member(*title_step, "text").value_or(d.title) : d.title;
  std::optional<std::string> notes;
  if (const bj::value* source = member(item, "source"); source && source->is_object()) {
    notes = text_member(*source, "notes");
  }
  d.reason = notes.value_or(std::string(kShortsDefaultReason));
  if (const auto captions = find_step("add-caption-segments")) {
    if (const bj::value* segments = member(*captions, "segments");
        segments && segments->is_array()) {
      for (const bj::value& seg : segments->as_array()) {
        // At most four captions are kept. Segments without text do not use up a place, since the
        // limit counts what was stored.
        if (d.caption_focus.size() == 4) break;
        if (auto text = seg.is_object() ? text_member(seg, "text") : std::nullopt) {
          d.caption_focus.push_back(*text);
        }
      }
    }
  }
  for (const bj::object* s : steps) {
    const bj::value* t = s->if_contains("type");
    if (!t || !t->is_string() || t->as_string() != "insert-asset") continue;
    const bj::value step(*s);
    // Frames become milliseconds at 30 a second: sourceInFrame 45 with durationFrames 60 gives
    // 1500 to 3500 ms. A missing frame count is 0 and leaves an empty range, which the framing
    // rebuild refuses.
    const double in = number_member(step, "sourceInFrame").value_or(0);
    const double frames = number_member(step, "durationFrames").value_or(0);
    ShortsSourceRange r;
    r.start_ms = in * 1000 / 30;
    r.end_ms = (in + frames) * 1000 / 30;
    r.asset_id = text_member(step, "assetId");
    d.source_ranges.push_back(r);
  }
  // The duration is that of the longest single range, not the sum: ranges of 2 s and 5 s give 5 s.
  for (const ShortsSourceRange& r : d.source_ranges) {
    if (!r.start_ms || !r.end_ms) continue;
    const double seconds = (*r.end_ms - *r.start_ms) / 1000;
    if (!d.duration_seconds || seconds > *d.duration_seconds) d.duration_seconds = seconds;
  }
  const auto intent = find_step("set-export-intent");
  d.export_preset = intent
                        ? text_member(*intent, "label").value_or(std::string(kShortsDefaultPreset))
                        : std::string(kShortsDefaultPreset);
  return d;
}

// Follows keys one object at a time; a hit counts when it is non-blank text (kept trimmed).
std::optional<std::string> text_at(const bj::value& value,
                                   std::initializer_list<std::string_view> keys) {
  const bj::value* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return std::nullopt;
  }
  // An empty key list would test the value itself, and a final value that is not text counts as no
  // hit.
  if (!at->is_string() || is_blank(at->as_string())) return std::nullopt;
  return std::string(trim(std::string_view(at->as_string())));
}
// Tries the paths in order, so the earlier spelling wins. A blank or non-text value does not end
// the search; the next path is tried.
std::optional<std::string> first_text(
    const bj::value& value, std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    if (auto hit = text_at(value, path)) return hit;
  }
  return std::nullopt;
}

// Any non-zero number is true, and the text forms ignore case and outer spaces. Anything else
// gives nullopt rather than false, which lets the caller go on to its next source.
std::optional<bool> read_bool(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->to_number<double>() != 0;
  if (v->is_string()) {
    const std::string t = ascii_lowercase(trim(std::string_view(v->as_string())));
    if (t == "true" || t == "yes" || t == "1") return true;
    if (t == "false" || t == "no" || t == "0") return false;
  }
  return std::nullopt;
}
// A path that does not resolve gives null instead of an exception.
const bj::value* pointer(const bj::value& v, std::string_view p) {
  std::error_code ec;
  return v.find_pointer(p, ec);
}

// Describes an asset that has a local path. An entry without a path, or whose chosen path is an
// http or https address, gives nullopt and so never reaches the bundle's asset map.
std::optional<ShortsAssetSource> asset_source(const bj::value& entry) {
  // The first of these that holds text decides, and the later ones are not consulted.
  std::optional<std::string> path = text_member(entry, "uri");
  if (!path) path = text_member(entry, "path");
  if (!path) {
    if (const bj::value* p = pointer(entry, "/metadata/ingest/resolvedMedia/path");
        p && p->is_string()) {
      path = std::string(p->as_string());
    }
  }
  if (!path || path->starts_with("http://") || path->starts_with("https://")) return std::nullopt;
  ShortsAssetSource a;
  a.path = *path;
  a.source_url = first_text(entry, {{"sourceUrl"},
                                    {"remoteSourceUrl"},
                                    {"metadata", "sourceUrl"},
                                    {"metadata", "remoteSourceUrl"},
                                    {"metadata", "ingest", "source", "sourceUrl"}});
  a.source_type = first_text(entry, {{"sourceType"},
                                     {"remoteSourceType"},
                                     {"metadata", "sourceType"},
                                     {"metadata", "remoteSourceType"},
                                     {"metadata", "ingest", "source", "sourceType"}});
  a.ingest_cache_dir =
      first_text(entry, {{"metadata", "ingest", "cacheDir"}, {"metadata", "cacheDir"}});
  a.render_audio_path = first_text(entry, {{"metadata", "renderAudioPath"},
                                           {"metadata", "ingest", "renderAudioPath"},
                                           {"metadata", "ingest", "render_audio_path"},
                                           {"metadata", "resolvedLocalAudioPath"}});
  // An explicit flag is preferred and stream counts are only a fallback. With no flag and
  // audioStreams 2 audio is expected, with 0 it is not, and with neither source it is taken as not
  // expected.
  std::optional<bool> audio;
  for (const char* p : {"/metadata/audioExpected", "/metadata/ingest/audioExpected",
                        "/metadata/ingest/audio_expected"}) {
    // The condition tests whether a value was read, not whether it is true, so an explicit false
    // also ends the search.
    if ((audio = read_bool(pointer(entry, p)))) break;
  }
  if (!audio) {
    for (const char* p : {"/metadata/ingest/audioStreams", "/metadata/audioStreams"}) {
      const bj::value* streams = pointer(entry, p);
      // Boost.JSON holds signed and unsigned integers as separate kinds, so both are tested. A
      // negative count is ignored and the next path is tried.
      if (streams && streams->is_uint64()) audio = streams->as_uint64() != 0;
      if (streams && streams->is_int64() && streams->as_int64() >= 0) {
        audio = streams->as_int64() != 0;
      }
      if (audio) break;
    }
  }
  a.audio_expected = audio.value_or(false);
  return a;
}

// Only the presence of a key counts; a key holding null is still a match.
bool has_any_key(const bj::value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return false;
  return std::any_of(keys.begin(), keys.end(),
                     [&](std::string_view k) { return v.as_object().contains(k); });
}

// An error while looking up the path counts as absent, so the loader moves on to its next source.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec && fs::exists(path, ec);
}

// The text is escaped but the class is inserted as it is, so cls must stay a fixed name from the
// code and never come from plan data.
void append_chip(std::string& out, std::string_view text, std::string_view cls = "chip") {
  out += "<span class=\"";
  out += cls;
  out += "\">";
  append_escaped_html(out, text);
  out += "</span>";
}

// An asset a1 from 1500 to 3500 ms reads "a1 · 00:01-00:03". A missing bound is shown as 00:00,
// and blank range text is left out.
std::string range_chip_text(const ShortsSourceRange& r) {
  std::string text;
  if (r.asset_id) text += *r.asset_id + " · ";
  text += shorts_clock_text(r.start_ms.value_or(0)) + "-" + shorts_clock_text(r.end_ms.value_or(0));
  if (r.text && !is_blank(*r.text)) text += " · " + *r.text;
  return text;
}

// Inlined into the page so that it needs no stylesheet beside it. It is appended as plain text and
// not passed through fmt, so its braces must not be doubled.
constexpr std::string_view kReviewStyle =
    R"(:root { color-scheme: light; --bg: #f6f7f9; --panel: #ffffff; --text: #15181d; --muted: #646b76; --line: #dfe3ea; --accent: #0b73d9; --accent-soft: #e7f1fd; --warn: #9a5a00; --warn-bg: #fff6df; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); font: 14px/1.55 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }
main { max-width: 1180px; margin: 0 auto; padding: 32px 20px 48px; }
header { display: grid; gap: 16px; margin-bottom: 22px; padding: 22px; border: 1px solid var(--line); border-radius: 14px; background: var(--panel); }
h1 { margin: 0; font-size: clamp(26px, 4vw, 42px); line-height: 1.12; letter-spacing: 0; }
h2 { margin: 0 0 10px; font-size: 18px; }
p { margin: 0; }
.meta { display: flex; flex-wrap: wrap; gap: 8px; color: var(--muted); }
.pill { display: inline-flex; align-items: center; max-width: 100%; border: 1px solid var(--line); border-radius: 999px; background: #ffffff; padding: 5px 10px; font-size: 12px; color: var(--muted); }
.prompt { border-left: 4px solid var(--accent); background: var(--accent-soft); padding: 12px 14px; border-radius: 8px; color: #17456f; }
.actions { display: flex; flex-wrap: wrap; gap: 10px; }
.button { display: inline-flex; align-items: center; min-height: 38px; border-radius: 9px; padding: 0 14px; color: #ffffff; background: var(--accent); text-decoration: none; font-weight: 650; }
.button.secondary { color: var(--text); background: #ffffff; border: 1px solid var(--line); }
.grid { display: grid; gap: 14px; grid-template-columns: repeat(auto-fit, minmax(300px, 1fr)); }
.card { display: grid; gap: 12px; border: 1px solid var(--line); border-radius: 14px; background: var(--panel); padding: 16px; box-shadow: 0 10px 26px rgba(20, 30, 45, 0.06); }
.card-title { display: flex; align-items: flex-start; justify-content: space-between; gap: 12px; }
.index { flex: none; border-radius: 999px; background: var(--accent-soft); color: var(--accent); padding: 4px 9px; font-size: 12px; font-weight: 700; }
.hook { color: #17456f; font-weight: 650; }
.label { margin-bottom: 4px; color: var(--muted); font-size: 12px; font-weight: 650; }
.chips { display: flex; flex-wrap: wrap; gap: 6px; }
.chip { border: 1px solid var(--line); border-radius: 999px; padding: 4px 8px; background: #fafbfc; color: var(--muted); font-size: 12px; }
.warning { border-color: #f0c36d; background: var(--warn-bg); color: var(--warn); }
.diagnostics { margin-top: 18px; border: 1px solid var(--line); border-radius: 14px; background: var(--panel); padding: 16px; }
.diagnostics ul { margin: 8px 0 0; padding-left: 20px; color: var(--muted); }
.empty { border: 1px dashed var(--line); border-radius: 14px; background: var(--panel); padding: 28px; text-align: center; color: var(--muted); })";

// Takes the zero-based position and shows it one higher. Text from the plan goes through
// append_escaped_html, directly or inside append_chip, because titles and captions may hold markup
// characters.
std::string card_html(const ShortsDeliverable& d, std::size_t i) {
  std::string out = "<article class=\"card\">\n<div class=\"card-title\"><div><h2>";
  append_escaped_html(out, d.title);
  out += "</h2><p class=\"hook\">";
  append_escaped_html(out, d.hook);
  out += fmt::format("</p></div><span class=\"index\">#{}</span></div>\n", i + 1);
  out += "<div><p class=\"label\">Reason</p><p>";
  append_escaped_html(out, d.reason);
  out += "</p></div>\n<div><p class=\"label\">Source ranges</p><div class=\"chips\">";
  if (d.source_ranges.empty()) append_chip(out, "No source range");
  for (const ShortsSourceRange& r : d.source_ranges) append_chip(out, range_chip_text(r));
  out += "</div></div>\n<div><p class=\"label\">Caption focus</p><div class=\"chips\">";
  if (d.caption_focus.empty()) append_chip(out, "No caption focus");
  // The card shows at most six captions. The limit matters for listed deliverables only, since
  // plan_form already stops at four.
  for (std::size_t k = 0; k < d.caption_focus.size() && k < 6; ++k) {
    append_chip(out, d.caption_focus[k]);
  }
  out += "</div></div>\n<div class=\"chips\">";
  // Whole seconds are shown with halves rounded away from zero, so 12.5 reads 13s.
  append_chip(out,
              d.duration_seconds
                  ? fmt::format("{}s", static_cast<long long>(std::llround(*d.duration_seconds)))
                  : std::string("duration unknown"));
  append_chip(out, d.export_preset);
  out += "</div>\n";
  if (!d.validation_warnings.empty()) {
    out += "<div><p class=\"label\">Validation</p><div class=\"chips\">";
    for (const std::string& w : d.validation_warnings) append_chip(out, w, "chip warning");
    out += "</div></div>\n";
  }
  out += "</article>";
  return out;
}

// Counts the entries as the planner listed them, including any that the derivation drops for lack
// of a title, so the manifest's number can be higher than the cards on the page.
std::size_t raw_deliverable_count(const ShortsPlan& plan) {
  if (plan.deliverables) return plan.deliverables->size();
  if (plan.plans) return plan.plans->size();
  return plan.plan.is_null() ? 0 : 1;
}

}  // namespace

std::string build_video_shorts_review_url(std::string_view plan_job_id,
                                          const std::optional<std::string>& manifest_path) {
  // Both values are form-encoded because a job id or file path may hold characters such as & that
  // would split the query.
  std::string url = "nuvra://workspace/videos?tab=edit&mode=auto-edit-review&planJobId=" +
                    form_encode(plan_job_id);
  if (manifest_path) url += "&manifestPath=" + form_encode(*manifest_path);
  return url;
}

// Reads the whole file before parsing. Open, read, encoding and parse failures each return a
// message that names the path.
Result<boost::json::value> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail("Read {} failed: {}", path.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("Read {} failed: read error", path.string());
  // Checked before parsing so that wrong encoding is reported as such and not as a JSON syntax
  // error.
  if (!is_valid_utf8(text))
    return fail("Read {} failed: stream did not contain valid UTF-8", path.string());
  auto parsed = json::parse(text);
  if (!parsed) return fail("Parse {} failed: {}", path.string(), parsed.error().text());
  return std::move(*parsed);
}

// Never fails: a value that is not an object gives a default ShortsPlan, and a field of the wrong
// type is treated as missing.
ShortsPlan parse_shorts_plan(const boost::json::value& value) {
  ShortsPlan plan;
  if (!value.is_object()) return plan;
  if (const bj::value* v = member(value, "schemaVersion")) {
    // Both integer kinds are accepted, and the upper bound prevents a silent wrap: 4294967296
    // would otherwise become 0. A value out of range leaves the default in place.
    if (v->is_uint64() && v->as_uint64() <= UINT32_MAX)
      plan.schema_version = static_cast<std::uint32_t>(v->as_uint64());
    if (v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= UINT32_MAX)
      plan.schema_version = static_cast<std::uint32_t>(v->as_int64());
  }
  plan.provider_id = text_member(value, "providerId").value_or("unknown");
  plan.model = text_member(value, "model").value_or("unknown");
  if (const bj::value* p = member(value, "plan")) plan.plan = *p;
  plan.plans = array_member(value, "plans");
  plan.deliverables = array_member(value, "deliverables");
  plan.diagnostics = text_items(value, "diagnostics");
  return plan;
}

// The listed deliverables come first, then the plans array, then the single plan. The result can
// be empty, which callers have to handle.
std::vector<ShortsDeliverable> derive_shorts_deliverables(const ShortsPlan& plan) {
  std::vector<ShortsDeliverable> out;
  if (plan.deliverables) {
    for (const bj::value& item : *plan.deliverables) {
      if (auto d = entry_form(item)) out.push_back(std::move(*d));
    }
    // An array in which no item could be read does not end the search; the plans are tried next.
    if (!out.empty()) return out;
  }
  std::vector<bj::value> items;
  if (plan.plans && !plan.plans->empty()) {
    items = *plan.plans;
  } else {
    // A missing plan is still pushed as null; plan_form rejects it, which leaves the list empty.
    items.push_back(plan.plan);
  }
  for (const bj::value& item : items) {
    if (auto d = plan_form(item)) out.push_back(std::move(*d));
  }
  return out;
}

// Loads the deliverables together with the local sources of their assets. The plan is required,
// but the job is optional: without one the bundle simply has no assets.
Result<ShortsPlanBundle> load_shorts_plan_bundle(const fs::path& path) {
  NUVRA_TRY_LET(bj::value supplied, read_json_file(path));
  const fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  bj::value plan;
  // The plan's own keys are tested first, so a complete plan file is used even when a plan.json
  // lies beside it. The embedded result is the last resort.
  if (has_any_key(supplied, {"deliverables", "plans", "plan"})) {
    plan = supplied;
  } else if (auto plan_path = text_member(supplied, "planPath")) {
    NUVRA_TRY_ASSIGN(plan, read_json_file(*plan_path));
  } else if (metadata_readable(base / "plan.json")) {
    NUVRA_TRY_ASSIGN(plan, read_json_file(base / "plan.json"));
  } else if (const bj::value* result = member(supplied, "result")) {
    plan = *result;
  } else {
    return fail("Cannot locate plan.json or plan result.");
  }

  std::optional<bj::value> plan_job;
  // A job named by planJobPath that cannot be read is passed over without an error, and the
  // sibling file is not tried in its place. A sibling plan-job.json that exists but cannot be read
  // does fail the load.
  if (auto job_path = text_member(supplied, "planJobPath")) {
    if (auto job = read_json_file(*job_path)) plan_job = std::move(*job);
  } else if (has_any_key(supplied, {"request"})) {
    plan_job = supplied;
  } else if (metadata_readable(base / "plan-job.json")) {
    NUVRA_TRY_ASSIGN(plan_job, read_json_file(base / "plan-job.json"));
  }

  ShortsPlanBundle bundle;
  if (plan_job) {
    const bj::value* assets = pointer(*plan_job, "/request/request/assets");
    // Jobs may hold the assets one level higher, so the shorter path is tried when the nested one
    // does not resolve.
    if (assets == nullptr) assets = pointer(*plan_job, "/request/assets");
    if (assets != nullptr && assets->is_array()) {
      for (const bj::value& entry : assets->as_array()) {
        auto id = entry.is_object() ? text_member(entry, "id") : std::nullopt;
        if (!id) continue;
        // The map is keyed by asset id, so of two usable entries with the same id the later one
        // stays.
        if (auto source = asset_source(entry)) bundle.assets[*id] = std::move(*source);
      }
    }
  }
  bundle.deliverables = derive_shorts_deliverables(parse_shorts_plan(plan));
  return bundle;
}

// Rounds to whole milliseconds, then cuts to whole seconds. For example 65400 ms gives 01:05 and
// 3725000 ms gives 01:02:05; the hour part appears from 3600000 ms on.
std::string shorts_clock_text(double ms) {
  const double rounded = std::round(ms);
  // A negative or NaN time fails the comparison and becomes 0, which avoids an undefined cast to
  // unsigned.
  const std::uint64_t total = rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0;
  const std::uint64_t seconds = total / 1000;
  if (total >= 3'600'000) {
    return fmt::format("{:02}:{:02}:{:02}", total / 3'600'000, (seconds % 3600) / 60, seconds % 60);
  }
  return fmt::format("{:02}:{:02}", (seconds % 3600) / 60, seconds % 60);
}

// Builds the page as one string without touching the disk. Prompt, link and plan text are escaped
// on the way in; the style sheet and fixed markup are appended as they are.
std::string shorts_review_page_html(std::string_view source, std::string_view source_type,
                                    std::string_view prompt, const boost::json::value& plan_result,
                                    std::string_view review_url) {
  const ShortsPlan plan = parse_shorts_plan(plan_result);
  const std::vector<ShortsDeliverable> deliverables = derive_shorts_deliverables(plan);
  std::string out =
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Nuvra Video Shorts Review</title>\n<style>\n";
  out += kReviewStyle;
  out +=
      "\n</style>\n</head>\n<body>\n<main>\n<header>\n<div><p class=\"pill\">Nuvra Video "
      "Shorts</p><h1>";
  // The heading counts the derived deliverables, so it agrees with the cards below it.
  out += fmt::format("{} 条短视频审稿页", deliverables.size());
  out += "</h1></div>\n<div class=\"meta\">";
  append_chip(out, source_type, "pill");
  append_chip(out, plan.provider_id + " / " + plan.model, "pill");
  append_chip(out, "source: " + std::string(source), "pill");
  out += "</div>\n<div class=\"prompt\">";
  append_escaped_html(out, prompt);
  out += "</div>\n<div class=\"actions\"><a class=\"button\" href=\"";
  append_escaped_html(out, review_url);
  out += "\">Open in Nuvra Desktop</a>";
  // The links are relative, so they work only while the page lies in the same folder as these
  // files.
  for (const char* file : {"plan.json", "transcript.json", "manifest.json"}) {
    out += fmt::format("<a class=\"button secondary\" href=\"./{0}\">{0}</a>", file);
  }
  out += "</div>\n</header>\n";
  if (deliverables.empty()) {
    out +=
        "<section class=\"empty\">No deliverables were produced. Open the JSON artifacts for "
        "diagnostics.</section>\n";
  } else {
    out += "<section class=\"grid\">\n";
    for (std::size_t i = 0; i < deliverables.size(); ++i) {
      // The newline goes between cards only; the section's own markup supplies the ones around
      // them.
      if (i > 0) out += "\n";
      out += card_html(deliverables[i], i);
    }
    out += "\n</section>\n";
  }
  // The raw diagnostics, as written: the plan's reading trims them.
  std::vector<std::string> diagnostics;
  if (const bj::value* list = member(plan_result, "diagnostics"); list && list->is_array()) {
    for (const bj::value& d : list->as_array()) {
      if (d.is_string() && !is_blank(d.as_string())) diagnostics.emplace_back(d.as_string());
    }
  }
  if (!diagnostics.empty()) {
    out += "<section class=\"diagnostics\"><h2>Diagnostics</h2><ul>";
    for (const std::string& d : diagnostics) {
      out += "<li>";
      append_escaped_html(out, d);
      out += "</li>";
    }
    out += "</ul></section>\n";
  }
  out += "</main>\n</body>\n</html>\n";
  return out;
}

Status render_shorts_review_page(const fs::path& page_path, std::string_view source,
                                 std::string_view source_type, std::string_view prompt,
                                 const boost::json::value& plan_result,
                                 std::string_view review_url) {
  return write_text(page_path,
                    shorts_review_page_html(source, source_type, prompt, plan_result, review_url));
}

// Writes the run's artifacts into one folder and returns the manifest value. A failed step ends
// the run at once and leaves the files already written in place.
Result<boost::json::value> write_video_shorts_outputs(const fs::path& out, std::string_view source,
                                                      std::string_view source_type,
                                                      std::string_view prompt,
                                                      const ShortsRunOutputs& o) {
  std::error_code ec;
  // A folder that already exists is not an error, so a second run into it overwrites files of the
  // same names.
  fs::create_directories(out, ec);
  if (ec) return fail("Create output directory failed: {}", ec.message());
  const fs::path plan_path = out / "plan.json", transcript_path = out / "transcript.json",
                 ingest_path = out / "ingest-job.json", job_path = out / "plan-job.json",
                 review_path = out / "review.html", manifest_path = out / "manifest.json";
  NUVRA_TRY(write_text(plan_path, pretty_in_value_order(o.plan_result)));
  NUVRA_TRY(write_text(transcript_path, pretty_in_value_order(o.ingest_transcript)));
  NUVRA_TRY(write_text(ingest_path, pretty_in_value_order(o.ingest_job)));
  NUVRA_TRY(write_text(job_path, pretty_in_value_order(o.plan_job)));
  // A plan job without a jobId is tolerated: the link and the manifest then carry an empty id.
  const std::string job_id = text_member(o.plan_job, "jobId").value_or("");
  // The link names the manifest before that file exists, because the page written next embeds the
  // link.
  const std::string review_url = build_video_shorts_review_url(job_id, manifest_path.string());
  NUVRA_TRY(render_shorts_review_page(review_path, source, source_type, prompt, o.plan_result,
                                      review_url));
  const ShortsPlan plan = parse_shorts_plan(o.plan_result);
  bj::array diagnostics;
  // These are the trimmed diagnostics from the parsed plan, whereas the page shows them with their
  // outer spaces.
  for (const std::string& d : plan.diagnostics) diagnostics.emplace_back(d);
  bj::object manifest{{"schemaVersion", "nuvra.video.shorts.result.v1"},
                      {"status", "succeeded"},
                      {"source", bj::object{{"type", source_type}, {"value", trim(source)}}},
                      {"prompt", prompt},
                      {"ingestJobId", text_member(o.ingest_job, "jobId").value_or("")},
                      {"planJobId", job_id},
                      {"planPath", plan_path.string()},
                      {"transcriptPath", transcript_path.string()},
                      {"manifestPath", manifest_path.string()},
                      {"reviewHtmlPath", review_path.string()},
                      {"ingestJobPath", ingest_path.string()},
                      {"planJobPath", job_path.string()},
                      {"reviewUrl", review_url},
                      {"onlineDemoUrl", kShortsOnlineDemoUrl},
                      {"deliverableCount", raw_deliverable_count(plan)},
                      {"providerId", plan.provider_id},
                      {"model", plan.model},
                      {"diagnostics", std::move(diagnostics)},
                      {"generatedAt", format_rfc3339(now())}};
  bj::value value(std::move(manifest));
  // The manifest goes last, so a failure in an earlier step returns before this run's manifest can
  // point at files that were not written.
  NUVRA_TRY(write_text(manifest_path, json::write(value, json::Style::kPretty)));
  return value;
}

// Finds the job id and, if there is one, the manifest for the supplied file, then opens the link
// or just returns it. What kind of file it is follows from its keys, not from its name.
Result<std::string> open_video_shorts_review(const fs::path& path, bool print_url) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return fail("Video shorts review file does not exist: {}", path.string());
  }
  NUVRA_TRY_LET(bj::value supplied, read_json_file(path));
  std::optional<std::string> job_id, manifest;
  auto sibling_manifest = [&](const fs::path& dir) -> std::optional<std::string> {
    std::error_code e;
    if (fs::exists(dir / "manifest.json", e)) return (dir / "manifest.json").string();
    return std::nullopt;
  };
  // A planJobId marks the file as a manifest, so its own path goes into the link. A file with a
  // plain jobId is taken as a job, and a manifest is added only if one lies beside it.
  if (auto id = text_member(supplied, "planJobId")) {
    job_id = id;
    manifest = path.string();
  } else if (auto jid = text_member(supplied, "jobId")) {
    job_id = jid;
    manifest = sibling_manifest(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  } else {
    if (!path.has_parent_path())
      return fail("Cannot locate sibling manifest.json or plan-job.json.");
    const fs::path dir = path.parent_path();
    // For another file, such as plan.json, the id comes from its neighbours, with the manifest
    // preferred.
    if (fs::exists(dir / "manifest.json", ec)) {
      NUVRA_TRY_LET(bj::value m, read_json_file(dir / "manifest.json"));
      if (auto id = text_member(m, "planJobId")) {
        job_id = id;
        manifest = (dir / "manifest.json").string();
      }
    }
    // Reached when the manifest is absent or holds no planJobId. A manifest that exists but cannot
    // be parsed has already ended the call with its error.
    if (!job_id && fs::exists(dir / "plan-job.json", ec)) {
      NUVRA_TRY_LET(bj::value j, read_json_file(dir / "plan-job.json"));
      if (auto id = text_member(j, "jobId")) {
        job_id = id;
        manifest = sibling_manifest(dir);
      }
    }
    if (!job_id)
      return fail("Could not resolve a video.auto_edit.plan job id from the supplied file.");
  }
  const std::string url = build_video_shorts_review_url(*job_id, manifest);
  // With print_url the link is returned and nothing is launched.
  if (print_url) return url;
  auto opened = platform::shell_execute_open(url);
  // ShellExecute reports success with a value above 32, so 32 or lower is a failure. The message
  // includes the link so that it can still be opened by hand.
  if (!opened || *opened <= 32)
    return fail("Failed to open Nuvra Desktop with review URL: {}", url);
  return url;
}

}  // namespace nuvra::aux_bins::cli
