/*
 * Turns the planning model's text answer into checked assembly plans.
 * compile_auto_edit_model_output parses the answer and takes one of three routes: transcript
 * shorts are repaired, compiled into plans and summarised, while a batch of ready plans or a
 * single plan is only checked. Whichever route is taken, a plan must pass validate_assembly_plan
 * before it is returned, and the first failure ends the whole compile with an error text. Source
 * times are in milliseconds and timeline positions in frames at 30 per second, so most of the
 * arithmetic converts between the two. The functions share no mutable state; what they need is
 * passed in.
 */
#include "commands/capability_runtime/video_auto_edit/plan_output.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/plan_repair.h"
#include "commands/capability_runtime/video_auto_edit/planner_request.h"
#include "commands/capability_runtime/video_auto_edit/speaker_focus_effect.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "commands/capability_runtime/video_auto_edit/transcript_words.h"
#include "utils/ids.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// A double, so that the divisions below keep their fractions. The export step writes its own
// literal 30, and the one-second minimum clip is a literal 30 frames, so these have to change
// together.
constexpr double kFps = 30;

// Rounded half away from zero; past the signed 64-bit range its largest value; NaN 0.
std::int64_t to_frame(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // The limit is 2^63, one more than the largest signed 64-bit value. It is tested before the cast
  // because casting a double outside the integer range is undefined behaviour.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Truncated toward zero, the way summaries read frame numbers.
std::int64_t truncated_i64(std::optional<double> value) {
  if (!value || std::isnan(*value)) return 0;
  if (*value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (*value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(*value);
}

// A whole number as an integer, so 12000 reads back as written; not finite as null.
bj::value finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  // Below about 9.007e15 (2^53) a double holds whole numbers exactly, so the cast loses nothing.
  // 2.5 stays a double.
  if (value == std::trunc(value) && std::abs(value) < 9.0e15) return static_cast<std::int64_t>(value);
  return value;
}

// Whole milliseconds as an integer; a value that is not finite as null.
bj::value whole_ms_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  // Used here purely as a rounding and clamping step; no frame conversion takes place. 1234.5
  // becomes 1235.
  return to_frame(value);
}

// True for CJK punctuation, kana, ideographs, Hangul syllables and the half-width and full-width
// forms. Latin letters and ASCII digits give false.
bool joins_without_space(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

std::optional<char32_t> last_scalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Walks back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character.
  // For "a中", four bytes long, it goes from index 3 to index 1. Stopping at 0 keeps malformed text
  // from wrapping the unsigned index.
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return next_utf8_scalar(text, i);
}

// Drops the space only when the characters on both sides of the join are in the ranges above: "你"
// and "好" give "你好", but "你" and "ok" give "你 ok". If either side has no character to look at, the
// space stays.
void append_caption_word(std::string& text, std::string_view word, bool first) {
  if (!first) {
    bool space = true;
    if (!word.empty()) {
      std::size_t i = 0;
      const char32_t next = next_utf8_scalar(word, i);
      auto prev = last_scalar(text);
      space = !(prev && joins_without_space(*prev) && joins_without_space(next));
    }
    if (space) text += ' ';
  }
  text += word;
}

std::string text_member(const bj::value& v, std::string_view key, std::string_view fallback) {
  auto t = json_object_trimmed_string(v, key);
  return t ? *t : std::string(fallback);
}

// Null rather than a missing key, so a summary has the same set of keys whatever the model
// supplied.
bj::value text_or_null(const bj::value& v, std::string_view key) {
  auto t = json_object_trimmed_string(v, key);
  if (!t) return nullptr;
  return bj::string(*t);
}

bj::value timeline_clips(std::int64_t min_clips) {
  return bj::object{{"kind", "timeline-clips"}, {"minClipCount", min_clips}};
}

// A number at the top level of the request wins over the one under constraints; a value of another
// type in either place is passed over, ending at 8000.
bj::value bitrate_of(const bj::value& request) {
  if (auto b = json_object_number(request, "bitrateKbps")) return finite_or_null(*b);
  if (const bj::value* b = json_at_pointer(request, "/constraints/bitrateKbps");
      b && b->is_number()) {
    return finite_or_null(b->to_number<double>());
  }
  return 8000;
}

// Landscape captions scale with the shorter side of the asset: 1080 gives 50.76, rounded to 51,
// and 720 gives 34. An unknown asset, missing dimensions or a side under 240 also end at 51, as
// does vertical output.
std::int64_t caption_font_size(const bj::array& assets, std::string_view asset_id, bool vertical) {
  if (vertical) return 51;
  const bj::value* asset = find_asset_by_id(assets, asset_id);
  if (!asset) return 51;
  const double w = asset_number_field(*asset, "width").value_or(1920);
  const double h = asset_number_field(*asset, "height").value_or(1080);
  const double s = std::min(w, h);
  return s >= 240 ? to_frame(0.047 * s) : 51;
}

}  // namespace

