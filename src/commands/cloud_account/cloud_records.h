// The records the product cloud answers the account's requests with (the reply envelope family
// over its data records: key verification, device bootstrap, state sync and revoke, device
// authorization, invites; quota, billing, credits, companies, the campaign summary and quota
// reconciliation) and the share request the interface sends, read and written in their fixed
// key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/http_client/http_client.h"
#include "utils/record.h"

namespace nuvra::commands::cloud_account {

// Maps the JSON of cloud replies, and of the share request, onto plain C++ structs through tables
// that tie members to their keys. A body enters at read_cloud_answer, which refuses a truncated
// one and otherwise hands the text to from_json_text for the chosen reply type. Reply types wrap a
// data record, many of them through CloudReplyEnvelope, whose table name comes from a
// specialisation that NUVRA_CLOUD_ENVELOPE writes beside the record. Parsing settles shape alone,
// so callers still have to look at the reply's code and at whether its optional parts are present.
// The structs hold no shared state besides the static tables.
struct CloudAllowanceAllocationInfo {
  std::string scope;
  std::uint64_t quota = 0, used_quota = 0, remaining_quota = 0, usable_quota = 0;
};
NUVRA_RECORD(CloudAllowanceAllocationInfo, "CloudAllowanceAllocationInfo",
             field("scope", &T::scope), field("quota", &T::quota),
             field("usedQuota", &T::used_quota), field("remainingQuota", &T::remaining_quota),
             field("usableQuota", &T::usable_quota))

struct CloudAllowanceInfo {
  // The four amounts travel separately and nothing here derives one from another. Take
  // remaining_quota as it was received: with quota 3 and used_quota 5, an unsigned subtraction
  // would wrap to 18446744073709551614 instead of going below zero.
  std::uint64_t quota = 0, used_quota = 0, remaining_quota = 0, usable_quota = 0;
  // These times are numbers, while CloudSubscriptionInfo carries its period bounds as text, so the
  // two need a conversion before they can be compared. Zero is also the initial value, which makes
  // it indistinguishable from a time that was sent as 0.
  std::uint64_t start_time = 0, end_time = 0;
  std::string status;
  // No value and an empty list are different states, and both survive writing: without a list the
  // key is left out, while an empty vector is written as an empty array.
  std::optional<std::vector<CloudAllowanceAllocationInfo>> allocations;
};
NUVRA_RECORD(CloudAllowanceInfo, "CloudAllowanceInfo", field("quota", &T::quota),
             field("usedQuota", &T::used_quota), field("remainingQuota", &T::remaining_quota),
             field("usableQuota", &T::usable_quota), field("startTime", &T::start_time),
             field("endTime", &T::end_time), field("status", &T::status),
             field("allocations", &T::allocations).omit_if_none())

struct CloudSubscriptionInfo {
  std::string subscription_no, plan_code, status, subscription_access;
  // Four separate optionals, so one date can be missing while the others are present. They are
  // written as null when empty, since their fields carry no omit_if_none().
  std::optional<std::string> current_period_start, current_period_end, paid_through, grace_until;
  bool cancel_at_period_end = false;
};
NUVRA_RECORD(CloudSubscriptionInfo, "CloudSubscriptionInfo",
             field("subscriptionNo", &T::subscription_no), field("planCode", &T::plan_code),
             field("status", &T::status), field("subscriptionAccess", &T::subscription_access),
             field("currentPeriodStart", &T::current_period_start),
             field("currentPeriodEnd", &T::current_period_end),
             field("paidThrough", &T::paid_through), field("graceUntil", &T::grace_until),
             field("cancelAtPeriodEnd", &T::cancel_at_period_end))

struct CloudBillingInfo {
  // A separate flag from the optionals below. No rule in this record ties them together, so
  // available being true does not prove that subscription or allowance holds a value; test them
  // before use.
  bool available = false;
  std::optional<CloudSubscriptionInfo> subscription;
  // Three states: not told, true and false. Testing the optional itself asks whether an answer
  // came, not what it was; a received false would still pass such a test.
  std::optional<bool> credit_purchase_available;
  std::optional<std::string> allowance_state;
  std::optional<CloudAllowanceInfo> allowance;
};
NUVRA_RECORD(CloudBillingInfo, "CloudBillingInfo", field("available", &T::available),
             field("subscription", &T::subscription),
             field("creditPurchaseAvailable", &T::credit_purchase_available),
             field("allowanceState", &T::allowance_state), field("allowance", &T::allowance))

struct CloudCreditSource {
  std::string kind;
  // The amounts are text, not numbers, so the digits the cloud sent are kept without binary
  // rounding. Comparing them as strings gives the wrong order, for example "9" sorts after "10";
  // convert them before comparing or adding.
  std::optional<std::string> scope, available, granted, used, expires_at;
  std::string expiry_state;
  std::optional<std::vector<std::string>> model_ids;
};
// An empty scope or modelIds leaves its key out, whereas an empty available, granted, used or
// expiresAt is written as null. A consumer therefore has to accept both forms of absence. modelIds
// is also defaulted, so a source without that key still reads, with no list rather than an empty
// one.
NUVRA_RECORD(CloudCreditSource, "CloudCreditSource", field("kind", &T::kind),
             field("scope", &T::scope).omit_if_none(), field("available", &T::available),
             field("granted", &T::granted), field("used", &T::used),
             field("expiresAt", &T::expires_at), field("expiryState", &T::expiry_state),
             field("modelIds", &T::model_ids).defaulted().omit_if_none())

struct CloudCreditBalance {
  std::string state, unit;
  // Also text, each with its own absence, so a balance can carry an account usage and no wallet.
  // An absent walletRestricted disappears from the output, while the other three are written as
  // null.
  std::optional<std::string> version, wallet, wallet_restricted, account_usage;
  std::vector<CloudCreditSource> sources;
};
NUVRA_RECORD(CloudCreditBalance, "CloudCreditBalance", field("state", &T::state),
             field("unit", &T::unit), field("version", &T::version), field("wallet", &T::wallet),
             field("walletRestricted", &T::wallet_restricted).omit_if_none(),
             field("accountUsage", &T::account_usage), field("sources", &T::sources))

// The data of the quota answer.
struct QuotaData {
  // Optional here and plain doubles in CloudQuotaInfo, so whoever turns this record into that one
  // must decide what a missing amount becomes. A double holds whole numbers exactly up to
  // 9007199254740992; above that, neighbouring amounts can become equal.
  std::optional<double> remain_quota, used_quota;
  std::optional<std::int64_t> expired_at;
  // Kept as its text, from which the billing record is read: a key it names twice refuses it.
  std::optional<RawJson> billing;
  // Converted together with the rest of QuotaData, so credits that do not fit CloudCreditBalance
  // fail the whole read. The billing text above differs: its fit to CloudBillingInfo is not tested
  // until it is read on its own.
  std::optional<CloudCreditBalance> credits;
};
NUVRA_RECORD(QuotaData, "QuotaData", field("remainQuota", &T::remain_quota),
             field("usedQuota", &T::used_quota), field("expiredAt", &T::expired_at),
             field("billing", &T::billing), field("credits", &T::credits))

// The quota answer: `code` 0 for success and the quota state.
struct QuotaResponse {
  std::int32_t code = 0;
  // Has to be checked along with the code. A reply with code 0 and a null data is representable,
  // and 0 is also the code's initial value, so the code alone does not prove that there is
  // something to dereference.
  std::optional<QuotaData> data;
};
NUVRA_RECORD(QuotaResponse, "QuotaResponse", field("code", &T::code), field("data", &T::data))

struct CloudQuotaInfo {
  // The form with the billing already converted and the amounts always present. Once a missing
  // amount has become 0 here, it can no longer be told from a real balance of zero.
  double remain_quota = 0, used_quota = 0;
  std::optional<std::int64_t> expired_at;
  std::optional<CloudBillingInfo> billing;
  std::optional<CloudCreditBalance> credits;
};
// billing and credits are defaulted, so JSON lacking either key still reads, with that part empty.
// On writing, both keys appear as null when empty, because neither is marked omit_if_none().
NUVRA_RECORD(CloudQuotaInfo, "CloudQuotaInfo", field("remainQuota", &T::remain_quota),
             field("usedQuota", &T::used_quota), field("expiredAt", &T::expired_at),
             field("billing", &T::billing).defaulted(), field("credits", &T::credits).defaulted())

struct CloudCreditRecord {
  std::string id, kind, source;
  // The amount stays text and the direction is a separate member below, so this record itself
  // never applies a sign. Code that totals records has to use both, and has to allow for a record
  // without an amount.
  std::optional<std::string> amount, version;
  std::string direction, occurred_at, status;
  std::optional<std::string> reference;
};
NUVRA_RECORD(CloudCreditRecord, "CloudCreditRecord", field("id", &T::id), field("kind", &T::kind),
             field("source", &T::source), field("amount", &T::amount),
             field("version", &T::version), field("direction", &T::direction),
             field("occurredAt", &T::occurred_at), field("status", &T::status),
             field("reference", &T::reference))

struct CloudCreditActivity {
  std::vector<CloudCreditRecord> records;
  // Kept apart from the list: an empty records vector and a false usage_available are two facts,
  // and neither can be concluded from the other.
  bool usage_available = false;
  std::string scope;
};
NUVRA_RECORD(CloudCreditActivity, "CloudCreditActivity", field("records", &T::records),
             field("usageAvailable", &T::usage_available), field("scope", &T::scope))

struct CloudCompany {
  std::string organization_id, name, role;
};
NUVRA_RECORD(CloudCompany, "CloudCompany", field("organizationId", &T::organization_id),
             field("name", &T::name), field("role", &T::role))

struct CompaniesData {
  std::vector<CloudCompany> companies;
};
NUVRA_RECORD(CompaniesData, "CompaniesData", field("companies", &T::companies))
struct CompaniesResponse {
  // Unlike the envelopes, this reply keeps no code and its data is not optional. A caller
  // therefore cannot recognise a refusal from the record and has to rely on the read itself, or on
  // the HTTP reply, for that.
  CompaniesData data;
};
NUVRA_RECORD(CompaniesResponse, "CompaniesResponse", field("data", &T::data))

struct InviteRewardInfo {
  std::optional<std::string> invitee_credits, inviter_credits;
  // The key is defaulted, so a reward sent without inviterAfterPayment reads as false. That makes
  // an unstated condition the same as a stated false.
  bool inviter_after_payment = false;
  friend bool operator==(const InviteRewardInfo&, const InviteRewardInfo&) = default;
};
NUVRA_RECORD(InviteRewardInfo, "InviteRewardInfo", field("inviteeCredits", &T::invitee_credits),
             field("inviterCredits", &T::inviter_credits),
             field("inviterAfterPayment", &T::inviter_after_payment).defaulted())

struct InviteLinkInfo {
  std::string invite_code;
  std::optional<std::string> invite_code_display;
  std::string invite_url;
  std::optional<std::string> scope;
  std::int64_t registered_count = 0, activated_count = 0, qualified_count = 0;
  std::optional<InviteRewardInfo> reward;
  // Compares the members one by one, including the optional reward, which is why InviteRewardInfo
  // has an equality of its own. CloudReplyEnvelope relies on this operator in turn when two invite
  // replies are compared.
  friend bool operator==(const InviteLinkInfo&, const InviteLinkInfo&) = default;
};
NUVRA_RECORD(InviteLinkInfo, "InviteLinkInfo", field("inviteCode", &T::invite_code),
             field("inviteCodeDisplay", &T::invite_code_display),
             field("inviteUrl", &T::invite_url), field("scope", &T::scope),
             field("registeredCount", &T::registered_count),
             field("activatedCount", &T::activated_count),
             field("qualifiedCount", &T::qualified_count), field("reward", &T::reward))

// The account service's answer: `code` 0 for success, the request's data record, a message.
// One template; each data record names its envelope.
template <class Data>
struct CloudReplyEnvelope {
  // The initial value equals the success code, so a freshly constructed envelope looks like a
  // success with no data. Test data before using it, and read message for the explanation that may
  // come with another code.
  std::int32_t code = 0;
  std::optional<Data> data;
  std::optional<std::string> message;
  // Needs an equality on Data as well. A data record without one can still be wrapped and read,
  // but comparing two of its envelopes does not compile.
  friend bool operator==(const CloudReplyEnvelope&, const CloudReplyEnvelope&) = default;
};
// Declared without a body on purpose of use: a data record for which NUVRA_CLOUD_ENVELOPE was not
// written has no kName, so asking for its envelope's table fails at compile time instead of
// producing a nameless table.
template <class Data>
struct CloudEnvelopeName;
// Takes a pointer purely to select the overload by type; the parameter is unnamed and never
// dereferenced. Being a template, it serves all envelopes, which is why the wrapped types need no
// NUVRA_RECORD line of their own.
template <class Data>
inline const ::nuvra::record::RecordTable& nuvra_record_table(CloudReplyEnvelope<Data>*) {
  using T = CloudReplyEnvelope<Data>;
  using namespace ::nuvra::record;
  // A function-local static, so there is one table for each Data type, built on the first call.
  // C++ makes that initialisation safe when several threads arrive together, and the returned
  // reference stays valid until the program's statics are destroyed.
  static const RecordTable table =
      make_record_table<T>(CloudEnvelopeName<Data>::kName, field("code", &T::code),
                           field("data", &T::data), field("message", &T::message));
  return table;
}
// Writes the name specialisation and the alias in one step.
// NUVRA_CLOUD_ENVELOPE(VerifyKeyResponse, VerifyKeyData) gives kName the text "VerifyKeyResponse"
// and makes that name mean CloudReplyEnvelope<VerifyKeyData>. Use it in this namespace, after the
// data record and once for each record: a second use with the same Data would define the
// specialisation twice. The expansion already ends in a semicolon.
#define NUVRA_CLOUD_ENVELOPE(Envelope, Data)        \
  template <>                                       \
  struct CloudEnvelopeName<Data> {                  \
    static constexpr const char* kName = #Envelope; \
  };                                                \
  using Envelope = CloudReplyEnvelope<Data>;

// The campaign and credit activity answers: `code` 0 for success and the answer's record.
template <class Data>
struct Response {
  // Same reading rule as in the envelope: 0 is the initial value too, so data has to be tested as
  // well. There is no message member, so a refusal's explanation cannot be taken from this type.
  std::int32_t code = 0;
  std::optional<Data> data;
};
template <class Data>
inline const ::nuvra::record::RecordTable& nuvra_record_table(Response<Data>*) {
  using T = Response<Data>;
  using namespace ::nuvra::record;
  // The name is the fixed text "Response" whatever Data is, so it cannot tell two of these answers
  // apart. The tables themselves are still separate, one for each Data.
  static const RecordTable table =
      make_record_table<T>("Response", field("code", &T::code), field("data", &T::data));
  return table;
}

// The body of the device state sync and of the device bootstrap, compact in this order; a
// machine without a hardware id is sent without the key.
struct CloudDeviceIdentity {
  std::string device_id;
  // Empty means that there is no hardware id. An empty value in another member is still sent as an
  // empty string, because this field alone carries omit_if_empty().
  std::string hardware_id;
  std::string app_version;
  std::string build_flavor;
  std::string os_platform;
  std::string os_arch;
  friend bool operator==(const CloudDeviceIdentity&, const CloudDeviceIdentity&) = default;
};
// hardwareId is both defaulted and omitted when empty, and the two belong together: without the
// default, a body written for a machine lacking the id could not be relied on to read back. The
// order of the fields is the order of the sent keys, so moving one changes the body's bytes.
NUVRA_RECORD(CloudDeviceIdentity, "CloudDeviceIdentity", field("deviceId", &T::device_id),
             field("hardwareId", &T::hardware_id).defaulted().omit_if_empty(),
             field("appVersion", &T::app_version), field("buildFlavor", &T::build_flavor),
             field("osPlatform", &T::os_platform), field("osArch", &T::os_arch))

// The account behind an API key.
struct VerifyKeyData {
  // An optional bool is easy to misread: for {"ok":false} the condition if (data.ok) is true,
  // because it tests presence. Compare the contained value, and decide separately what an absent
  // ok means.
  std::optional<bool> ok;
  // Every text here can be absent, which is different from present and empty. Code that copies
  // these values into stored settings has to keep that difference, or a key left out of one answer
  // would erase a value that an earlier one supplied.
  std::optional<std::string> account_id, user_id, organization_id, workspace_id, workspace_name,
      member_role, membership_revision, membership_source, membership_updated_at, name, email,
      avatar, plan_code, access_status, expires_at;
  std::optional<std::int32_t> device_limit;
  std::optional<std::string> update_channel;
  std::optional<bool> has_gateway;
  // The token is a credential, so a dump or log of the whole record would reveal it. The address
  // and the token are separate optionals, and has_gateway being true does not guarantee either of
  // them.
  std::optional<std::string> gateway_base_url, gateway_token;
  std::optional<std::int64_t> velkora_user_id, gateway_token_id;
  friend bool operator==(const VerifyKeyData&, const VerifyKeyData&) = default;
};
NUVRA_RECORD(VerifyKeyData, "VerifyKeyData", field("ok", &T::ok),
             field("accountId", &T::account_id), field("userId", &T::user_id),
             field("organizationId", &T::organization_id), field("workspaceId", &T::workspace_id),
             field("workspaceName", &T::workspace_name), field("memberRole", &T::member_role),
             field("membershipRevision", &T::membership_revision),
             field("membershipSource", &T::membership_source),
             field("membershipUpdatedAt", &T::membership_updated_at), field("name", &T::name),
             field("email", &T::email), field("avatar", &T::avatar),
             field("planCode", &T::plan_code), field("accessStatus", &T::access_status),
             field("expiresAt", &T::expires_at), field("deviceLimit", &T::device_limit),
             field("updateChannel", &T::update_channel), field("hasGateway", &T::has_gateway),
             field("gatewayBaseUrl", &T::gateway_base_url),
             field("gatewayToken", &T::gateway_token), field("velkoraUserId", &T::velkora_user_id),
             field("gatewayTokenId", &T::gateway_token_id))
NUVRA_CLOUD_ENVELOPE(VerifyKeyResponse, VerifyKeyData)

// The managed gateway bootstrap: the account, an API key for this device and the device.
struct CloudDeviceBootstrapData {
  std::optional<bool> ok;
  // Includes an API key, which the key verification's record does not, but has no organization,
  // workspace or membership members. Code shared between the two must not take those missing parts
  // as cleared.
  std::optional<std::string> account_id, api_key, user_id, name, email, avatar, plan_code,
      access_status, expires_at;
  std::optional<std::int32_t> device_limit;
  std::optional<std::string> update_channel, device_id, app_version, build_flavor, os_platform,
      os_arch, last_seen_at;
  std::optional<bool> has_gateway;
  std::optional<std::string> gateway_base_url, gateway_token;
  std::optional<std::int64_t> velkora_user_id, gateway_token_id;
  friend bool operator==(const CloudDeviceBootstrapData&,
                         const CloudDeviceBootstrapData&) = default;
};
NUVRA_RECORD(CloudDeviceBootstrapData, "CloudDeviceBootstrapData", field("ok", &T::ok),
             field("accountId", &T::account_id), field("apiKey", &T::api_key),
             field("userId", &T::user_id), field("name", &T::name), field("email", &T::email),
             field("avatar", &T::avatar), field("planCode", &T::plan_code),
             field("accessStatus", &T::access_status), field("expiresAt", &T::expires_at),
             field("deviceLimit", &T::device_limit), field("updateChannel", &T::update_channel),
             field("deviceId", &T::device_id), field("appVersion", &T::app_version),
             field("buildFlavor", &T::build_flavor), field("osPlatform", &T::os_platform),
             field("osArch", &T::os_arch), field("lastSeenAt", &T::last_seen_at),
             field("hasGateway", &T::has_gateway), field("gatewayBaseUrl", &T::gateway_base_url),
             field("gatewayToken", &T::gateway_token), field("velkoraUserId", &T::velkora_user_id),
             field("gatewayTokenId", &T::gateway_token_id))
NUVRA_CLOUD_ENVELOPE(CloudDeviceBootstrapResponse, CloudDeviceBootstrapData)

// What the cloud says of this device after a state sync.
struct CloudDeviceStateSyncData {
  // This record has neither an API key nor the name, email and avatar. A sync result therefore
  // cannot replace a whole account record; those values have to come from elsewhere and be kept.
  std::optional<bool> ok;
  std::optional<std::string> account_id, user_id, organization_id, workspace_id, workspace_name,
      member_role, membership_revision, membership_source, membership_updated_at, plan_code,
      access_status, expires_at;
  std::optional<std::int32_t> device_limit;
  std::optional<std::string> update_channel, device_id, app_version, build_flavor, os_platform,
      os_arch, last_seen_at;
  std::optional<bool> has_gateway;
  std::optional<std::string> gateway_base_url, gateway_token;
  std::optional<std::int64_t> velkora_user_id, gateway_token_id;
  // Has its own expiry beside expires_at above, and both are optional text. One may be present
  // without the other, so a check of one says nothing about the other.
  std::optional<std::string> gateway_expires_at;
  friend bool operator==(const CloudDeviceStateSyncData&,
                         const CloudDeviceStateSyncData&) = default;
};
NUVRA_RECORD(CloudDeviceStateSyncData, "CloudDeviceStateSyncData", field("ok", &T::ok),
             field("accountId", &T::account_id), field("userId", &T::user_id),
             field("organizationId", &T::organization_id), field("workspaceId", &T::workspace_id),
             field("workspaceName", &T::workspace_name), field("memberRole", &T::member_role),
             field("membershipRevision", &T::membership_revision),
             field("membershipSource", &T::membership_source),
             field("membershipUpdatedAt", &T::membership_updated_at),
             field("planCode", &T::plan_code), field("accessStatus", &T::access_status),
             field("expiresAt", &T::expires_at), field("deviceLimit", &T::device_limit),
             field("updateChannel", &T::update_channel), field("deviceId", &T::device_id),
             field("appVersion", &T::app_version), field("buildFlavor", &T::build_flavor),
             field("osPlatform", &T::os_platform), field("osArch", &T::os_arch),
             field("lastSeenAt", &T::last_seen_at), field("hasGateway", &T::has_gateway),
             field("gatewayBaseUrl", &T::gateway_base_url),
             field("gatewayToken", &T::gateway_token), field("velkoraUserId", &T::velkora_user_id),
             field("gatewayTokenId", &T::gateway_token_id),
             field("gatewayExpiresAt", &T::gateway_expires_at))
NUVRA_CLOUD_ENVELOPE(CloudDeviceStateSyncResponse, CloudDeviceStateSyncData)

// A device revoke; written back whole (every key, absent as null) as the command's result.
struct CloudDeviceRevokeData {
  // Because the record is also output, a member added here with its field() line reaches the
  // command's result. It carries the gateway token's id and not the token; keep secrets out of it.
  std::optional<bool> ok;
  std::optional<std::string> account_id, user_id, device_id;
  // Five independent optional flags, so an answer can say that the device was already revoked
  // while the gateway token was missing. Nothing here reduces them to one outcome, and absent is
  // not the same as false.
  std::optional<bool> device_revoked, device_already_revoked, gateway_token_revoked,
      gateway_token_already_revoked, gateway_token_already_missing;
  std::optional<std::int64_t> velkora_user_id, gateway_token_id;
  friend bool operator==(const CloudDeviceRevokeData&, const CloudDeviceRevokeData&) = default;
};
NUVRA_RECORD(CloudDeviceRevokeData, "CloudDeviceRevokeData", field("ok", &T::ok),
             field("accountId", &T::account_id), field("userId", &T::user_id),
             field("deviceId", &T::device_id), field("deviceRevoked", &T::device_revoked),
             field("deviceAlreadyRevoked", &T::device_already_revoked),
             field("gatewayTokenRevoked", &T::gateway_token_revoked),
             field("gatewayTokenAlreadyRevoked", &T::gateway_token_already_revoked),
             field("gatewayTokenAlreadyMissing", &T::gateway_token_already_missing),
             field("velkoraUserId", &T::velkora_user_id),
             field("gatewayTokenId", &T::gateway_token_id))
NUVRA_CLOUD_ENVELOPE(CloudDeviceRevokeResponse, CloudDeviceRevokeData)

struct DeviceAuthCreateData {
  std::optional<std::string> device_code, verification_url, expires_at;
  // Without a value the cloud named no interval, and the caller needs one of its own. A received 0
  // is a value as well, so replacing only the absent case would leave polling without a pause.
  std::optional<std::uint32_t> interval;
  friend bool operator==(const DeviceAuthCreateData&, const DeviceAuthCreateData&) = default;
};
NUVRA_RECORD(DeviceAuthCreateData, "DeviceAuthCreateData", field("deviceCode", &T::device_code),
             field("verificationUrl", &T::verification_url), field("expiresAt", &T::expires_at),
             field("interval", &T::interval))
NUVRA_CLOUD_ENVELOPE(DeviceAuthCreateResponse, DeviceAuthCreateData)

struct DeviceAuthPollData {
  // Both can be absent, and a status can arrive without an exchange code. Test exchange_code
  // itself before starting the exchange instead of inferring it from the status.
  std::optional<std::string> status, exchange_code;
  friend bool operator==(const DeviceAuthPollData&, const DeviceAuthPollData&) = default;
};
NUVRA_RECORD(DeviceAuthPollData, "DeviceAuthPollData", field("status", &T::status),
             field("exchangeCode", &T::exchange_code))
NUVRA_CLOUD_ENVELOPE(DeviceAuthPollResponse, DeviceAuthPollData)

// The key verification's account with this device's key and its refresh fields.
struct DeviceAuthExchangeData {
  std::optional<bool> ok;
  std::optional<std::string> account_id, api_key, user_id, organization_id, workspace_id,
      workspace_name, member_role, membership_revision, membership_source, membership_updated_at,
      name, email, avatar, plan_code, access_status, expires_at;
  std::optional<std::int32_t> device_limit;
  std::optional<std::string> update_channel;
  std::optional<bool> has_gateway;
  std::optional<std::string> gateway_base_url, gateway_token;
  std::optional<std::int64_t> velkora_user_id, gateway_token_id;
  // The access and refresh expiries are separate from expires_at above, so a lapse of one must not
  // be read as a lapse of the others. The refresh token is a credential like api_key and needs the
  // same care when the record is copied or printed.
  std::optional<std::string> refresh_token, access_expires_at, refresh_expires_at;
  friend bool operator==(const DeviceAuthExchangeData&, const DeviceAuthExchangeData&) = default;
};
NUVRA_RECORD(DeviceAuthExchangeData, "DeviceAuthExchangeData", field("ok", &T::ok),
             field("accountId", &T::account_id), field("apiKey", &T::api_key),
             field("userId", &T::user_id), field("organizationId", &T::organization_id),
             field("workspaceId", &T::workspace_id), field("workspaceName", &T::workspace_name),
             field("memberRole", &T::member_role),
             field("membershipRevision", &T::membership_revision),
             field("membershipSource", &T::membership_source),
             field("membershipUpdatedAt", &T::membership_updated_at), field("name", &T::name),
             field("email", &T::email), field("avatar", &T::avatar),
             field("planCode", &T::plan_code), field("accessStatus", &T::access_status),
             field("expiresAt", &T::expires_at), field("deviceLimit", &T::device_limit),
             field("updateChannel", &T::update_channel), field("hasGateway", &T::has_gateway),
             field("gatewayBaseUrl", &T::gateway_base_url),
             field("gatewayToken", &T::gateway_token), field("velkoraUserId", &T::velkora_user_id),
             field("gatewayTokenId", &T::gateway_token_id),
             field("refreshToken", &T::refresh_token),
             field("accessExpiresAt", &T::access_expires_at),
             field("refreshExpiresAt", &T::refresh_expires_at))
NUVRA_CLOUD_ENVELOPE(DeviceAuthExchangeResponse, DeviceAuthExchangeData)

NUVRA_CLOUD_ENVELOPE(InviteLinkResponse, InviteLinkInfo)

struct InviteValueEventResult {
  // A plain bool, unlike the optional ok of the account records, so testing it directly gives the
  // answer. The envelope's own code still has to be checked first, since data may be absent
  // altogether.
  bool ok = false;
  friend bool operator==(const InviteValueEventResult&, const InviteValueEventResult&) = default;
};
NUVRA_RECORD(InviteValueEventResult, "InviteValueEventResult", field("ok", &T::ok))
NUVRA_CLOUD_ENVELOPE(InviteValueEventResponse, InviteValueEventResult)

// One model of the managed gateway's OpenAI-style listing (not an envelope).
struct VelkoraGatewayModel {
  std::string id;
  std::optional<std::string> owned_by;
  friend bool operator==(const VelkoraGatewayModel&, const VelkoraGatewayModel&) = default;
};
// The key owned_by keeps its underscore, unlike the camel-case keys of the account records.
// Renaming it to match them would stop the listing's owner from being read.
NUVRA_RECORD(VelkoraGatewayModel, "VelkoraGatewayModel", field("id", &T::id),
             field("owned_by", &T::owned_by), optional_tail())

struct ModelsResponse {
  // There is no code and no optional around the list, so an empty vector is the plain answer that
  // no models are listed.
  std::vector<VelkoraGatewayModel> data;
  friend bool operator==(const ModelsResponse&, const ModelsResponse&) = default;
};
NUVRA_RECORD(ModelsResponse, "ModelsResponse", field("data", &T::data))

struct CampaignWebUsage {
  // remaining is received, not computed. With limit 2, delivered 2 and reserved 1, unsigned
  // arithmetic would give 4294967295 instead of a shortfall, so do not rebuild it by subtraction
  // without a check.
  std::uint32_t limit = 0, delivered = 0, reserved = 0, remaining = 0;
};
NUVRA_RECORD(CampaignWebUsage, "CampaignWebUsage", field("limit", &T::limit),
             field("delivered", &T::delivered), field("reserved", &T::reserved),
             field("remaining", &T::remaining))
struct CampaignReferral {
  std::uint32_t granted_count = 0, pending_count = 0, image_equivalent_each = 0;
};
NUVRA_RECORD(CampaignReferral, "CampaignReferral", field("grantedCount", &T::granted_count),
             field("pendingCount", &T::pending_count),
             field("imageEquivalentEach", &T::image_equivalent_each))
struct CampaignWallet {
  std::string state;
  // Text like the other credit amounts, and optional: an absent amount is not a wallet holding
  // zero. It is written as null, not left out.
  std::optional<std::string> credits;
};
NUVRA_RECORD(CampaignWallet, "CampaignWallet", field("state", &T::state),
             field("credits", &T::credits))
struct CloudCampaignSummary {
  std::uint32_t schema_version = 0;
  std::string campaign_id, policy_version, claim_status;
  std::uint32_t awarded_image_equivalent = 0, total_award_cap = 0;
  // The three nested records are held by value, so a constructed summary has them with zero counts
  // and an empty state. Such zeros do not show that the cloud reported anything.
  CampaignWebUsage web;
  CampaignReferral referral;
  CampaignWallet wallet;
  bool can_generate_web = false;
  // May be absent whatever can_generate_web says; the record does not enforce a reason for false.
  // Handle a refusal that arrives without a code.
  std::optional<std::string> reason_code;
  std::string model_offer_id;
  std::optional<std::string> invite_url;
  std::string download_url;
};
NUVRA_RECORD(CloudCampaignSummary, "CloudCampaignSummary",
             field("schemaVersion", &T::schema_version), field("campaignId", &T::campaign_id),
             field("policyVersion", &T::policy_version), field("claimStatus", &T::claim_status),
             field("awardedImageEquivalent", &T::awarded_image_equivalent),
             field("totalAwardCap", &T::total_award_cap), field("web", &T::web),
             field("referral", &T::referral), field("wallet", &T::wallet),
             field("canGenerateWeb", &T::can_generate_web), field("reasonCode", &T::reason_code),
             field("modelOfferId", &T::model_offer_id), field("inviteUrl", &T::invite_url),
             field("downloadUrl", &T::download_url))

struct CloudQuotaReconcileInfo {
  // Three counts as received. Nothing here checks that succeeded and failed add up to examined, so
  // code that needs this has to verify it.
  std::uint32_t examined = 0, succeeded = 0, failed = 0;
};
NUVRA_RECORD(CloudQuotaReconcileInfo, "CloudQuotaReconcileInfo", field("examined", &T::examined),
             field("succeeded", &T::succeeded), field("failed", &T::failed))
NUVRA_CLOUD_ENVELOPE(CloudQuotaReconcileResponse, CloudQuotaReconcileInfo)

struct CloudCheckoutLinkInfo {
  // Neither this record nor CloudQuotaReconcileInfo has an equality, so their envelopes can be
  // read but not compared. A test or cache that wants to compare them must first add one here.
  std::string checkout_url;
};
NUVRA_RECORD(CloudCheckoutLinkInfo, "CloudCheckoutLinkInfo", field("checkoutUrl", &T::checkout_url))
NUVRA_CLOUD_ENVELOPE(CloudCheckoutLinkResponse, CloudCheckoutLinkInfo)

// The share request's kinds take no key beside their own.
struct SharePublish {
  boost::json::value body;
};
// A JSON value can itself be null, so its content cannot show whether the key was there.
// required() makes the key's presence the condition. The body's own keys are not restricted,
// because deny_unknown_fields() covers just the keys beside body.
NUVRA_RECORD(SharePublish, "Publish", field("body", &T::body).required(), deny_unknown_fields())
struct ShareRevoke {
  std::string share_id;
  boost::json::value body;
};
NUVRA_RECORD(ShareRevoke, "Revoke", field("shareId", &T::share_id),
             field("body", &T::body).required(), deny_unknown_fields())
struct ShareHandoffInput {
  // Typed, where publish and revoke take arbitrary JSON, so the refusal of unknown keys reaches
  // inside the body too: {"operation":"handoff","body":{"nextUrl":"/a","x":1}} does not fit
  // because of x.
  std::string next_url;
};
NUVRA_RECORD(ShareHandoffInput, "ShareHandoffInput", field("nextUrl", &T::next_url),
             deny_unknown_fields())
struct ShareHandoff {
  ShareHandoffInput body;
};
NUVRA_RECORD(ShareHandoff, "Handoff", field("body", &T::body), deny_unknown_fields())

using CloudShareRequest = std::variant<SharePublish, ShareRevoke, ShareHandoff>;
// The operation key sits beside the record's own keys and picks the alternative:
// {"operation":"revoke","shareId":"s1","body":{}} becomes a ShareRevoke with share_id "s1". A
// default-constructed request is a SharePublish with a null body, since that is the variant's
// first alternative, so it must not be taken for a request that was read.
NUVRA_ENUM(CloudShareRequest, "CloudShareRequest", internally_tagged("operation"),
           struct_variant<SharePublish>("publish"), struct_variant<ShareRevoke>("revoke"),
           struct_variant<ShareHandoff>("handoff"))

// A cloud answer read as `Answer`; a body cut at the size limit is refused, never half-read.
template <class Answer>
Result<Answer> read_cloud_answer(const utils::http_client::HttpReply& reply) {
  // Tested before parsing so that the caller learns the real cause; a cut object would otherwise
  // surface as a syntax error. The flag alone decides, so even a body whose remaining text happens
  // to be complete JSON is refused.
  if (reply.body_truncated) return fail("the answer is too large");
  // Success means that the text fits Answer, not that the cloud agreed:
  // {"code":5,"data":null,"message":"no"} is a readable envelope with code 5. Just the body and
  // the truncation flag are consulted here, so the caller judges the HTTP status and the code.
  return from_json_text<Answer>(reply.body);
}

}  // namespace nuvra::commands::cloud_account
