#include "commands/capability_runtime/video_auto_edit/planner_request.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

std::optional<std::uint32_t> chinese_digit(char32_t c) {
  static constexpr std::pair<char32_t, std::uint32_t> kDigits[] = {
      {U'一', 1}, {U'二', 2}, {U'两', 2}, {U'三', 3}, {U'四', 4}, {U'五', 5},
      {U'六', 6}, {U'七', 7}, {U'八', 8}, {U'九', 9}, {U'十', 10}};
  for (auto [digit, value] : kDigits) {
    if (digit == c) return value;
  }
  return std::nullopt;
}

// A JSON number at the pointer; a numeric string does not count here.
std::optional<double> pointer_number(const bj::value& value, std::string_view pointer) {
  std::error_code ec;
  const bj::value* found = value.find_pointer(pointer, ec);
  if (!found || !found->is_number()) return std::nullopt;
  return found->to_number<double>();
}

}  // namespace

std::optional<std::uint32_t> parse_chinese_count(std::string_view text) {
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(next_utf8_scalar(text, i));
  if (chars.size() == 1) return chinese_digit(chars[0]);
  if (chars.size() == 3 && chars[1] == U'十') {
    auto tens = parse_chinese_count(text.substr(0, text.find("十")));
    auto ones = chinese_digit(chars[2]);
    if (!tens || !ones) return std::nullopt;
    return *tens * 10 + *ones;
  }
  if (chars.size() == 2) {
    if (chars[0] == U'十') {
      auto ones = chinese_digit(chars[1]);
      return ones ? std::optional<std::uint32_t>(10 + *ones) : std::nullopt;
    }
    if (chars[1] == U'十') {
      auto tens = chinese_digit(chars[0]);
      return tens ? std::optional<std::uint32_t>(*tens * 10) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> requested_output_count(std::string_view prompt) {
  static const RE2 kCounted(
      "([0-9]{1,2}|[一二两三四五六七八九十]{1,3})\\s*(?:条|个|支|段|版|集|本|개)");
  static const RE2 kEnglish(
      "(?i)\\b([0-9]{1,2})\\s+(?:[a-z-]+\\s+){0,4}(?:clips|shorts|videos|cuts|reels)\\b");
  std::string group;
  if (!RE2::PartialMatch(prompt, kCounted, &group) &&
      !RE2::PartialMatch(prompt, kEnglish, &group)) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> value = parse_decimal_u32(group);
  if (!value) value = parse_chinese_count(group);
  if (!value) return std::nullopt;
  return std::clamp<std::uint32_t>(*value, 1, 20);
}

double auto_edit_max_duration_ms(const bj::value& request) {
  std::optional<double> seconds = pointer_number(request, "/constraints/maxDurationSeconds");
  if (!seconds) seconds = json_object_number(request, "maxDurationSeconds");
  if (!seconds) seconds = json_object_number(request, "targetDurationSeconds");
  if (!seconds) return 90000;
  return std::clamp(*seconds, 4.0, 240.0) * 1000;
}

double auto_edit_min_duration_ms(const bj::value& request) {
  std::optional<double> seconds = pointer_number(request, "/constraints/minDurationSeconds");
  if (!seconds) seconds = json_object_number(request, "minDurationSeconds");
  if (seconds) return std::clamp(*seconds, 4.0, 180.0) * 1000;
  const double target = json_object_number(request, "targetDurationSeconds").value_or(45);
  return std::clamp(std::clamp(target, 8.0, 90.0) * 1000 * 0.65, 8000.0, 60000.0);
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
