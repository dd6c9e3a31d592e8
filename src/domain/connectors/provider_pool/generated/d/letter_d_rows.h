// The letter-d provider rows (internal to the letter).
#pragma once

#include <span>

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Every letter-d provider, in registration order.
std::span<const GeneratedProvider> letter_d_providers();

}  // namespace nuvra::domain::connectors::provider_pool::generated
