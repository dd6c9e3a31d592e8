// Which (provider, short action) pairs the provider pool can run, their dotted action
// references and request specifications: the per-letter tables asked in letter order, and the
// table of letters c and r that the pool carries itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool {

// The three questions one letter's table answers for its own provider ids.
struct ProviderPoolLetterTable {
  bool (*supports)(std::string_view provider_id, std::string_view action) = nullptr;
  std::optional<std::string_view> (*action_id)(std::string_view provider_id,
                                               std::string_view action) = nullptr;
  std::optional<ProviderRequestSpec> (*request_spec)(std::string_view provider_id,
                                                     std::string_view action) = nullptr;
};

// One runnable (provider, short action) pair of a letter's table and its specification.
struct ProviderPoolRow {
  std::string_view provider;
  std::string_view action;
  ProviderRequestSpec spec;
};
// The row whose provider id and short action are byte-identical to the pair (no case folding, no
// trimming, no prefix); none otherwise.
const ProviderPoolRow* find_provider_pool_row(std::span<const ProviderPoolRow> rows,
                                              std::string_view provider_id,
                                              std::string_view action);
// A found row's dotted action reference and request specification; none for no row.
std::optional<std::string_view> provider_pool_row_action_id(const ProviderPoolRow* row);
std::optional<ProviderRequestSpec> provider_pool_row_spec(const ProviderPoolRow* row);

// The generated connectors install the table of their letter (a-z, except c, o, r and u)
// before the first action runs; an uninstalled letter knows no pair.
void install_provider_pool_letter_table(char letter, ProviderPoolLetterTable table);

// One letter's operation listing: its own provider ids' operations, none for any other id.
using ProviderPoolLetterListing = std::optional<std::vector<ProviderOperationListing>> (*)(
    std::string_view provider_id, const ProviderOperationListingRequest& request);
// Letter y lists nothing; its listing is never asked.
void install_provider_pool_letter_listing(char letter, ProviderPoolLetterListing listing);
// Every letter's items for the provider, in letter order; none when no letter lists any.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// The resource kind of a listing entry whose default kind is "job": the caller's kind when one
// is given (an empty one too), else "job".
std::string default_job_resource_kind(const std::optional<std::string>& requested);
// The same for a default kind of "board".
std::string default_board_kind(std::optional<std::string> requested);

bool provider_pool_supports(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id(const ConnectionActionRequest& request);
std::optional<ProviderRequestSpec> provider_pool_request_spec(
    const ConnectionActionRequest& request);

// The table of letters c and r.
bool provider_pool_supports_cr(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_cr(std::string_view provider_id,
                                                           std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_cr(std::string_view provider_id,
                                                                 std::string_view action);

}  // namespace nuvra::domain::connectors::provider_pool
