// The stored credential and neighbour records read and written through the one record codec:
// a table of texts each record must read, or refuse with the codec's message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/provider_auth/openai_oauth.h"
#include "commands/sandbox/machine/vm_machine.h"
#include "domain/chat_store/file_checkpoints.h"
#include "domain/connectors/managed_oauth/google_native_app.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/record.h"

namespace nuvra {
namespace {

namespace rt = runtime::nuvra_runtime;
namespace cs = domain::chat_store;

// Checks how stored records are read from JSON and written back, using a table of texts. Each row
// names a record type, which selects a codec from a map; the codec reads the text and, on success,
// writes the result again. The loop at the end then compares either the written form or the error
// message with the row. A new record type needs an entry in the codec map as well as its rows.
struct RecordCase {
  // Has to match a key of the codec map exactly, since the lookup throws on an unknown name.
  const char* record;
  std::string text;
  // Empty: the text reads, and `written` (when given) is what writing it back gives.
  std::string error;
  // Left empty in a row that expects success, it means that only the reading is checked and the
  // written form is not compared.
  std::string written;
};

// Wraps reading and writing of T in one function type, so that codecs of different record types
// fit in the same map. The result is a pair of error text and written text: a failed read gives
// the message and an empty string, a successful one an empty message and the rewritten JSON.
template <class T>
std::function<std::pair<std::string, std::string>(const std::string&)> record_codec() {
  return [](const std::string& text) -> std::pair<std::string, std::string> {
    auto read = from_json_text<T>(text);
    if (!read) return {read.error().text(), ""};
    return {"", to_json_text(*read)};
  };
}

// Reads despite three peculiarities: o_auth is accepted as another spelling of oauth, the unknown
// key extra is ignored, and auth, modelCatalog and projection are absent. The first row of the
// table shows the result: oauth is written, extra is gone, and the absent parts appear as null or
// with their default contents.
const std::string kProviderStateText =
    R"({"providerId":"openai","authMode":"o_auth","lifecycleState":"connected","generation":3,)"
    R"("updatedAt":"2025-03-01T08:15:30.120+00:00","extra":{"x":[1]}})";

// Names 11 of the record's 13 fields, plus the unknown key notes. The array rows below show where
// the other two belong: one null after clientSecretRef or clientId, and one between reviewStatus
// and ownerTeam. Several rows are made from this text by changing one spot, so changing its
// wording can break their replacements.
const std::string kDeveloperAppText =
    R"({"providerId":"google","environment":"production","appKind":"public_native","clientId":"c",)"
    R"("clientSecretRef":null,"redirectUris":["u"],"approvedScopes":["s"],"reviewStatus":"approved",)"
    R"("ownerTeam":"t","rotationPolicy":"r","health":"healthy","notes":{"any":[1]}})";

// Replaces the first occurrence only. If the wanted piece is missing, the text comes back
// unchanged but the test is marked as failed, so a row can't quietly go on testing the unaltered
// text.
std::string replace_in(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A record can be given as an object or as an array of its fields in order. Too short an array is
// refused with the number of values found: [true,null,null,4] has 4 where ProviderProjectionState
// wants 5. Some records let trailing optional values go, so ["a"] reads as an OpenAiTokenResponse
// while [] does not. Surplus values give "trailing characters". In objects, unknown keys are
// skipped, but a repeated known key is an error.
TEST(CredentialRecords, ReadAndWrittenForms) {
  const std::map<std::string,
                 std::function<std::pair<std::string, std::string>(const std::string&)>>
      codecs = {
          {"ProviderCapabilityState", record_codec<rt::ProviderCapabilityState>()},
          {"ProviderProjectionState", record_codec<rt::ProviderProjectionState>()},
          {"ProviderModelCatalogSnapshot", record_codec<rt::ProviderModelCatalogSnapshot>()},
          {"ProviderAuthSnapshot", record_codec<rt::ProviderAuthSnapshot>()},
          {"FileCheckpointManifest", record_codec<cs::FileCheckpointManifest>()},
          {"ProviderSecretRef", record_codec<rt::ProviderSecretRef>()},
          {"ProviderSecretValue", record_codec<rt::ProviderSecretValue>()},
          {"ProviderPendingSession", record_codec<rt::ProviderPendingSession>()},
          {"OpenAiTokenResponse", record_codec<commands::provider_auth::OpenAiTokenResponse>()},
          {"SnapshotRecord", record_codec<commands::sandbox::SnapshotRecord>()},
          {"ProviderDeveloperApp",
           record_codec<domain::connectors::managed_oauth::ProviderDeveloperApp>()},
      };
  // Absent and null are different things: a state without modelCatalog gets an empty catalog,
  // while modelCatalog set to null is refused. Optional fields such as refresh_token take either
  // and are written as null. Numbers are checked by form as well as by range: 1e3 is refused for
  // an integer field although its value is whole, -1 doesn't fit u64, and 4294967296 is one more
  // than u32 can hold. Strings are not converted, so "3600" is no valid expires_in.
  const std::vector<RecordCase> cases = {
      {"ProviderCapabilityState", kProviderStateText, "",
       R"({"providerId":"openai","authMode":"oauth","lifecycleState":"connected","generation":3,)"
       R"("auth":null,"modelCatalog":{"models":[],"lastSyncedAt":null,"lastError":null,)"
       R"("syncState":null},"projection":{"openclawProjected":false,"lastProjectedAt":null,)"
       R"("lastProjectionHash":null,"projectedModelCount":0,"lastProjectionError":null},)"
       R"("updatedAt":"2025-03-01T08:15:30.120+00:00"})"},
      {"ProviderCapabilityState",
       R"(["openai","api_key","connected",1,null,{"models":[]},{"openclawProjected":true,)"
       R"("projectedModelCount":2},"t"])",
       "", ""},
      {"ProviderCapabilityState",
       R"(["openai","api_key","connected",1,null,{"models":[]},)"
       R"({"openclawProjected":true,"projectedModelCount":0}])",
       "invalid length 7, expected struct ProviderCapabilityState with 8 elements", ""},
      {"ProviderCapabilityState",
       R"({"providerId":"p","authMode":"key","lifecycleState":"connected","generation":1,"updatedAt":"t"})",
       // The written name comes first among the accepted ones.
       "unknown variant `key`, expected one of `api_key`, `oauth`, `o_auth`", ""},
      {"ProviderCapabilityState",
       R"({"providerId":"p","authMode":"oauth","lifecycleState":"gone","generation":1,"updatedAt":"t"})",
       "unknown variant `gone`, expected one of `disconnected`, `pending`, `exchanging`, "
       "`connected`, `refreshing`, `token_expired`, `error`",
       ""},
      {"ProviderCapabilityState",
       R"({"providerId":"p","authMode":"oauth","lifecycleState":"error","generation":-1,"updatedAt":"t"})",
       "invalid value: integer `-1`, expected u64", ""},
      {"ProviderCapabilityState",
       R"({"providerId":"p","authMode":"oauth","lifecycleState":"error","generation":1,"updatedAt":"t","modelCatalog":null})",
       "invalid type: null, expected struct ProviderModelCatalogSnapshot", ""},
      {"ProviderCapabilityState",
       R"({"providerId":"p","providerId":"q","authMode":"oauth","lifecycleState":"error","generation":1,"updatedAt":"t"})",
       "duplicate field `providerId`", ""},
      {"ProviderCapabilityState",
       R"({"authMode":"oauth","lifecycleState":"error","generation":1,"updatedAt":"t"})",
       "missing field `providerId`", ""},
      {"ProviderProjectionState", R"({"openclawProjected":true})",
       "missing field `projectedModelCount`", ""},
      {"ProviderProjectionState", R"([true,null,null,4])",
       "invalid length 4, expected struct ProviderProjectionState with 5 elements", ""},
      {"ProviderModelCatalogSnapshot", R"([[],null,null])", "",
       R"({"models":[],"lastSyncedAt":null,"lastError":null,"syncState":null})"},
      {"ProviderModelCatalogSnapshot", R"([[],null])",
       "invalid length 2, expected struct ProviderModelCatalogSnapshot with 4 elements", ""},
      {"ProviderModelCatalogSnapshot", R"({"models":null})",
       "invalid type: null, expected a sequence", ""},
      {"ProviderModelCatalogSnapshot", R"({"syncState":"done"})",
       "unknown variant `done`, expected one of `idle`, `synced`, `error`", ""},
      {"ProviderAuthSnapshot", R"([null,null,null,null,null,null])",
       "invalid length 6, expected struct ProviderAuthSnapshot with 7 elements", ""},
      {"ProviderAuthSnapshot", R"({"accountEmail":7})",
       "invalid type: integer `7`, expected a string", ""},
      // Secret references, legacy secret values and pending sign-ins.
      {"ProviderSecretRef", R"({"id":"openai-12-u","createdAt":"t","x":1})", "",
       R"({"id":"openai-12-u","createdAt":"t"})"},
      {"ProviderSecretRef", R"(["openai-12-u"])",
       "invalid length 1, expected struct ProviderSecretRef with 2 elements", ""},
      {"ProviderSecretRef", R"(["a","t","extra"])", "trailing characters", ""},
      {"ProviderSecretRef", R"({"id":"a","id":"b","createdAt":"t"})", "duplicate field `id`", ""},
      {"ProviderSecretRef", R"({"id":"a"})", "missing field `createdAt`", ""},
      {"ProviderSecretValue", "{}", "",
       R"({"idToken":null,"apiKey":null,"accessToken":null,"refreshToken":null})"},
      {"ProviderSecretValue", R"([null,"k",null])",
       "invalid length 3, expected struct ProviderSecretValue with 4 elements", ""},
      {"ProviderSecretValue", R"({"apiKey":5})", "invalid type: integer `5`, expected a string",
       ""},
      {"ProviderPendingSession",
       R"({"sessionId":"s","providerId":"openai","stateNonce":"n","context":null,)"
       R"("generation":3,"startedAt":"a","expiresAt":"b"})",
       "",
       R"({"sessionId":"s","providerId":"openai","stateNonce":"n","pkceVerifier":null,)"
       R"("context":null,"generation":3,"startedAt":"a","expiresAt":"b"})"},
      {"ProviderPendingSession", R"(["s","openai","n",null,null,3,"a"])",
       "invalid length 7, expected struct ProviderPendingSession with 8 elements", ""},
      {"ProviderPendingSession",
       R"({"sessionId":"s","providerId":"p","stateNonce":"n","generation":-1,"startedAt":"a","expiresAt":"b"})",
       "invalid value: integer `-1`, expected u64", ""},
      {"ProviderPendingSession",
       R"({"sessionId":"s","providerId":"p","stateNonce":"n","generation":1e3,"startedAt":"a","expiresAt":"b"})",
       "invalid type", ""},
      // Answers of the OpenAI token endpoint.
      {"OpenAiTokenResponse",
       R"({"access_token":"a","refresh_token":null,"expires_in":null,"token_type":"Bearer","scope":"s"})",
       "", R"({"access_token":"a","refresh_token":null,"expires_in":null,"id_token":null})"},
      {"OpenAiTokenResponse", R"({"refresh_token":"r","expires_in":3600,"id_token":"j"})",
       "missing field `access_token`", ""},
      {"OpenAiTokenResponse", R"({"access_token":null})", "invalid type: null", ""},
      {"OpenAiTokenResponse", R"(["a"])", "",
       R"({"access_token":"a","refresh_token":null,"expires_in":null,"id_token":null})"},
      {"OpenAiTokenResponse", "[]", "invalid length 0", ""},
      {"OpenAiTokenResponse", R"(["a",null,1,null,5])", "trailing characters", ""},
      {"OpenAiTokenResponse", R"({"access_token":"a","expires_in":3600.5})", "invalid type", ""},
      {"OpenAiTokenResponse", R"({"access_token":"a","expires_in":1e3})", "invalid type", ""},
      {"OpenAiTokenResponse", R"({"access_token":"a","expires_in":"3600"})", "invalid type", ""},
      {"OpenAiTokenResponse", R"({"access_token":"a","access_token":"b"})",
       "duplicate field `access_token`", ""},
      {"OpenAiTokenResponse", R"({"access_token":"a"} x)", "trailing characters", ""},
      // The developer app of the managed Google sign-in.
      {"ProviderDeveloperApp", kDeveloperAppText, "", ""},
      {"ProviderDeveloperApp",
       R"(["google","production","public_native","c",null,null,["u"],["s"],"approved",null,"t","r"])",
       "invalid length 12, expected struct ProviderDeveloperApp with 13 elements", ""},
      {"ProviderDeveloperApp",
       R"(["google","production","public_native","c",null,null,["u"],["s"],"approved",null,"t","r",)"
       R"("healthy"])",
       "", ""},
      {"ProviderDeveloperApp", replace_in(kDeveloperAppText, R"("production")", R"("Production")"),
       "unknown variant `Production`, expected one of `development`, `staging`, `production`", ""},
      {"ProviderDeveloperApp", replace_in(kDeveloperAppText, R"(,"clientSecretRef":null)", ""), "",
       ""},
      {"ProviderDeveloperApp",
       replace_in(kDeveloperAppText, R"("approvedScopes":["s"])", R"("approvedScopes":null)"),
       "invalid type: null, expected a sequence", ""},
      {"ProviderDeveloperApp", replace_in(kDeveloperAppText, R"("ownerTeam":"t",)", ""),
       "missing field `ownerTeam`", ""},
      // A snapshot of the sandbox machine.
      {"SnapshotRecord",
       R"({"id":"snap-0123456789ab","createdAt":"t","imageIdentity":"i","x":null})", "",
       R"({"id":"snap-0123456789ab","createdAt":"t","imageIdentity":"i"})"},
      {"SnapshotRecord", R"({"id":"snap-0123456789ab","createdAt":"t","imageIdentity":null})",
       "invalid type: null, expected a string", ""},
      {"SnapshotRecord", R"(["snap-0123456789ab","t","i"])", "", ""},
      {"SnapshotRecord", R"(["snap-0123456789ab","t"])",
       "invalid length 2, expected struct SnapshotRecord with 3 elements", ""},
      {"SnapshotRecord", R"(["snap-0123456789ab","t","i","j"])", "trailing characters", ""},
      {"SnapshotRecord", R"({"id":"a","id":"b","createdAt":"t","imageIdentity":"i"})",
       "duplicate field `id`", ""},
      // The checkpoint index of a chat run.
      {"FileCheckpointManifest",
       R"({"schemaVersion":2,"sessionId":"s","runId":"r","files":[],"x":1})", "",
       R"({"schemaVersion":2,"sessionId":"s","runId":"r","files":[],"restoredAt":null})"},
      {"FileCheckpointManifest", R"(["1","s","r",[],null])",
       "invalid type: string \"1\", expected u32", ""},
      {"FileCheckpointManifest", R"([1,"s","r",[],null])", "", ""},
      {"FileCheckpointManifest", R"([1,"s","r",[]])",
       "invalid length 4, expected struct FileCheckpointManifest with 5 elements", ""},
      {"FileCheckpointManifest",
       R"({"schemaVersion":4294967296,"sessionId":"s","runId":"r","files":[]})",
       "invalid value: integer `4294967296`, expected u32", ""},
      {"FileCheckpointManifest", R"({"schemaVersion":1.5,"sessionId":"s","runId":"r","files":[]})",
       "invalid type: floating point `1.5`, expected u32", ""},
  };
  for (const RecordCase& c : cases) {
    const auto [error, written] = codecs.at(c.record)(c.text);
    // An empty expected error marks a row whose text has to read. The checks are EXPECTs, so one
    // bad row does not hide the results of those after it.
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.record << " " << c.text;
      if (!c.written.empty()) {
        // The comparison is on exact text, so field order and explicit nulls count as part of the
        // written form.
        EXPECT_EQ(written, c.written) << c.record << " " << c.text;
      }
    } else {
      // The expected text need only occur somewhere in the message, which lets rows give a short
      // piece such as "invalid type". If the codec wrongly accepts the text, its error is empty,
      // the piece isn't found and the row fails.
      EXPECT_NE(error.find(c.error), std::string::npos)
          << c.record << " " << c.text << "\n  got: " << error << "\n want: " << c.error;
    }
  }
}

}  // namespace
}  // namespace nuvra
