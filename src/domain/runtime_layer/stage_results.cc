#include "domain/runtime_layer/stage_results.h"

#include "utils/text.h"

namespace nuvra::domain::runtime_layer {

namespace json = boost::json;

RuntimeLayerStageResult stage_result(std::string_view step_id, std::string_view executor_contract,
                                     std::string_view status, std::string_view message,
                                     json::value output_json) {
  return RuntimeLayerStageResult{std::string(step_id), std::string(executor_contract),
                                 std::string(status), std::string(message), std::move(output_json)};
}

std::optional<std::string_view> text_at(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  if (!object) return std::nullopt;
  const json::value* entry = object->if_contains(key);
  if (!entry || !entry->is_string()) return std::nullopt;
  const json::string& s = entry->get_string();
  return std::string_view(s.data(), s.size());
}

std::optional<std::string> stage_target_server_id(const json::value& step) {
  const json::object* object = step.if_object();
  const json::value* target = object ? object->if_contains("target") : nullptr;
  if (!target || !target->is_object()) return std::nullopt;
  for (std::string_view key : {"serverId", "id", "name"}) {
    if (!target->get_object().contains(key)) continue;
    return trimmed_non_blank_owned(text_at(*target, key));
  }
  return std::nullopt;
}

std::optional<std::string> envelope_binding_text(const json::value& run_envelope,
                                                 std::string_view key) {
  const json::object* object = run_envelope.if_object();
  const json::value* binding = object ? object->if_contains("binding") : nullptr;
  if (!binding) return std::nullopt;
  return trimmed_non_blank_owned(text_at(*binding, key));
}

std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n) {
  std::string_view head = truncate_chars(text, n);
  std::string out(head);
  if (head.size() < text.size()) out += "...";
  return out;
}

std::string runtime_layer_slug(std::string_view text) {
  std::string slug;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      slug += c;
      ++i;
    } else {
      next_utf8_scalar(text, i);  // one "-" per character, however many bytes it has
      slug += '-';
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "runtime-layer";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return truncate_chars_with_ellipsis(slug, 80);
}

}  // namespace nuvra::domain::runtime_layer
