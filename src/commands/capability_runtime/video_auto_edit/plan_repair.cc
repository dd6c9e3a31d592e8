#include "commands/capability_runtime/video_auto_edit/plan_repair.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <boost/json.hpp>

#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/candidates.h"
#include "commands/capability_runtime/video_auto_edit/hook_evidence.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

constexpr std::size_t kCandidateAssets = 12;
constexpr std::size_t kTitleChars = 48;
constexpr std::size_t kCaptionFocusItems = 8;

std::optional<double> first_ms(const bj::value& v, std::string_view ms, std::string_view snake,
                               std::string_view seconds) {
  if (auto x = json_object_number(v, ms)) return x;
  if (auto x = json_object_number(v, snake)) return x;
  if (auto x = json_object_number(v, seconds)) return *x * 1000;
  return std::nullopt;
}

// A time that is not finite is stored as null.
bj::value time_value(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  return ms;
}

std::map<std::string, double, std::less<>> known_durations(const bj::array& assets) {
  std::map<std::string, double, std::less<>> out;
  for (const bj::value& asset : assets) {
    auto id = json_object_trimmed_string(asset, "id");
    if (!id) continue;
    std::optional<double> d = json_object_number(asset, "durationMs");
    if (!d) {
      const bj::value* metadata = asset.get_object().if_contains("metadata");
      if (metadata && metadata->is_object()) {
        d = json_object_number(*metadata, "durationMs");
        if (!d) {
          if (auto s = json_object_number(*metadata, "durationSeconds")) d = *s * 1000;
        }
      }
    }
    if (d) {
      out.insert_or_assign(*id, *d);
    } else {
      out.erase(*id);
    }
  }
  return out;
}

}  // namespace

void add_short_warning(bj::value& short_value, std::string_view code) {
  bj::object* o = short_value.if_object();
  if (!o) return;
  if (!o->contains("validationWarnings")) (*o)["validationWarnings"] = bj::array();
  if (bj::array* a = o->at("validationWarnings").if_array()) a->emplace_back(code);
}

