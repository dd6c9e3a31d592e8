// The runnable letter-x action: Xero's invoice list.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/x/letter_x.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
// A fixed path with no placeholders; the invoice list takes nothing from the input.
constexpr Sv kInvoicesPath[] = {"/api.xro/2.0/Invoices"};

// The table is built on the first call, once even with concurrent callers, and all three lookups
// share it by reference. A second row needs the array size raised in both places.
const std::array<ProviderPoolRow, 1>& rows() {
  static const std::array<ProviderPoolRow, 1> table = {{
      {"xero", "invoice.list",
       with_request(
           generated_request("xero.invoice.list", "https://api.xero.com", kInvoicesPath, kGet),
           [](ProviderRequestSpec& s) {
             s.static_headers = kAcceptJson;
             // The space after Bearer belongs to the prefix: a token abc has to give "Bearer abc".
             token_request(s, "Authorization", "Bearer ");
             // The arguments land in list_pointer, title_path, summary_path and url_path, in that
             // order.
             request_items(s, "Invoices", "InvoiceNumber", "Status", "InvoiceID");
           })},
  }};
  return table;
}

}  // namespace

bool provider_pool_supports_x(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_x(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

// The spec is returned by value, so a caller may change its copy without touching the table.
std::optional<ProviderRequestSpec> provider_pool_request_spec_x(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
