// Where the current network is, asked of outside IP-information services through the install
// settings' proxies, and the one-time adaptation of the install settings to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/install_settings/install_settings.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::toolchain {

struct InstallRegionProfile {
  std::optional<std::string> country_code;
  bool mainland_china = false;
  bool strict_ssl_recommended = true;
  std::string source;
  bool applied = false;
};
NUVRA_RECORD(InstallRegionProfile, "InstallRegionProfile", field("countryCode", &T::country_code),
             field("mainlandChina", &T::mainland_china),
             field("strictSslRecommended", &T::strict_ssl_recommended), field("source", &T::source),
             field("applied", &T::applied));

// The code of the first "loc=" line of a trace answer, upper-cased; none below two characters.
std::optional<std::string> parse_trace_country_code(std::string_view body);
// The first text of "country_code", "country", "countryCode" of a JSON object, upper-cased.
std::optional<std::string> parse_json_country_code(std::string_view body);

// Asks "cloudflare-trace", "ipapi" and "ipinfo" in turn (NUVRA_ENDPOINT_REGION_* overrides)
// and stops at the first country code; "无法识别当前网络所在地区: <last failure>" when none.
Result<InstallRegionProfile> probe_install_region(
    const install_settings::InstallSettings& settings);

// Loads, probes, and writes the region hints once (`autoRegionProfileApplied`); a strictSsl
// the user turned off stays off. A probe error writes nothing.
Result<InstallRegionProfile> configure_install_settings_from_region();

}  // namespace nuvra::domain::toolchain