PlanText<RepairedShorts> repair_transcript_plan_shorts(const std::vector<bj::value>& shorts,
                                                       const bj::value& request) {
  const bj::object* req = request.if_object();
  const bj::value* assets_value = req ? req->if_contains("assets") : nullptr;
  if (!assets_value || !assets_value->is_array()) return std::unexpected("原始请求缺少 assets");
  const bj::array& assets = assets_value->get_array();
  std::vector<std::string> ids;
  for (const bj::value& asset : assets) {
    if (auto id = json_object_trimmed_string(asset, "id")) ids.push_back(std::move(*id));
  }
  if (ids.empty()) return std::unexpected("原始请求缺少可用素材 id");
  const std::string& fallback = ids.front();
  auto known = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  const auto durations = known_durations(assets);
  const std::string prompt = json_object_trimmed_string(request, "prompt").value_or("");
  std::map<std::string, TranscriptCandidate, std::less<>> candidates;
  for (std::size_t i = 0; i < std::min(assets.size(), kCandidateAssets); ++i) {
    auto id = json_object_trimmed_string(assets[i], "id");
    const bj::value* metadata = id ? assets[i].get_object().if_contains("metadata") : nullptr;
    if (!metadata || !metadata->is_object()) continue;
    for (TranscriptCandidate& c :
         transcript_window_candidates(*id, *metadata, asset_transcript_segments(*metadata), prompt)) {
      std::string key = c.candidate_id;
      candidates.insert_or_assign(std::move(key), std::move(c));
    }
  }

  RepairedShorts out;
  for (std::size_t index = 0; index < shorts.size(); ++index) {
    const bj::value& raw = shorts[index];
    const std::size_t n = index + 1;
    bj::array warnings;
    auto warn = [&](std::string code) { warnings.emplace_back(std::move(code)); };
    std::string title = json_object_trimmed_string(raw, "title").value_or("");
    if (title.empty()) {
      warn("missing_title_repaired");
      title = "AI 短视频 " + std::to_string(n);
    }
    std::string hook = json_object_trimmed_string(raw, "hook").value_or("");
    if (hook.empty()) {
      warn("missing_hook_repaired");
      hook = title;
    }
    std::string reason = json_object_trimmed_string(raw, "reason").value_or("");
    if (reason.empty()) {
      warn("missing_reason_repaired");
      reason = "模型未提供选择理由，Nuvra 按字幕高信息密度片段保留。";
    }
    if (char_count(title) > kTitleChars) {
      title = truncate_chars(title, kTitleChars);
      warn("title_trimmed");
    }
    std::string short_asset = json_object_trimmed_string(raw, "assetId").value_or(fallback);
    if (!known(short_asset)) {
      warn("invalid_asset_repaired");
      short_asset = fallback;
    }
    const bj::value* segments = raw.is_object() ? raw.get_object().if_contains("segments") : nullptr;
    if (!segments || !segments->is_array() || segments->get_array().empty()) {
      const char* why = !segments || !segments->is_array() ? "缺少 segments 数组" : "segments 不能为空";
      out.notes.push_back("short " + std::to_string(n) + " rejected: " + why);
      continue;
    }
    bj::array repaired_segments, ranges;
    std::size_t j = 0;
    for (const bj::value& element : segments->get_array()) {
      ++j;
      const std::string tag = "segment_" + std::to_string(j) + "_";
      const TranscriptCandidate* candidate = nullptr;
      std::optional<std::string> candidate_id = json_object_trimmed_string(element, "candidateId");
      if (candidate_id && !candidates.empty()) {
        if (auto it = candidates.find(*candidate_id); it != candidates.end()) candidate = &it->second;
      }
      std::string asset = candidate ? candidate->asset_id
                                    : json_object_trimmed_string(element, "assetId").value_or(short_asset);
      if (!known(asset)) {
        warn(tag + "asset_repaired");
        asset = short_asset;
      }
      double start = candidate ? candidate->start
                               : first_ms(element, "startMs", "start_ms", "startSeconds").value_or(0);
      if (start < 0) start = 0;
      double end = candidate ? candidate->end
                             : first_ms(element, "endMs", "end_ms", "endSeconds").value_or(start + 3000);
      if (auto d = durations.find(asset); d != durations.end()) {
        if (start > d->second) {
          warn(tag + "start_clamped");
          start = std::max(d->second - 1000, 0.0);
        }
        if (end > d->second) {
          warn(tag + "end_clamped");
          end = d->second;
        }
      }
      if (end <= start + 500) {
        warn(tag + "duration_repaired");
        end = start + 3000;
      }
      std::optional<std::string> text = json_object_first_string_of_keys(element, {"text", "caption"});
      if (!text && candidate) text = candidate->text;
      const std::string segment_text = text.value_or(title);
      repaired_segments.emplace_back(bj::object{
          {"candidateId", candidate_id ? bj::value(bj::string(*candidate_id)) : bj::value()},
          {"assetId", asset},
          {"startMs", time_value(start)},
          {"endMs", time_value(end)},
          {"text", segment_text}});
      ranges.emplace_back(bj::object{{"assetId", asset},
                                     {"startMs", time_value(start)},
                                     {"endMs", time_value(end)},
                                     {"text", truncate_chars(segment_text, 120)}});
    }
    bj::array focus;
    if (const bj::value* f = raw.get_object().if_contains("captionFocus"); f && f->is_array()) {
      for (const bj::value& item : f->get_array()) {
        if (focus.size() == kCaptionFocusItems) break;
        if (item.is_string() && !is_blank(item.get_string())) {
          focus.emplace_back(std::string(trim(item.get_string())));
        }
      }
    }
    if (focus.empty()) {
      warn("caption_focus_repaired");
      focus.emplace_back(hook);
    }
    std::optional<std::string> evidence = json_object_trimmed_string(raw, "hookEvidence");
    out.shorts.emplace_back(bj::object{
        {"title", title},
        {"hook", hook},
        {"hookEvidence", evidence ? bj::value(bj::string(*evidence)) : bj::value()},
        {"reason", reason},
        {"assetId", short_asset},
        {"segments", std::move(repaired_segments)},
        {"captionFocus", std::move(focus)},
        {"sourceRanges", std::move(ranges)},
        {"validationWarnings", std::move(warnings)}});
  }
  if (out.shorts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < out.notes.size(); ++i) joined += (i ? "; " : "") + out.notes[i];
    return std::unexpected("transcriptPlan.shorts 全部未通过验证: " + joined);
  }
  return out;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
