// Small pure text and record functions other subsystems share: locale tag matching, key
// normalisation, topic templates, the package root test, streamed tool call assembly, group
// means, removed-message thread changes, the first usable connector setting and the sandbox
// name byte test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

// Trimmed, "_" to "-", lower-cased.
std::string replace_underscores_with_hyphens(std::string_view tag);
std::string primary_locale_subtag(std::string_view tag);
// 0 (exact preferred) .. 5 (no relation); lower is better.
int locale_match_rank(const std::optional<std::string>& preferred, std::string_view candidate,
                      std::string_view default_tag);

std::string alnum_key(std::string_view text);
std::string compact_key(std::string_view text);
std::string word_key(std::string_view text);

std::vector<std::string> fill_topic_templates(const std::vector<std::string>& templates,
                                              std::string_view topic);

struct PackageEntry {
  std::string path;  // relative, "/"-separated
};
bool has_entry_outside_root(const std::vector<PackageEntry>& entries, std::string_view root);

struct StreamedToolCall {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};
struct AssembledToolCall {
  std::string id;
  std::string name;
  boost::json::value arguments;
};
Result<std::vector<AssembledToolCall>> assemble_streamed_tool_calls(
    const std::vector<StreamedToolCall>& calls);

struct GroupSums {
  std::uint64_t count = 0;
  double sums[3] = {0, 0, 0};
};
struct GroupMeans {
  std::uint64_t count = 0;
  double means[3] = {0, 0, 0};
};
std::map<std::string, GroupMeans> group_means(const std::map<std::string, GroupSums>& groups);

// Builds one thread change of the given kind for the thread and one message entry.
using ThreadChangeBuilder =
    std::function<boost::json::value(std::string_view change_kind, const boost::json::value& thread,
                                     std::string_view key, std::string_view value)>;
std::vector<boost::json::value> removed_message_events(
    const boost::json::value& thread, const std::map<std::string, std::string>& gone,
    const ThreadChangeBuilder& build_change);

struct UsableSetting {
  std::string key;
  std::string value;
};
std::optional<UsableSetting> first_usable_setting(const std::map<std::string, std::string>& map);

bool has_unsafe_name_byte(std::string_view text);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
