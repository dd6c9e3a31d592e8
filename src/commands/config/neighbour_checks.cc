// Small stateless rules other subsystems call.
#include "commands/config/neighbour_checks.h"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>
#include <pugixml.hpp>

#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

constexpr std::array<std::string_view, 10> kAgentKinds = {
    "media",       "office",       "research",        "artifact",         "code_edit",
    "coordinator", "conversation", "local_operation", "code_diagnostics", "browser_automation"};

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Error err_headless_storage_failed() { return Error("headless_storage_failed"); }
Error err_headless_canonical_rejected() { return Error("headless_canonical_rejected"); }

Status check_agent_kinds(const std::vector<std::string>& kinds) {
  for (const std::string& kind : kinds)
    if (std::find(kAgentKinds.begin(), kAgentKinds.end(), kind) == kAgentKinds.end())
      return fail("invalid_agent_kind: " + kind);
  return {};
}

std::optional<std::pair<std::string, std::string>> relationship_id_and_target(
    const pugi::xml_node& element) {
  pugi::xml_attribute id = element.attribute("Id");
  pugi::xml_attribute target = element.attribute("Target");
  if (!id || !target) return std::nullopt;
  return std::pair<std::string, std::string>{id.value(), target.value()};
}

Status check_for_each_item_paths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::string_view p = path;
    if (p == "$.item" || p.starts_with("$.item.") || p.starts_with("$.item[")) continue;
    return fail("invalid_for_each_item_path: " + path);
  }
  return {};
}

std::optional<std::string> source_ref_text(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* ref = object->if_contains("sourceRef");
  if (!ref || !ref->is_string()) return std::nullopt;
  return std::string(ref->get_string());
}

Status check_material_text_lengths(const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    if (char_count(text) > 200) return fail("material_text_too_long");
  return {};
}

bool order_memory_readings(const MemoryReading& a, const MemoryReading& b) {
  const bool a_confirmed = a.status == "confirmed";
  const bool b_confirmed = b.status == "confirmed";
  if (a_confirmed != b_confirmed) return !a_confirmed;
  if (a.support_count != b.support_count) return a.support_count < b.support_count;
  return a.last_supported_at < b.last_supported_at;
}

bool differs_from_text(const std::optional<std::string>& given, std::string_view text) {
  return !given || *given != text;
}

std::vector<std::uint32_t> process_ids_from_listing(const std::vector<std::string>& lines,
                                                    std::string_view text) {
  std::vector<std::uint32_t> out;
  for (const std::string& line : lines) {
    if (line.find(text) == std::string::npos || line.find("--type=") != std::string::npos) continue;
    auto fields = fields_of(line);
    if (fields.empty()) continue;
    if (auto id = parse_decimal_u32(fields.front())) out.push_back(*id);
  }
  return out;
}

std::optional<std::uint32_t> listening_process_id(const std::vector<std::string>& lines,
                                                  std::uint16_t port) {
  const std::string needle = ":" + std::to_string(port);
  for (const std::string& line : lines) {
    if (line.find(needle) == std::string::npos || line.find("LISTENING") == std::string::npos)
      continue;
    auto fields = fields_of(line);
    if (fields.empty()) continue;
    if (auto id = parse_decimal_u32(fields.back())) return id;
  }
  return std::nullopt;
}

Error provider_secret_metadata_error(std::string_view system_message) {
  return Error("重新读取 provider secret 元数据失败: " + std::string(system_message));
}

}  // namespace nuvra::commands::config