// When no object text can be extracted the input comes back unchanged, so the parse that follows
// fails on the real text and reports it.
std::string_view json_object_text_of(std::string_view text) {
  return media_provider::extract_json_object_text(text).value_or(text);
}

// Checks run in order and the first one that fails supplies the message. Only the outline is
// checked: apart from the export step, the contents of the steps are not looked at. Success
// returns a copy of the plan.
PlanText<bj::value> validate_assembly_plan(const bj::value& plan) {
  if (json_object_trimmed_str(plan, "schemaVersion") != kAssemblyPlanSchemaVersion) {
    return std::unexpected("schemaVersion 必须是 " + std::string(kAssemblyPlanSchemaVersion));
  }
  if (!json_object_trimmed_str(plan, "id") || !json_object_trimmed_str(plan, "title") ||
      !json_object_trimmed_str(plan, "goal")) {
    return std::unexpected("缺少 id/title/goal");
  }
  // Relies on the checks above: a plan in which those strings were found is an object, which
  // get_object requires.
  const bj::object& o = plan.get_object();
  const bj::value* source = o.if_contains("source");
  if (!source || !json_object_trimmed_str(*source, "kind")) return std::unexpected("缺少 source.kind");
  const bj::value* steps = o.if_contains("steps");
  if (!steps || !steps->is_array()) return std::unexpected("缺少 steps 数组");
  if (steps->get_array().empty()) return std::unexpected("steps 不能为空");
  // The export step may stand anywhere in the list; one is enough.
  const bool exports = std::any_of(steps->get_array().begin(), steps->get_array().end(),
                                   [](const bj::value& step) {
                                     return json_object_trimmed_str(step, "type") ==
                                            "set-export-intent";
                                   });
  if (!exports) return std::unexpected("缺少 set-export-intent 步骤");
  return plan;
}

// Creates the array on the first warning. If the plan is not an object, or the member already
// exists with another type, the warning is dropped and the plan is left as it was.
void push_validation_warning(bj::value& plan, std::string_view warning) {
  bj::object* o = plan.if_object();
  if (!o) return;
  if (!o->contains("validationWarnings")) (*o)["validationWarnings"] = bj::array();
  if (bj::array* a = o->at("validationWarnings").if_array()) a->emplace_back(warning);
}

PlanText<RequestAssets> request_asset_ids(const bj::value& request) {
  const bj::object* req = request.if_object();
  const bj::value* assets = req ? req->if_contains("assets") : nullptr;
  if (!assets || !assets->is_array()) return std::unexpected("原始请求缺少 assets");
  // The assets pointer refers into the request, so the request must outlive the returned value.
  RequestAssets out{&assets->get_array(), {}};
  for (const bj::value& asset : *out.assets) {
    if (auto id = json_object_trimmed_string(asset, "id")) out.ids.push_back(std::move(*id));
  }
  // Assets without an id stay in the array but add nothing to ids. Success therefore means at
  // least one id, which lets callers use ids.front() without a check.
  if (out.ids.empty()) return std::unexpected("原始请求缺少可用素材 id");
  return out;
}

