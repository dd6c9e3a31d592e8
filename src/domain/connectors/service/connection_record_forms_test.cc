// The read and write forms of the records that travel with a connection action and of the vault's
// stored records: which keys may be absent, which are written as null and which are left out,
// and which records refuse keys they do not know.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/secret_vault/vault_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/completion_evidence.h"
#include "domain/connectors/service/private_brief_context.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {
namespace {

// Checks the JSON forms of several connection and vault records by reading a text into a record
// and writing it back. Each case pairs a reader with an input and with what must appear in the
// written text or in the read error. The readers come from two templates that hide the record type
// behind one function signature, so a single table and a single loop serve records that have
// nothing else in common.
struct FormCase {
  std::string name;
  // Gives the written text, or the error of the first step that failed.
  std::function<Result<std::string>(std::string_view)> read_and_write;
  std::string text;
  // The compact text written back, or the part of the read error.
  std::string expected;
  // False when the text must be refused; expected is then looked for in the error and not in the
  // written record.
  bool reads = true;
};

// Reads straight from text. This path can see a repeated key, as in the vault case with two
// instanceId keys, where a reader must notice the second one while it parses.
template <class T>
std::function<Result<std::string>(std::string_view)> round_trip() {
  return [](std::string_view text) -> Result<std::string> {
    // A read error leaves the lambda here and becomes the result of the case, so nothing is
    // written back.
    NUVRA_TRY_LET(T value, from_json_text<T>(text));
    return to_json_text(value);
  };
}

// The same from an already parsed value.
template <class T>
std::function<Result<std::string>(std::string_view)> value_round_trip() {
  // Takes the other way in, through a finished JSON value, whose errors are worded by the value
  // reader: the number 3 as a caller must be named as an integer there too.
  return [](std::string_view text) -> Result<std::string> {
    // Text that is not JSON at all would fail here, before the record's own rules are tried.
    NUVRA_TRY_LET(boost::json::value parsed, json::parse(text));
    NUVRA_TRY_LET(T value, from_json_value<T>(parsed));
    return to_json_text(value);
  };
}

// The cases show that an absent key is treated in three ways. A grant's granteeLabel is written
// back as null, a pin's fingerprint stays out of the text, and an instance's metadataJson is an
// error when absent although null is accepted. Unknown keys differ too: an instance skips them,
// while a completion target refuses them and lists the names it knows.
TEST(ConnectionRecordForms, ReadsAndWritesAsTheirTablesSay) {
  // The keys that the instance cases share. The text has no opening brace and ends in a comma, so
  // each case must add both the brace and at least one more key. It leaves out metadataJson, which
  // is the key those cases are about.
  const std::string instance_keys =
      R"("schemaVersion":1,"id":"i","connectorId":"c","kind":"k","sourceKind":"s",)"
      R"("displayName":"d","status":"configured","authKind":"none","configSummary":"",)"
      R"("resourceCount":0,"grantCount":0,"capabilityIds":[],"surfaces":[],"links":[],)";
  // Defaults are not always null. An empty action context gets the caller legacy_internal, and
  // vault authenticated data gets envelopeVersion 0 and an empty keyId, yet still fails without
  // its generation. Numbers are not taken from strings: "3600" is no lifetime and "0" is no result
  // code. A written record also shows the fixed key order, as with actionInvocationId, which comes
  // first although the input gave it second.
  const std::vector<FormCase> cases = {
      {"grant without its optional keys writes them as null",
       round_trip<records::ConnectionGrant>(),
       R"({"schemaVersion":1,"id":"g","instanceId":"i","scopeKind":"capability","scopeId":"x",)"
       R"("status":"active","createdAt":"t","updatedAt":"t"})",
       R"({"schemaVersion":1,"id":"g","instanceId":"i","resourceId":null,"capabilityId":null,)"
       R"("scopeKind":"capability","scopeId":"x","granteeLabel":null,"status":"active",)"
       R"("createdAt":"t","updatedAt":"t"})"},
      {"instance without metadataJson", round_trip<records::ConnectionInstance>(),
       "{" + instance_keys + R"("createdAt":"t","updatedAt":"t"})", "missing field `metadataJson`",
       false},
      {"instance keeps a null metadataJson and skips an unknown key",
       round_trip<records::ConnectionInstance>(),
       "{" + instance_keys + R"("metadataJson":null,"createdAt":"t","updatedAt":"t","extra":1})",
       "{" + instance_keys +
           R"("metadataJson":null,"createdAt":"t","updatedAt":"t","lastTestedAt":null,)"
           R"("lastTestResult":null})"},
      {"completion target refuses an unknown key", round_trip<ActionCompletionTargetV1>(),
       R"({"extra":1})",
       "unknown field `extra`, expected one of `connectorId`, `instanceId`, `resourceId`, "
       "`grantId`",
       false},
      {"empty completion target", round_trip<ActionCompletionTargetV1>(), "{}",
       R"({"connectorId":null,"instanceId":null,"resourceId":null,"grantId":null})"},
      {"empty action context: caller legacy_internal, no invocation id key",
       round_trip<ConnectionActionContext>(), "{}",
       R"({"caller":"legacy_internal","sessionId":null,"runId":null,"toolCallId":null,)"
       R"("nodeId":null,"taskId":null,"taskRunId":null,"trigger":null,"attempt":null,)"
       R"("tenantId":null,"accountId":null,"organizationId":null,"requiredGrantId":null,)"
       R"("approvalId":null,"idempotencyKey":null})"},
      {"action context keeps a given invocation id first", round_trip<ConnectionActionContext>(),
       R"({"caller":"scheduled_task","actionInvocationId":"a1"})",
       R"({"actionInvocationId":"a1","caller":"scheduled_task","sessionId":null,"runId":null,)"
       R"("toolCallId":null,"nodeId":null,"taskId":null,"taskRunId":null,"trigger":null,)"
       R"("attempt":null,"tenantId":null,"accountId":null,"organizationId":null,)"
       R"("requiredGrantId":null,"approvalId":null,"idempotencyKey":null})"},
      {"caller in its external form", round_trip<ConnectionActionContext>(),
       R"({"caller":{"workflow":null}})", R"("caller":"workflow")"},
      {"caller as a number", value_round_trip<ConnectionActionContext>(), R"({"caller":3})",
       "invalid type: integer `3`, expected string or map", false},
      {"caller of an unknown name", round_trip<ConnectionActionContext>(),
       R"({"caller":"robot"})", "unknown variant `robot`", false},
      {"empty redaction", round_trip<records::ConnectionCapabilityOperationRedaction>(), "{}",
       "missing field `rawProviderPayloadIncluded`", false},
      {"pin without a fingerprint leaves the key out", round_trip<PrivateBriefConnectionPin>(),
       R"({"instanceId":"i","resourceId":"r","grantId":"g","grantUpdatedAt":"t"})",
       R"({"instanceId":"i","resourceId":"r","grantId":"g","grantUpdatedAt":"t"})"},
      {"catalog projection version 256",
       round_trip<connection_actions::ForeignHostCatalogProjectionV1>(),
       R"({"schemaVersion":256})", "invalid value", false},
      {"Google token answer with an error only, unknown keys skipped",
       round_trip<records::GoogleTokenEnvelope>(),
       R"({"error":"invalid_grant","error_description":"Bad","x":[1]})",
       R"({"access_token":null,"refresh_token":null,"expires_in":null,"scope":null,)"
       R"("token_type":null,"error":"invalid_grant","error_description":"Bad"})"},
      {"Google token lifetime must be an integer", round_trip<records::GoogleTokenEnvelope>(),
       R"({"expires_in":"3600"})", "invalid type", false},
      {"Feishu token answer with its tokens under data", round_trip<records::FeishuTokenEnvelope>(),
       R"({"code":0,"data":{"access_token":"u-1"},"open_id":"ou_1"})",
       R"({"code":0,"msg":null,"message":null,"error":null,"error_description":null,)"
       R"("data":{"access_token":"u-1"},"access_token":null,"refresh_token":null,)"
       R"("expires_in":null,"refresh_token_expires_in":null,"scope":null,"token_type":null,)"
       R"("open_id":"ou_1","union_id":null})"},
      {"Feishu result code must be a number", round_trip<records::FeishuTokenEnvelope>(),
       R"({"code":"0"})", "invalid type", false},
      {"vault authenticated data without version and key id",
       round_trip<secret_vault::ConnectionSecretEnvelopeAad>(),
       R"({"instanceId":"app:x","generation":3,"secretRefId":"s1","later":true})",
       R"({"envelopeVersion":0,"keyId":"","kdfSalt":null,"kdfAlgorithm":null,)"
       R"("kdfMemoryKib":null,"kdfIterations":null,"kdfParallelism":null,"instanceId":"app:x",)"
       R"("generation":3,"secretRefId":"s1"})"},
      {"vault authenticated data without a generation",
       round_trip<secret_vault::ConnectionSecretEnvelopeAad>(),
       R"({"instanceId":"app:x","secretRefId":"s1"})", "missing field `generation`", false},
      {"vault authenticated data with a repeated key",
       round_trip<secret_vault::ConnectionSecretEnvelopeAad>(),
       R"({"instanceId":"a","instanceId":"b","generation":1,"secretRefId":"s"})",
       "duplicate field `instanceId`", false},
      {"rotation journal without its next index", round_trip<secret_vault::RotationJournal>(),
       R"({"version":1,"previousKeyId":"k1","nextKeyId":"k2","pendingSecretIds":[]})",
       "missing field `nextIndex`", false},
  };
  for (const FormCase& c : cases) {
    // The same call serves both kinds of case; only the check that follows depends on reads.
    auto out = c.read_and_write(c.text);
    if (c.reads) {
      // Must stop the test on failure, because the next check dereferences out. The message can
      // use the error, as it is only formed when there is one.
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().text();
      // A search and not an equality, so a case may name just the part it is about, such as
      // "caller":"workflow". Where expected runs from the opening to the closing brace, it covers
      // the whole record, and a key added to that record will fail the case.
      EXPECT_NE(out->find(c.expected), std::string::npos) << c.name << ": " << *out;
    } else {
      // Stops for the same reason in reverse: error() may only be asked for when there is no
      // value. The text that was wrongly accepted is shown in its place.
      ASSERT_FALSE(out.has_value()) << c.name << ": " << *out;
      // Also a search, so that a case may give just the start of a long message, as "unknown
      // variant `robot`" does without the names that may follow it.
      EXPECT_NE(out.error().text().find(c.expected), std::string::npos)
          << c.name << ": " << out.error().text();
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
