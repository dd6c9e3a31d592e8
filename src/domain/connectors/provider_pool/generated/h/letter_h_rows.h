// The letter-h provider rows (internal to the letter).
#pragma once

#include <span>

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Every letter-h provider, in registration order.
std::span<const GeneratedProvider> letter_h_providers();

}  // namespace nuvra::domain::connectors::provider_pool::generated