// The prompt is searched for the words anywhere inside it, while the platform has to equal a name
// in full: " Reels " matches after trimming and lowercasing, "my reels" does not. New entries must
// be lowercase, because they are compared with lowercased text.
bool auto_edit_vertical_output(const bj::value& request) {
  const bj::object* o = request.if_object();
  if (!o) return false;
  if (const bj::value* p = o->if_contains("prompt"); p && p->is_string()) {
    const std::string prompt = lowercase_unicode(p->get_string());
    for (std::string_view word : {"竖屏", "直屏", "vertical", "9:16", "shorts"}) {
      if (prompt.find(word) != std::string::npos) return true;
    }
  }
  if (const bj::value* t = o->if_contains("targetPlatform"); t && t->is_string()) {
    const std::string platform = lowercase_unicode(trim(t->get_string()));
    for (std::string_view name : {"reels", "youtube-shorts", "douyin", "tiktok"}) {
      if (platform == name) return true;
    }
  }
  return false;
}

// Builds one plan from one short. The loop lays the segments end to end on a single video track
// and collects a caption for each; the title, caption, polish and export steps follow, since they
// need the final length. index counts from zero, and total is the number of shorts in the answer.
PlanText<bj::value> compile_transcript_short(const bj::value& short_value, const bj::value& request,
                                             std::size_t index, std::size_t total) {
  auto found = request_asset_ids(request);
  if (!found) return std::unexpected(found.error());
  const bj::array& assets = *found->assets;
  const std::vector<std::string>& ids = found->ids;
  auto known = [&](const std::optional<std::string>& id) {
    return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
  };
  std::optional<std::string> short_asset_field = json_object_trimmed_string(short_value, "assetId");
  // An asset id that the request does not contain is replaced by the first known one. Segments
  // fall back in turn to the asset chosen here.
  const std::string short_asset = known(short_asset_field) ? *short_asset_field : ids.front();
  const bj::value* segments_value =
      short_value.is_object() ? short_value.get_object().if_contains("segments") : nullptr;
  if (!segments_value || !segments_value->is_array()) {
    return std::unexpected("transcriptPlan.short 缺少 segments 数组");
  }
  if (segments_value->get_array().empty()) {
    return std::unexpected("transcriptPlan.short.segments 不能为空");
  }
  const bool vertical = auto_edit_vertical_output(request);
  const std::vector<bj::value> asset_list(assets.begin(), assets.end());
  const SentenceBoundsMap words_index = sentence_bounds_map(request);

  bj::array steps;
  bj::array captions;
  // Timeline cursor in frames: where the next clip starts, and after the loop the length of the
  // whole video.
  std::int64_t position = 0;
  std::size_t n = 0;
  for (const bj::value& segment : segments_value->get_array()) {
    ++n;
    std::optional<std::string> seg_asset_field = json_object_trimmed_string(segment, "assetId");
    const std::string asset = known(seg_asset_field) ? *seg_asset_field : short_asset;
    double start = json_object_ms(segment, "startMs", "start_ms", "startSeconds").value_or(0);
    // Written as a negated comparison so that NaN is caught along with negative values; the end
    // check below does the same.
    if (!(start >= 0)) start = 0;
    double end = json_object_ms(segment, "endMs", "end_ms", "endSeconds").value_or(start + 3000);
    // A segment lasts at least one second: 5000 to 5400 ms becomes 5000 to 6000. A missing end has
    // already become start plus 3000.
    if (!(end >= start + 1000)) end = start + 1000;
    const std::int64_t source_in = std::max<std::int64_t>(to_frame(kFps * start / 1000), 0);
    // For 1500 to 4000 ms the clip starts at source frame 45 and lasts 75 frames. The floor of 30
    // still matters for starts so large that adding 1000 does not change the double.
    const std::int64_t duration = std::max<std::int64_t>(to_frame(kFps * (end - start) / 1000), 30);
    bj::object step{{"id", "select-segment-" + std::to_string(n)},
                    {"type", "insert-asset"},
                    {"label", "Selected transcript segment " + std::to_string(n)},
                    {"assetId", asset},
                    {"startFrame", position},
                    {"sourceInFrame", source_in},
                    {"durationFrames", duration},
                    {"targetTrackId", "track-video-1"},
                    {"transform", vertical ? bj::value(bj::object{{"fit", "cover"}}) : bj::value()},
                    {"expectedOutput", timeline_clips(1)}};
    // The effects key is added only when an effect is built, and this has to happen before the
    // step is moved into the list.
    if (auto effect = build_speaker_focus_effect(asset_list, asset, start, end, source_in, duration,
                                                 vertical)) {
      step["effects"] = bj::array{std::move(*effect)};
    }
    steps.emplace_back(std::move(step));

    // Caption times come from the frame cursor before and after it advances, not from the source
    // times, so they meet exactly at clip edges. Clips of 75 and 50 frames give 0 to 2500 ms and
    // 2500 to 4167 ms.
    const std::int64_t caption_start = to_frame(1000.0 * static_cast<double>(position) / kFps);
    position += duration;
    const std::int64_t caption_end = to_frame(1000.0 * static_cast<double>(position) / kFps);
    bj::object item{{"index", n},
                    {"startMs", caption_start},
                    {"endMs", caption_end},
                    {"text", json_object_first_string_of_keys(segment, {"text", "caption"})
                                 .value_or(std::string())}};
    // Transcript words, where the asset has them, replace the caption text given by the model.
    if (auto it = words_index.find(asset); it != words_index.end()) {
      bj::array words;
      std::string text;
      bool estimated = false;
      for (const TranscriptWord& w : it->second.words) {
        // A word must lie wholly inside the segment, with 50 ms of slack at both ends, and have a
        // positive length. A word cut by the segment edge beyond that slack is left out.
        if (!(w.start >= start - 50 && w.end > w.start && w.end <= end + 50)) continue;
        // Moves a source time onto the timeline, clamped to the segment so the slack cannot spill
        // into a neighbouring caption. With a segment of 10000 to 12000 ms and a caption starting
        // at 2500, 11000 becomes 3500 and 9970 becomes 2500.
        auto placed = [&](double t) {
          return whole_ms_or_null(std::min(std::max(t - start, 0.0), end - start) +
                                  static_cast<double>(caption_start));
        };
        words.emplace_back(bj::object{{"text", w.text}, {"startMs", placed(w.start)},
                                      {"endMs", placed(w.end)}});
        // The size is 1 only just after the first word was added, so this must stay below the
        // emplace_back.
        append_caption_word(text, w.text, words.size() == 1);
        // One word without its own timing marks the whole caption as estimated.
        estimated = estimated || !w.timed;
      }
      // With no matching words the model's own text stays, and the item carries no words key.
      if (!words.empty()) {
        item["text"] = text;
        item["words"] = std::move(words);
        if (estimated) item["wordsEstimated"] = true;
      }
    }
    captions.emplace_back(std::move(item));
  }

  const std::string base_title =
      json_object_trimmed_string(short_value, "title")
          .value_or(text_member(request, "title", "AI 自动剪辑短视频"));
  std::string title = base_title;
  // Numbers the title when there are several shorts: the first of three ends in " 1/3". A title
  // that already has a slash is left alone, so that it is not numbered twice.
  if (total >= 2 && base_title.find('/') == std::string::npos) {
    title += " " + std::to_string(index + 1) + "/" + std::to_string(total);
  }
  std::string notes = text_member(request, "sourceNotes", "model transcript planner");
  if (auto reason = json_object_trimmed_string(short_value, "reason")) notes += " | " + *reason;

  // Taken now because captions is moved into its step below, after which its size no longer tells
  // the count.
  const std::size_t caption_count = captions.size();
  // The title lasts as long as the video, held between 30 and 90 frames: 75 stays 75 and 400
  // becomes 90. Without a hook it shows the title before any numbering.
  steps.emplace_back(bj::object{
      {"id", "opening-title"},
      {"type", "add-title"},
      {"text", json_object_trimmed_string(short_value, "hook").value_or(base_title)},
      {"startFrame", 0},
      {"durationFrames", std::clamp<std::int64_t>(position, 30, 90)},
      {"textStyle", {{"align", "center"}, {"fontSize", 44}, {"color", "#ffffff"},
                     {"backgroundColor", "rgba(0,0,0,0.48)"}}},
      {"expectedOutput", timeline_clips(1)}});
  // One style serves the whole track, so the font size follows the asset of the short even when
  // some segments use another.
  steps.emplace_back(bj::object{
      {"id", "caption-track"},
      {"type", "add-caption-segments"},
      {"segments", std::move(captions)},
      {"style", {{"align", "center"}, {"fontSize", caption_font_size(assets, short_asset, vertical)},
                 {"color", "#ffffff"}, {"backgroundColor", "rgba(0,0,0,0.44)"}}},
      {"expectedOutput", timeline_clips(static_cast<std::int64_t>(caption_count))}});
  // The adjustment layer runs from frame 0 to the end of the last clip, which is why this step is
  // built after the loop.
  steps.emplace_back(bj::object{
      {"id", "brand-polish"},
      {"type", "apply-brand-pack"},
      {"brandPack",
       {{"id", "nuvra-model-transcript-planner"},
        {"label", "Nuvra transcript planner polish"},
        {"adjustmentLayer",
         {{"label", "Brand polish"},
          {"startFrame", 0},
          {"durationFrames", std::max<std::int64_t>(position, 1)},
          {"effects", bj::array{bj::object{{"id", "nuvra-effect:auto-contrast"},
                                           {"kind", "nuvra-color-adjustment"},
                                           {"params", {{"contrast", 108}, {"saturation", 104}}}}}}}}}},
      {"expectedOutput", timeline_clips(1)}});
  // validate_assembly_plan rejects a plan without this step. Width and height are set for vertical
  // output only and are null otherwise.
  steps.emplace_back(bj::object{
      {"id", "mp4-export-intent"},
      {"type", "set-export-intent"},
      {"label", "MP4 delivery"},
      {"intent", {{"id", "short-mp4-1080p"},
                  {"label", "MP4 1080p H264/AAC"},
                  {"container", "mp4"},
                  {"videoCodec", "h264"},
                  {"audioCodec", "aac"},
                  {"width", vertical ? bj::value(1080) : bj::value()},
                  {"height", vertical ? bj::value(1920) : bj::value()},
                  {"fps", 30},
                  {"bitrateKbps", bitrate_of(request)},
                  {"deliveryTarget", "project-delivery"}}},
      {"expectedOutput", {{"kind", "video-artifact"}, {"artifactKind", "video"},
                          {"deliveryTarget", "project-delivery"}}}});

  // The id holds a fresh UUID, so compiling the same short twice gives different ids. The suffix
  // counts from one, like the title.
  bj::value plan = bj::object{
      {"schemaVersion", kAssemblyPlanSchemaVersion},
      {"id", "model-transcript-plan-" + new_uuid_v4() + "-" + std::to_string(index + 1)},
      {"title", title},
      {"goal", "social_short"},
      {"source", {{"kind", "capability"}, {"capabilityId", kAutoEditPlanCapabilityId},
                  {"notes", notes}}},
      {"failurePolicy", "skip-invalid"},
      {"steps", std::move(steps)}};
  return validate_assembly_plan(plan);
}

