// What the auto-edit planner reads from the user's intent: how many clips the prompt asks for
// and the duration limits of one clip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

inline constexpr std::string_view kAssemblyPlanSchemaVersion = "nuvra.video.assembly.plan.v0";
inline constexpr std::string_view kAutoEditPlanCapabilityId = "video.auto_edit.plan";

// The whole instruction text the text model gets: the fixed rules, the suggested structure and
// the request summary (assets, roles, ranked transcript candidates) as pretty JSON.
std::string build_auto_edit_planner_prompt(const boost::json::value& request,
                                           std::string_view prompt);
// The summary object placed in the instruction text.
boost::json::object auto_edit_request_summary(const boost::json::value& request,
                                              std::string_view prompt);

// "剪 3 条", "三个", "make 5 short vertical clips": 1 to 20, or nothing.
std::optional<std::uint32_t> requested_output_count(std::string_view prompt);
// 一 … 十 and their two- and three-character compounds ("十二", "三十五").
std::optional<std::uint32_t> parse_chinese_count(std::string_view text);

double auto_edit_max_duration_ms(const boost::json::value& request);
double auto_edit_min_duration_ms(const boost::json::value& request);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
