// The letter-g provider rows (internal to the letter).
#pragma once

#include <span>

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Every letter-g provider, in registration order.
std::span<const GeneratedProvider> letter_g_providers();

}  // namespace nuvra::domain::connectors::provider_pool::generated
