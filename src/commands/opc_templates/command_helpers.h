// Small helpers the company template command bodies share.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kOpcTemplatesLog = "nuvra::commands::opc_templates";

// The first of the keys whose member is a text not blank after trimming, trimmed.
std::optional<std::string> first_non_blank_text(const boost::json::value& value,
                                                std::initializer_list<std::string_view> keys);

// One folder or file name that can name nothing else: ASCII letters, digits, "-", "." and "_",
// neither empty nor "." nor "..".
bool is_safe_name(std::string_view text);

}  // namespace nuvra::commands::opc_templates
