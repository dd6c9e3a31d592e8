// MCP registry package install options and URL origins.
#include "domain/shared_helpers/mcp_install_options.h"

#include <boost/url/parse.hpp>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace bj = boost::json;

namespace {

enum class Family { kNpm, kPypi, kOci };

// True when either spelling holds the JSON boolean true; the text "true" or the number 1 does not
// count, and a false under one name does not hide a true under the other.
bool is_true(const bj::object& o, std::string_view a, std::string_view b) {
  for (std::string_view key : {a, b}) {
    const bj::value* v = o.if_contains(key);
    if (v && v->is_bool() && v->as_bool()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> json_object_first_str_of_keys(
    const bj::value& value, std::initializer_list<std::string_view> keys) {
  const bj::object* o = value.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view text = trim(v->as_string());
    // The first key that holds a text decides, even when it is blank: a blank "identifier" gives
    // nothing and "name" is not tried. A value of another type is passed over.
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

// Matches exactly, so the caller has to trim the text and letter case matters.
std::optional<McpTransportKind> parse_mcp_transport_kind(std::string_view text) {
  if (text == "stdio") return McpTransportKind::kStdio;
  if (text == "sse") return McpTransportKind::kSse;
  if (text == "http" || text == "streamable-http" || text == "streamable_http") {
    return McpTransportKind::kStreamableHttp;
  }
  return std::nullopt;
}

std::optional<McpRegistryInstallOption> registry_package_install_option(const bj::value& package) {
  const std::optional<std::string> id =
      json_object_first_str_of_keys(package, {"identifier", "name"});
  if (!id) return std::nullopt;
  const auto registry =
      json_object_first_str_of_keys(package, {"registryType", "registry_type", "registry_name"});
  const auto hint = json_object_first_str_of_keys(package, {"runtimeHint", "runtime_hint"});
  // The order of the tests settles conflicts: registry "pypi" with hint "npx" becomes kNpm. An
  // absent registry or hint equals none of the texts.
  std::optional<Family> family;
  if (registry == "npm" || hint == "npx") {
    family = Family::kNpm;
  } else if (registry == "pypi" || hint == "uvx") {
    family = Family::kPypi;
  } else if (registry == "oci" || registry == "docker" || hint == "docker" ||
             id->starts_with(std::string(kGitHubContainerRegistryHost) + "/") ||
             id->starts_with(std::string(kDockerHubHost) + "/")) {
    // The host prefixes end in a slash, so a longer host name that merely begins the same way does
    // not match.
    family = Family::kOci;
  }
  if (!family) return std::nullopt;
  // The identifier was found, which proves that package is an object.
  const bj::object& o = package.as_object();
  if (const bj::value* transport = o.if_contains("transport");
      transport && transport->is_object()) {
    // An unknown type parses to nothing, which also differs from kStdio, so it is refused like a
    // remote transport. A missing or blank type is accepted.
    if (auto type = json_object_first_str_of_keys(*transport, {"type"});
        type && parse_mcp_transport_kind(*type) != McpTransportKind::kStdio) {
      return std::nullopt;
    }
  }
  McpRegistryInstallOption option;
  option.kind = "package";
  // Both spellings of the list are read, and their variables are appended in this order.
  for (std::string_view list : {"environmentVariables", "environment_variables"}) {
    const bj::value* vars = o.if_contains(list);
    if (vars == nullptr || !vars->is_array()) continue;
    for (const bj::value& v : vars->as_array()) {
      const bj::object* var = v.if_object();
      if (var == nullptr) continue;
      const bj::value* name = var->if_contains("name");
      // A variable without a usable name is skipped, since the docker arguments below pass
      // variables by name.
      if (name == nullptr || !name->is_string() || is_blank(name->as_string())) continue;
      McpRegistryEnvVar env;
      env.name = std::string(trim(name->as_string()));
      if (const bj::value* d = var->if_contains("description");
          d && d->is_string() && !is_blank(d->as_string())) {
        env.description = std::string(trim(d->as_string()));
      }
      env.is_secret = is_true(*var, "isSecret", "is_secret");
      env.is_required = is_true(*var, "isRequired", "is_required");
      option.env.push_back(std::move(env));
    }
  }
  // Must come after the variables are collected, because the docker case builds its arguments from
  // option.env.
  switch (*family) {
    case Family::kNpm:
      option.command = "npx";
      // "-y" accepts the install prompt of npx, which would otherwise wait for an answer.
      option.args = {"-y", *id};
      break;
    case Family::kPypi:
      option.command = "uvx";
      option.args = {*id};
      break;
    case Family::kOci:
      option.command = "docker";
      option.args = {"run", "-i", "--rm"};
      // "-e" with a bare name makes docker take the value from its own environment, so no value
      // appears in the arguments. The image has to come last, as docker hands whatever follows it
      // to the container: image "img" with variable KEY gives run -i --rm -e KEY img.
      for (const McpRegistryEnvVar& env : option.env) {
        option.args.push_back("-e");
        option.args.push_back(env.name);
      }
      option.args.push_back(*id);
      option.launcher = "docker";
      break;
  }
  return option;
}

std::optional<std::string> http_url_origin(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The parsed result is a view into text, which outlives it here.
  auto parsed = boost::urls::parse_absolute_uri(trim(*text));
  if (!parsed) return std::nullopt;
  const std::string scheme(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  std::string host(parsed->encoded_host());
  // Only a registered name is lower-cased; an IP address keeps its written form, with the brackets
  // of an IPv6 host.
  if (parsed->host_type() == boost::urls::host_type::name) host = ascii_lowercase(host);
  std::string out = scheme + "://" + host;
  if (parsed->has_port()) {
    const std::string port(parsed->port());
    const bool default_port =
        (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!port.empty() && !default_port) out += ":" + port;
  }
  return out;
}

}  // namespace nuvra::domain::shared_helpers