// Finds the latest end among clips, titles, adjustment layers and captions, not the sum of their
// lengths, so overlaps count once. Other step types are ignored, including the layer nested in a
// brand pack. A plan with nothing to measure gives 0.
double plan_duration_seconds(const bj::value& plan) {
  std::int64_t end = 0;
  const bj::value* steps = plan.is_object() ? plan.get_object().if_contains("steps") : nullptr;
  if (steps && steps->is_array()) {
    for (const bj::value& step : steps->get_array()) {
      const auto type = json_object_trimmed_str(step, "type");
      if (type == "insert-asset" || type == "add-title" || type == "add-adjustment-layer") {
        const std::int64_t a = truncated_i64(json_object_number(step, "startFrame"));
        const std::int64_t b = truncated_i64(json_object_number(step, "durationFrames"));
        std::int64_t sum = 0;
        // A sum past the 64-bit range saturates upward; one that falls below it counts as 0 and so
        // cannot affect the maximum.
        if (__builtin_add_overflow(a, b, &sum)) sum = b > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
        end = std::max(end, sum);
      } else if (type == "add-caption-segments") {
        const bj::value* segments = step.get_object().if_contains("segments");
        if (!segments || !segments->is_array()) continue;
        for (const bj::value& segment : segments->get_array()) {
          const double ms = json_object_number(segment, "endMs").value_or(0);
          // Caption ends are in milliseconds and round up to a whole frame: 2510 ms is 75.3 frames
          // and counts as 76.
          end = std::max(end, truncated_i64(std::ceil(ms / 1000 * kFps)));
        }
      }
    }
  }
  // Rounds to hundredths of a second: 125 frames give 4.17.
  return std::round(static_cast<double>(end) / kFps * 100) / 100;
}

