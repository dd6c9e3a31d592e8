/*
 * Runs tables of provider names and URLs through three policy calls: one tells whether an address
 * suits a provider, one reduces an address to a normal form or gives nothing, and one also looks
 * at a parsed configuration and returns a status. The first two work from text alone, while the
 * third is handed the JSON document, so its answer for one address can change with what is saved
 * there. The cases share no mutable state, and a failed check prints its input.
 */
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/provider_policy.h"

namespace nuvra::commands::config {
namespace {

// "constructor", "_proxy" and "proxy/1" are refused for the name, not the address: "my-proxy"
// passes at the same host.
TEST(ProviderEndpointCheck, EachKindOfProviderAtItsOwnAddresses) {
  struct Case {
    const char* provider;
    const char* url;
    // The answer expected once dot segments are resolved: "/beta/../v1" ends as "/v1" and passes,
    // "/v1/../v2" ends as "/v2" and fails like a plain "/v2".
    bool ok;
  } cases[] = {
      {"comfyui", "http://127.0.0.1:8188", true},
      {"comfyui", "http://127.0.0.1:8188/", true},
      {"comfyui", "http://127.0.0.1:8188/v1", true},
      {"comfyui", "http://127.0.0.1:8188/api", false},
      {"comfyui", "http://192.168.1.20:8188", true},
      {"comfyui", "http://comfy.example.com:8188", false},
      {"openai", "https://api.openai.com/v1/", true},
      {"openai", "https://api.openai.com/v2", false},
      {"openai", "https://api.openai.com/v1?x=1", false},
      {"openai", "https://api.openai.com/v1#top", false},
      {"my-proxy", "https://user:pw@proxy.example.com", false},
      {"my-proxy", "http://proxy.example.com/any/path", true},
      {"my-proxy", "ftp://proxy.example.com", false},
      {"constructor", "https://proxy.example.com", false},
      {"_proxy", "https://proxy.example.com", false},
      {"proxy/1", "https://proxy.example.com", false},
      {"velkora", "https://nuvra.ai/api/cloud/v1", true},
      {"velkora", "https://nuvra.ai/api/cloud/v1/", false},
      {"velkora", "https://gateway.velkora.ai/v1/", true},
      // Scheme and host letter case and the default port do not make another endpoint.
      {"openai", " HTTPS://API.OpenAI.com:443/v1 ", true},
      {"openai", "https://api.openai.com:8443/v1", false},
      {"openai", "https://api.openai.com/beta/../v1", true},
      {"openai", "https://api.openai.com/v1/../v2", false},
      // The speech service in its two regions, East US and Southeast Asia, and no other.
      {"azure_speech", "https://eastus.api.cognitive.microsoft.com", true},
      {"azure_speech", "https://southeastasia.api.cognitive.microsoft.com/", true},
      {"azure_speech", "https://westeurope.api.cognitive.microsoft.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_provider_endpoint_url(c.provider, c.url), c.ok)
        << c.provider << " " << c.url;
  }
}

TEST(ProviderEndpointCheck, NormalizedEndpointForms) {
  // A nullopt row is text without a normal form. In "/x/%2E%2e/v1/%2e" the encoded ".." removes
  // "x", the last "." leaves "/v1/", and dropping the slash gives "/v1". "..x" and "..." are
  // ordinary names and stay; the case of a path stays too.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  https://API.Example.COM  ", "https://api.example.com"},
      {"HTTP://example.com:80/v1///", "http://example.com/v1"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"https://example.com/Path/", "https://example.com/Path"},
      // Dot segments are resolved as the URL standard resolves them, "%2e" for "." included.
      {"https://example.com/a/../v1", "https://example.com/v1"},
      {"https://example.com/./v1/.", "https://example.com/v1"},
      {"https://example.com/x/%2E%2e/v1/%2e", "https://example.com/v1"},
      {"https://example.com/../..", "https://example.com"},
      {"https://example.com/v1/..x/...", "https://example.com/v1/..x/..."},
      {"https://user@example.com", std::nullopt},
      {"https://:pw@example.com", std::nullopt},
      {"https://example.com/v1?x=1", std::nullopt},
      {"https://example.com/v1#top", std::nullopt},
      {"example.com/v1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalized_endpoint_url(text), expected) << text;
}

// The endpoint the configuration names is kept as written, whatever the policy says of it;
// anything else, a trailing "/" more included, is the policy's to decide.
TEST(ProviderEndpointCheck, TheConfiguredEndpointIsKeptAndTheRestGoToThePolicy) {
  // Only "openai" and "velkora" have a saved address. The "anthropic" row uses the one saved for
  // "openai" and is still refused, so a saved address counts for its own provider alone.
  const boost::json::value document = boost::json::parse(
      R"({"models":{"providers":{"openai":{"baseUrl":"https://proxy.example.com/v1"},)"
      R"("velkora":{"baseUrl":"https://gateway.velkora.ai/v1"}}}})");
  struct Case {
    const char* provider;
    const char* endpoint;
    // Otherwise the start of the error text; the wording after it may change without breaking the
    // test.
    const char* error;  // empty: allowed
  } cases[] = {
      {"openai", "https://proxy.example.com/v1", ""},
      {"openai", "https://proxy.example.com/v1/", "provider_endpoint_not_supported: Choose"},
      {"openai", "https://api.openai.com/v1", ""},
      {"velkora", "https://gateway.velkora.ai/v1", ""},
      {"velkora", "https://gateway.velkora.ai/v1/", "provider_managed_connection: "},
      {"anthropic", "https://proxy.example.com/v1", "provider_endpoint_not_supported: Choose"},
      {"my-proxy", "https://proxy.example.com/v1", ""},
  };
  for (const Case& c : cases) {
    const Status checked = ensure_provider_endpoint_allowed(document, c.provider, c.endpoint);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(checked) << c.provider << " " << c.endpoint << ": " << checked.error().text();
    } else {
      // ASSERT rather than EXPECT: it leaves the test here, so the next line does not ask a
      // successful status for its error.
      ASSERT_FALSE(checked) << c.provider << " " << c.endpoint;
      EXPECT_TRUE(checked.error().text().starts_with(c.error))
          << c.provider << " " << c.endpoint << ": " << checked.error().text();
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::config
