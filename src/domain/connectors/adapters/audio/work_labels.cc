// The audio work labels.
#include "domain/connectors/adapters/audio/work_labels.h"

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

struct WorkLabelSet {
  std::string asset_id;
  bj::object fill;
  bj::object forced;
};

std::optional<std::string> trimmed_member(const bj::value& holder, std::string_view key) {
  if (!holder.is_object()) return std::nullopt;
  const bj::value* v = holder.as_object().if_contains(key);
  if (!v || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(v->as_string()));
}

const bj::value* member(const bj::value& holder, std::string_view key) {
  return holder.is_object() ? holder.as_object().if_contains(key) : nullptr;
}

std::optional<std::string> asset_id_of(const bj::value* asset) {
  const bj::value* id = asset ? member(*asset, "id") : nullptr;
  if (id && id->is_string()) return std::string(id->as_string());
  return std::nullopt;
}

std::vector<WorkLabelSet> label_sets(std::string_view capability, const bj::value& input,
                                     const bj::value& result) {
  std::vector<WorkLabelSet> sets;
  if (capability == "audio.synthesize") {
    const std::optional<std::string> id = asset_id_of(member(result, "asset"));
    const std::optional<std::string> text = trimmed_member(input, "text");
    if (id && text)
      sets.push_back({*id, bj::object{{"text", std::string(truncate_chars(*text, 200))}}, {}});
    return sets;
  }
  if (capability != "audio.transcribe") return sets;
  bj::object fill;
  bj::object forced;
  if (auto source = trimmed_member(input, "sourcePath")) {
    forced["sourceInputPath"] = *source;
  } else if (auto path = trimmed_member(input, "inputPath")) {
    fill["sourceInputPath"] = *path;
  }
  if (auto text = trimmed_member(result, "text"))
    fill["preview"] = std::string(truncate_chars(*text, 200));
  std::vector<const bj::value*> candidates;
  if (const bj::value* t = member(result, "transcriptAsset")) candidates.push_back(t);
  if (const bj::value* subs = member(result, "subtitleAssets"); subs && subs->is_array()) {
    for (const bj::value& s : subs->as_array()) candidates.push_back(&s);
  }
  for (const bj::value* candidate : candidates) {
    if (auto id = candidate->is_object() ? asset_id_of(candidate) : std::nullopt) {
      sets.push_back({*id, fill, forced});
    }
  }
  return sets;
}

void label_result_asset(bj::value& asset, const WorkLabelSet& set) {
  if (!asset_object_has_id(asset, set.asset_id)) return;
  bj::object& o = asset.as_object();
  bj::value& metadata = o["metadataJson"];
  merge_work_labels(metadata, set.fill, set.forced);
}

}  // namespace

bool asset_object_has_id(const bj::value& value, std::string_view asset_id) {
  const bj::value* id = member(value, "id");
  return id && id->is_string() && id->as_string() == asset_id;
}

bool merge_work_labels(bj::value& target, const bj::object& fill, const bj::object& forced) {
  bool changed = false;
  if (!target.is_object()) {
    target = bj::object();
    changed = true;
  }
  bj::object& o = target.as_object();
  for (const auto& [key, value] : fill) {
    const bj::value* current = o.if_contains(key);
    if (!current || current->is_null() ||
        (current->is_string() && is_blank(current->as_string()))) {
      o[key] = value;
      changed = true;
    }
  }
  for (const auto& [key, value] : forced) {
    const bj::value* current = o.if_contains(key);
    if (!current || *current != value) {
      o[key] = value;
      changed = true;
    }
  }
  return changed;
}

void apply_audio_work_labels(std::string_view capability_id, const bj::value& input,
                             bj::value& result) {
  const std::vector<WorkLabelSet> sets = label_sets(capability_id, input, result);
  if (sets.empty()) return;
  auto db = storage::open_app_database();
  for (const WorkLabelSet& set : sets) {
    if (db) {
      auto stored = audio_assets::load_audio_asset(*db, set.asset_id);
      if (stored && *stored) {
        bj::value metadata = (*stored)->metadata;
        if (merge_work_labels(metadata, set.fill, set.forced)) {
          if (auto saved = audio_assets::update_audio_asset_metadata(*db, set.asset_id, metadata);
              !saved) {
            NUVRA_LOG_WARN("nuvra::domain::connectors::adapters::audio::work_labels",
                           "audio work label for {} was not saved: {}", set.asset_id,
                           saved.error().text());
          }
        }
      }
    }
    if (!result.is_object()) continue;
    bj::object& r = result.as_object();
    for (std::string_view key : {"asset", "transcriptAsset"}) {
      if (bj::value* asset = r.if_contains(key)) label_result_asset(*asset, set);
    }
    if (bj::value* subs = r.if_contains("subtitleAssets"); subs && subs->is_array()) {
      for (bj::value& s : subs->as_array()) label_result_asset(s, set);
    }
  }
}

}  // namespace nuvra::domain::connectors::adapters::audio
