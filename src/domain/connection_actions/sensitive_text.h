// Pure text tests that keep credentials, request internals and local file paths out of
// records the system keeps or shows; the strict ones guard foreign host catalogs.
#pragma once

#include <string_view>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::connection_actions {

// "http://", "https://", "bearer ", "token=", "token:", "password", "credentialvalue",
// "providerbody", "providerheader" in the ASCII-lower-cased text.
bool contains_sensitive_marker(std::string_view text);

// The strict markers (bearer, access and refresh tokens, authorization, cookies, credential,
// account_, user_, project_, cursor_), or an absolute, drive or network path.
bool contains_sensitive_catalog_text(std::string_view text);

// A JSON Schema that carries sensitive strings, examples, or credential-named keys.
bool schema_contains_sensitive_content(const boost::json::value& schema);

// 1 to 256 bytes of ASCII letters, digits, "-", ".", ":", "_".
bool is_safe_token(std::string_view text);
// 6 to 512 bytes, beginning "nuvra-" or "connection-operation:", without a sensitive marker.
bool is_safe_reference(std::string_view text);
// 1 to 512 bytes of ASCII letters, digits, "-", ".", ":", "_", without a sensitive marker.
bool is_safe_public_label(std::string_view text);
// Whether a loop step's status and outcome may stand together.
bool is_consistent_outcome_pair(std::string_view status, std::string_view outcome);

}  // namespace nuvra::domain::connection_actions
