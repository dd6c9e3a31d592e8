// The letter-l provider rows (internal to the letter).
#pragma once

#include <span>

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Every letter-l provider, in the order the letter registers them.
std::span<const GeneratedProvider> letter_l_providers();

}  // namespace nuvra::domain::connectors::provider_pool::generated
