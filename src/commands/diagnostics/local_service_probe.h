// The inspection of a local model service (Ollama or ComfyUI on this computer or a private
// network): the address checked, a few read-only questions over HTTP through one request
// primitive, and what the service offers.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "commands/config/media_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::diagnostics {

struct LocalServiceModelIssue {
  std::string name;
  std::vector<std::string> missing;
};
NUVRA_RECORD(LocalServiceModelIssue, "LocalServiceModelIssue", field("name", &T::name),
             field("missing", &T::missing))

struct LocalServiceModelDetail {
  std::string id;
  std::string name;
  std::optional<config::ComfyUiModelSpec> execution;
};
NUVRA_RECORD(LocalServiceModelDetail, "LocalServiceModelDetail", field("id", &T::id),
             field("name", &T::name), field("execution", &T::execution))

// Other names: LocalModelServiceInspection, LocalServiceProbeResult.
struct LocalServiceInspection {
  bool ok = false;
  std::string service;
  std::string state;
  std::optional<std::string> scope;
  std::string base_url;
  std::optional<std::string> version;
  std::vector<std::string> models;
  std::vector<LocalServiceModelDetail> model_details;
  std::vector<LocalServiceModelIssue> model_issues;
  std::vector<std::string> workflows;
  std::optional<std::string> detail;
};
NUVRA_RECORD(LocalServiceInspection, "LocalServiceInspection", field("ok", &T::ok),
             field("service", &T::service), field("state", &T::state), field("scope", &T::scope),
             field("baseUrl", &T::base_url), field("version", &T::version),
             field("models", &T::models), field("modelDetails", &T::model_details),
             field("modelIssues", &T::model_issues), field("workflows", &T::workflows),
             field("detail", &T::detail))

// ok holds while the state is "ready" or "empty". Other name: local_service_probe_result.
LocalServiceInspection new_local_service_inspection(std::string service, std::string base_url,
                                                    std::optional<std::string> scope,
                                                    std::string state);

// Trimmed and absolute; trailing "/" and then one "/v1" taken off the path ("/" when empty).
// Other name: normalize_local_service_url.
std::optional<boost::urls::url> parse_local_service_base_url(std::string_view text);
// The base path without trailing "/" followed by the endpoint's path, its query when it has one.
std::string local_service_endpoint_url(const boost::urls::url& base, std::string_view endpoint);

enum class ServiceHostScope { kLocal = 0, kLan = 1, kPrivateRemote = 2 };
std::optional<ServiceHostScope> classify_service_host_scope(const boost::urls::url& url);
std::string_view service_host_scope_text(ServiceHostScope scope);

struct LocalServiceClient {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds timeout{8000};
};
struct LocalServiceFailure {
  std::string state;
  std::string message;
  friend bool operator==(const LocalServiceFailure&, const LocalServiceFailure&) = default;
};
// One GET, never retried and never redirected; a bearer token when given. Every problem is one
// of the failure states ("timeout", "unreachable", "auth_required", "not_service",
// "http_error").
std::expected<boost::json::value, LocalServiceFailure> fetch_local_service_json(
    const LocalServiceClient& client, const std::string& url,
    const std::optional<std::string>& token);

struct LocalServiceInspectionInput {
  std::string service;
  std::string base_url;
  std::optional<std::string> api_key;
};
LocalServiceInspection inspect_local_model_service(const LocalServiceInspectionInput& input);

Status register_local_service_probe_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::diagnostics
