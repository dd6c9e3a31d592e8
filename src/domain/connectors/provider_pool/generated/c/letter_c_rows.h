// The letter-c provider rows (internal to the letter).
#pragma once

#include <span>

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Every letter-c provider, in ascending byte order of its id.
std::span<const GeneratedProvider> letter_c_providers();

}  // namespace nuvra::domain::connectors::provider_pool::generated
