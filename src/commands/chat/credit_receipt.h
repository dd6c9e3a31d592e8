// What the product cloud charged for one chat turn: its credit-billed requests, their receipts
// fetched in batches with the signed-in device session, and the exact sum of settled credits.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct Receipt {
  std::string state;
  std::optional<std::string> credits;
};
NUVRA_RECORD(Receipt, "Receipt", field("state", &T::state), field("credits", &T::credits))

// One receipts answer of the cloud; keys it does not name are ignored.
struct ReceiptsResponse {
  std::vector<Receipt> receipts;
};
NUVRA_RECORD(ReceiptsResponse, "ReceiptsResponse", field("receipts", &T::receipts))

struct ChatTurnCreditReceipt {
  std::string state;
  std::optional<std::string> credits;
};
NUVRA_RECORD(ChatTurnCreditReceipt, "ChatTurnCreditReceipt", field("state", &T::state),
             field("credits", &T::credits))

inline constexpr std::size_t kReceiptBatch = 50;

// The product cloud as the receipt exchange needs it.
class CreditReceiptCloud {
 public:
  struct Answer {
    int status = 0;
    std::string body;
  };
  virtual ~CreditReceiptCloud() = default;
  // The device session step: nothing when an active device sign-in with a device token is
  // there, else its error ("credit_receipts_unavailable" when signed out).
  virtual Status open_device_session() = 0;
  // GET <origin>/api/cloud/credits/receipts?requestIds=<ids joined by ","> with the bearer
  // credential; "credit_receipts_unavailable" when no answer head came back.
  virtual Result<Answer> fetch_receipts(std::span<const std::string> request_ids) = 0;
  // Whether the signed-in account differs from the one the session step saw.
  virtual bool account_changed() = 0;
};

// The product cloud the command asks: a new exchange per call, since each keeps the account it
// opened its session with. The cloud account sits above this library, so the program's wiring
// installs the maker.
using CreditReceiptCloudMaker = std::unique_ptr<CreditReceiptCloud> (*)();
void install_credit_receipt_cloud(CreditReceiptCloudMaker make);

// Pure: none, pending or the settled sum with six fractional digits, or
// "credit_receipts_invalid".
Result<ChatTurnCreditReceipt> summarize_turn_credit_receipts(std::span<const Receipt> receipts);

// No cloud call at all when the turn billed nothing.
Result<ChatTurnCreditReceipt> fetch_turn_credit_receipt(const std::vector<std::string>& request_ids,
                                                        CreditReceiptCloud& cloud);
// The same through the installed cloud; "credit_receipts_unavailable" for a billed turn in a
// program that installed none.
Result<ChatTurnCreditReceipt> fetch_turn_credit_receipt(const std::vector<std::string>& request_ids);

}  // namespace nuvra::commands::chat
