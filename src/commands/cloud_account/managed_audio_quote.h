// The managed gateway's price of one speech synthesis, asked before the request is sent: the
// text counted after trimming, the model checked against the catalogue, the gateway's quote
// read within bounds and held to that model and text. Every refusal is one sentence for the user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::invoke {
class CommandTable;
}

namespace nuvra::commands::cloud_account {

inline constexpr std::size_t kMaxQuotedCharacters = 2000;
inline constexpr std::size_t kMaxQuoteBodyBytes = 65536;

// The catalogue's audio quote address for a gateway base.
std::string managed_audio_quote_url(std::string_view base_url);

// The eleven members of the quote object when every rule holds for `model_id` and the counts;
// the mismatch sentence otherwise.
Result<boost::json::value> validate_managed_audio_quote(const boost::json::value& quote,
                                                        std::string_view model_id,
                                                        std::size_t characters,
                                                        std::size_t bytes);

Result<boost::json::value> get_managed_audio_request_quote(std::string_view model_id,
                                                           std::string_view text);

Status register_managed_audio_quote_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::cloud_account
