// libFuzzer target for the OAuth callback's request reader and parser: any bytes end in a
// request or a failure, split reads stop no later than a whole read and parse the same way, and
// no answer page carries the message unescaped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/connectors/oauth_callback_request.h"

namespace {

using nuvra::commands::connectors::CallbackReadFn;

nuvra::Result<std::string> read_in_pieces(std::string_view bytes, std::size_t piece) {
  CallbackReadFn read = [&](char* buffer, std::size_t size) -> nuvra::Result<std::size_t> {
    const std::size_t n = std::min({bytes.size(), size, piece});
    std::copy_n(bytes.data(), n, buffer);
    bytes.remove_prefix(n);
    return n;
  };
  return nuvra::commands::connectors::read_oauth_callback_request(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto whole = read_in_pieces(bytes, bytes.size() + 1);
  auto split = read_in_pieces(bytes, piece);
  if (whole && whole->size() > nuvra::commands::connectors::kOAuthCallbackRequestLimit)
    std::abort();
  if (whole && split) {
    if (!std::string_view(*whole).starts_with(*split)) std::abort();
    auto a = nuvra::commands::connectors::parse_oauth_callback_request(
        *whole, "/connections/google/oauth/callback");
    auto b = nuvra::commands::connectors::parse_oauth_callback_request(
        *split, "/connections/google/oauth/callback");
    // The request line ends before the blank line, which both reads include when it is there.
    if (whole->find("\r\n\r\n") != std::string::npos && (a.has_value() != b.has_value())) {
      std::abort();
    }
    if (a && b && *a != *b && whole->find("\r\n\r\n") != std::string::npos) std::abort();
    if (a) {
      for (const auto& [key, value] : *a) {
        const std::string escaped = nuvra::commands::connectors::escape_oauth_page_text(value);
        if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();
      }
    }
  }
  return 0;
}