namespace {

// Returns the graph from the first speaker focus effect that has one, or null.
bj::value framing_graph(const bj::value& plan) {
  const bj::value* steps = plan.is_object() ? plan.get_object().if_contains("steps") : nullptr;
  if (!steps || !steps->is_array()) return nullptr;
  for (const bj::value& step : steps->get_array()) {
    if (json_object_trimmed_str(step, "type") != "insert-asset") continue;
    const bj::value* effects = step.get_object().if_contains("effects");
    if (!effects || !effects->is_array()) continue;
    for (const bj::value& effect : effects->get_array()) {
      if (json_object_trimmed_str(effect, "kind") != "nuvra-speaker-focus") continue;
      if (const bj::value* graph = json_at_pointer(effect, "/params/graph")) return *graph;
      // Leaves only the effects loop: a focus effect without a graph ends the search in this clip,
      // and the next clip is tried.
      break;
    }
  }
  return nullptr;
}

// Only a missing member becomes an empty array; one that is present is copied whatever its type.
bj::value member_or_empty_array(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return m ? *m : bj::value(bj::array());
}

}  // namespace

// Pairs plans and shorts by position, so plans[i] must have been compiled from shorts[i]; extra
// entries on either side are ignored. The title comes from the plan, with its numbering, while the
// hook fields and warnings come from the short.
bj::array auto_edit_deliverable_summaries(const std::vector<bj::value>& plans,
                                          const std::vector<bj::value>& shorts,
                                          const bj::value& request) {
  bj::array out;
  for (std::size_t i = 0; i < std::min(plans.size(), shorts.size()); ++i) {
    const bj::value& plan = plans[i];
    const bj::value& raw = shorts[i];
    const bj::value id = text_or_null(plan, "id");
    out.emplace_back(bj::object{
        {"id", id},
        {"planId", id},
        {"title", text_or_null(plan, "title")},
        {"hook", text_or_null(raw, "hook")},
        {"hookEvidence", text_or_null(raw, "hookEvidence")},
        {"hookSource", text_or_null(raw, "hookSource")},
        {"rejectedHook", text_or_null(raw, "rejectedHook")},
        {"rejectedHookReason", text_or_null(raw, "rejectedHookReason")},
        {"rejectedTitle", text_or_null(raw, "rejectedTitle")},
        {"reason", text_or_null(raw, "reason")},
        {"captionFocus", member_or_empty_array(raw, "captionFocus")},
        {"sourceRanges", member_or_empty_array(raw, "sourceRanges")},
        {"validationWarnings", member_or_empty_array(raw, "validationWarnings")},
        {"durationSeconds", plan_duration_seconds(plan)},
        {"targetPlatform", text_or_null(request, "targetPlatform")},
        {"exportPreset", "MP4 1080p H264/AAC"},
        {"framingGraph", framing_graph(plan)}});
  }
  return out;
}

