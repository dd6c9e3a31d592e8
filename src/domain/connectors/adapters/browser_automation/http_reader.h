// The HTTP reader ("nuvra-http-reader"): one public page over plain HTTP, without a browser.
// Redirects are followed here so that every hop is checked and pinned to its checked
// addresses; time, size and content are capped; pages that refuse plain clients go to the
// headless browser.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/browser_automation/page_text.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

inline constexpr std::string_view kHttpReaderProviderId = "nuvra-http-reader";
inline constexpr std::size_t kReaderBodyLimit = 3 * 1024 * 1024;
inline constexpr int kReaderRedirectLimit = 5;

// The checked absolute http(s) URL (no user name or password), normalised.
std::expected<std::string, ReaderError> validate_reader_url(std::string_view text);
bool is_readable_content_type(std::string_view content_type);

// `headless` is the fallback provider for the flagged errors.
using HeadlessFallback = std::function<service::ExecutorOutcome(
    const records::ResolvedConnectionRoute&, const boost::json::value&)>;
service::ExecutorOutcome read_public_page(const records::ResolvedConnectionRoute& route,
                                          const std::string& url, const boost::json::value& input,
                                          const HeadlessFallback& headless);

// Tests: the whole-request limit in place of 15 s.
void set_reader_timeout_for_testing(std::chrono::milliseconds timeout);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
