// Turn credit receipts.
#include "commands/chat/credit_receipt.h"

#include "utils/installed_hooks.h"

#include <atomic>

#include <fmt/format.h>

namespace nuvra::commands::chat {

namespace {

// Turns the receipts of one turn's billed requests into a single state and an exact credit sum.
// The overload that takes only ids makes an exchange with the installed maker and passes it to the
// other, which opens the session, fetches and checks batch after batch, and hands the collected
// receipts to the summary. Amounts are added as whole millionths in 128-bit integers, so no
// floating-point rounding occurs. The installed maker is the only shared state and must be set
// before a billed turn is asked for.
__extension__ typedef unsigned __int128 MicroCredits;

constexpr std::string_view kInvalid = "credit_receipts_invalid";

// True for empty text, so "7." passes with an empty fraction; the whole part needs its own check
// for emptiness.
bool all_digits(std::string_view s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Millionths of a credit; 1 to 20 integer digits, 0 to 6 fraction digits.
std::optional<MicroCredits> parse_credits(std::string_view text) {
  // Without a dot the whole text is the integer part. With two, the second falls into the fraction
  // and fails the digit check.
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole.empty() || whole.size() > 20 || !all_digits(whole)) return std::nullopt;
  if (fraction.size() > 6 || !all_digits(fraction)) return std::nullopt;
  MicroCredits value = 0;
  for (char ch : whole) value = value * 10 + static_cast<unsigned>(ch - '0');
  // 20 digits stay far below 2^128 / 10^6, so the product cannot overflow.
  value *= 1'000'000;
  MicroCredits part = 0;
  // Missing digits count as zeros: "1.5" gives a part of 500000 and a result of 1500000.
  for (std::size_t i = 0; i < 6; ++i) {
    part = part * 10 + (i < fraction.size() ? static_cast<unsigned>(fraction[i] - '0') : 0);
  }
  return value + part;
}

std::string decimal(MicroCredits v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

std::atomic<CreditReceiptCloudMaker> installed_cloud{nullptr};

}  // namespace

// A null maker uninstalls the cloud and is not noted as a hook.
void install_credit_receipt_cloud(CreditReceiptCloudMaker make) {
  installed_cloud.store(make);
  if (make != nullptr) note_hook_installed("credit_receipt_cloud");
}

Result<ChatTurnCreditReceipt> summarize_turn_credit_receipts(std::span<const Receipt> receipts) {
  const ChatTurnCreditReceipt none{"none", std::nullopt};
  if (receipts.empty()) return none;
  // A separate first pass, so one pending receipt decides the answer before any other is
  // validated.
  for (const Receipt& r : receipts) {
    if (r.state == "pending") return ChatTurnCreditReceipt{"pending", std::nullopt};
  }
  MicroCredits sum = 0;
  bool counted = false;
  for (const Receipt& r : receipts) {
    if (r.state == "unknown") continue;
    if (r.state != "settled" && r.state != "refunded") return fail(std::string(kInvalid));
    if (!r.credits) return fail(std::string(kInvalid));
    auto value = parse_credits(*r.credits);
    // Compares with the room left below the largest value before adding, because unsigned addition
    // would wrap silently.
    if (!value || sum > static_cast<MicroCredits>(-1) - *value) return fail(std::string(kInvalid));
    sum += *value;
    // Separates a settled sum of zero, shown as "0.000000", from having no receipt that counts.
    counted = true;
  }
  if (!counted) return none;
  // The remainder is padded on the left: 1050000 gives "1" and "50000", written as "1.050000".
  return ChatTurnCreditReceipt{
      "settled", fmt::format("{}.{:0>6}", decimal(sum / 1'000'000), decimal(sum % 1'000'000))};
}

Result<ChatTurnCreditReceipt> fetch_turn_credit_receipt(const std::vector<std::string>& ids,
                                                        CreditReceiptCloud& cloud) {
  if (ids.empty()) return ChatTurnCreditReceipt{"none", std::nullopt};
  NUVRA_TRY(cloud.open_device_session());
  std::vector<Receipt> all;
  for (std::size_t at = 0; at < ids.size(); at += kReceiptBatch) {
    const std::span<const std::string> batch(ids.data() + at,
                                             std::min(kReceiptBatch, ids.size() - at));
    auto answer = cloud.fetch_receipts(batch);
    if (!answer) return fail("credit_receipts_unavailable");
    // Checked after each answer and before its body is read, so receipts fetched across an account
    // change are not summed.
    if (cloud.account_changed()) return fail("cloud_device_session_changed");
    if (answer->status < 200 || answer->status > 299) {
      return fail("credit_receipts_http_{}", answer->status);
    }
    auto body = from_json_text<ReceiptsResponse>(answer->body);
    // Receipts carry no request id, so the count is the only check that each request got one.
    if (!body || body->receipts.size() != batch.size()) return fail(std::string(kInvalid));
    for (Receipt& r : body->receipts) all.push_back(std::move(r));
  }
  return summarize_turn_credit_receipts(all);
}

Result<ChatTurnCreditReceipt> fetch_turn_credit_receipt(const std::vector<std::string>& ids) {
  if (ids.empty()) return ChatTurnCreditReceipt{"none", std::nullopt};
  const CreditReceiptCloudMaker make = installed_cloud.load();
  std::unique_ptr<CreditReceiptCloud> cloud = make ? make() : nullptr;
  if (!cloud) return fail("credit_receipts_unavailable");
  return fetch_turn_credit_receipt(ids, *cloud);
}

}  // namespace nuvra::commands::chat
