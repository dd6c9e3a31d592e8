// What the custom runtimes share inside the provider pool: the one-shot request of the
// runtimes that send on their own, their error form and the runtimes of the signing file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connectors/provider_pool/custom_runtimes.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::connectors::provider_pool {

// Mailchimp's API hosts are "<data centre>" followed by this.
inline constexpr std::string_view kMailchimpApiSuffix = ".api.mailchimp.com";
// A token envelope is a few hundred bytes; more is not read.
inline constexpr std::size_t kTokenEnvelopeLimit = 65536;

struct OnceReply {
  long status = 0;
  std::optional<std::string> www_authenticate;
  std::string body;
  bool too_large = false;
  std::optional<utils::http_client::HttpFailure> send_failure;
  std::optional<utils::http_client::HttpFailure> read_failure;
};
// One request, no retry; a 2xx body is read up to `limit` bytes and one more (then
// `too_large`), any other status's body is not read.
OnceReply send_once(utils::http_client::HttpRequest request, std::size_t limit);

// A code point below U+0020 or from U+007F to U+009F anywhere in the text.
bool has_control(std::string_view text);

// "[{code}] {display name} provider-pool action {actionRef}: {detail}".
std::string runtime_error(const CustomRuntimeCall& call, std::string_view code,
                          std::string_view detail);

Result<ProviderPoolActionResult> run_aws_s3(const CustomRuntimeCall& call);
Result<ProviderPoolActionResult> run_mongodb_atlas(const CustomRuntimeCall& call);
Result<ProviderPoolActionResult> run_pinterest(const CustomRuntimeCall& call);
Result<ProviderPoolActionResult> run_tavily(const CustomRuntimeCall& call);

}  // namespace nuvra::domain::connectors::provider_pool