// request may be null unless the answer holds transcript shorts, which cannot be compiled without
// the assets. The shapes are tried in order: shorts, then a plans array, then a single plan.
PlanText<PlannerOutput> compile_auto_edit_model_output(std::string_view answer,
                                                       const bj::value* request) {
  const std::string_view trimmed = trim(answer);
  auto parsed = json::parse(json_object_text_of(trimmed));
  if (!parsed) {
    return std::unexpected("响应不是有效 JSON: " + std::string(parsed.error().text()) +
                           " | body=" + std::string(trimmed));
  }
  const bj::value& root = *parsed;
  const bj::object* o = root.if_object();
  PlannerOutput out;
  if (o && (o->contains("transcriptPlan") || o->contains("shorts"))) {
    if (!request) return std::unexpected("transcriptPlan 响应需要原始素材请求用于编译 VideoAssemblyPlan");
    // The shorts may sit under transcriptPlan or at the top level. If both are present
    // transcriptPlan wins, and its lack of a shorts array is an error even then.
    const bj::value& holder = o->contains("transcriptPlan") ? o->at("transcriptPlan") : root;
    const bj::value* shorts =
        holder.is_object() ? holder.get_object().if_contains("shorts") : nullptr;
    if (!shorts || !shorts->is_array()) return std::unexpected("transcriptPlan 缺少 shorts 数组");
    if (shorts->get_array().empty()) return std::unexpected("transcriptPlan.shorts 不能为空");
    // Repair comes before compiling, and the numbering and the count in the diagnostics use the
    // repaired list, not the one in the answer.
    auto repaired = repair_transcript_plan_shorts(
        std::vector<bj::value>(shorts->get_array().begin(), shorts->get_array().end()), *request);
    if (!repaired) return std::unexpected(repaired.error());
    // The summaries read the repaired shorts: their warnings, ranges and hook checks.
    const std::vector<bj::value>& raw = repaired->shorts;
    std::vector<bj::value> plans;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      auto plan = compile_transcript_short(raw[i], *request, i, raw.size());
      // One short that does not compile fails the whole answer; no partial batch is returned.
      if (!plan) return std::unexpected(plan.error());
      plans.push_back(std::move(*plan));
    }
    if (plans.empty()) return std::unexpected("transcriptPlan 未生成可用计划");
    // Must run before plans is moved into the output below. The first plan is likewise copied out
    // before the move, so it appears both as plan and in plans.
    bj::array deliverables = auto_edit_deliverable_summaries(plans, raw, *request);
    out.plan = plans.front();
    out.deliverables.emplace(deliverables.begin(), deliverables.end());
    out.plans = std::move(plans);
    out.diagnostics = std::move(repaired->notes);
    out.diagnostics.push_back("Transcript planner compiled " + std::to_string(raw.size()) +
                              " short(s) into VideoAssemblyPlan output.");
    return out;
  }
  // A plans member that is not an array does not fail here; the answer is then treated as a single
  // plan.
  if (const bj::value* plans = o ? o->if_contains("plans") : nullptr; plans && plans->is_array()) {
    std::vector<bj::value> checked;
    for (const bj::value& plan : plans->get_array()) {
      auto valid = validate_assembly_plan(plan);
      if (!valid) return std::unexpected(valid.error());
      checked.push_back(std::move(*valid));
    }
    if (checked.empty()) return std::unexpected("plans 不能为空");
    out.plan = checked.front();
    out.plans = std::move(checked);
    // Deliverables sent with ready plans are copied unchanged, and without an array the field is
    // left unset. No summaries are computed on this route.
    if (const bj::value* d = o->if_contains("deliverables"); d && d->is_array()) {
      out.deliverables.emplace(d->get_array().begin(), d->get_array().end());
    }
    out.diagnostics.push_back("Model planner returned batch VideoAssemblyPlan output.");
    return out;
  }
  const bj::value* inner = o ? o->if_contains("plan") : nullptr;
  // The plan may be wrapped in a plan object or be the root itself. When the wrapper is missing or
  // not an object the root is checked, so an unrecognised answer ends in a validation message.
  auto valid = validate_assembly_plan(inner && inner->is_object() ? *inner : root);
  if (!valid) return std::unexpected(valid.error());
  out.plan = std::move(*valid);
  return out;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
