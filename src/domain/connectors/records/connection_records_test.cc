// The connection records read and written in their stored forms: object and array forms, required
// and optional keys, the column texts, and the operation envelope that refuses unknown keys.
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/records/critic_route.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::records {
namespace {

namespace bj = boost::json;

// Checks that the connection records are read under strict type and key rules, are written in a
// fixed order, and that envelope validity, critic routes and grant digests follow from their
// contents. Most reading tests hand a table of these cases to one template helper, which tries
// each text directly and again as a parsed value. A shared instance text and a shared valid
// envelope serve as starting points, and tests alter copies of them, so a failing row points to
// the one thing it changed.
struct ReadCase {
  std::string text;
  bool reads;
  // The default lets a row leave this out; the message is then not checked, only the verdict.
  std::string error_part = {};
};

// T appears only inside the body, so callers have to name it.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    auto from_text = from_json_text<T>(c.text);
    EXPECT_EQ(from_text.has_value(), c.reads) << c.text;
    if (!from_text && !c.error_part.empty()) {
      EXPECT_NE(from_text.error().text().find(c.error_part), std::string::npos)
          << c.text << ": " << from_text.error().text();
    }
    // The same verdict from an already parsed value.
    auto parsed = json::parse(c.text);
    // Each row must be well-formed JSON, even one that is to be refused, or this line fails. The
    // ASSERT leaves only this helper, so the calling test goes on with its next table but skips
    // the remaining rows of this one.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(from_json_value<T>(*parsed).has_value(), c.reads) << c.text;
  }
}

// Leaves out `lastTestedAt` and `lastTestResult`, the two optional keys, so it is also the case of
// a text without them.
const std::string kInstance =
    R"({"schemaVersion":1,"id":"app:gmail","connectorId":"google","kind":"app",)"
    R"("sourceKind":"builtin","displayName":"Gmail","status":"ready","authKind":"oauth",)"
    R"("configSummary":"","resourceCount":0,"grantCount":0,"capabilityIds":["mail.read"],)"
    R"("surfaces":[{"kind":"app_connections","label":"App Connections","pageId":"appConnections"}],)"
    R"("links":[],"metadataJson":{},"createdAt":"c","updatedAt":"u"})";

std::string instance_with(std::string_view key_value) {
  std::string text = kInstance;
  // Inserts before the closing brace, which has to be the last character of the text. The argument
  // may hold several members and brings no leading comma.
  text.insert(text.size() - 1, "," + std::string(key_value));
  return text;
}

TEST(ConnectionRecordTest, TestResultsSurfacesAndLinks) {
  // The key `detailJson` must be present although null is a fine value for it, and neither "true"
  // nor 1 is taken as a bool. In the array form a trailing null can't be left out either.
  expect_reads<ConnectionTestResult>({
      {R"({"success":true,"message":"ok","checkedAt":"t","detailJson":null})", true},
      {R"({"success":true,"message":"ok","checkedAt":"t"})", false, "missing field `detailJson`"},
      {R"({"success":"true","message":"ok","checkedAt":"t","detailJson":{}})", false},
      {R"({"success":1,"message":"ok","checkedAt":"t","detailJson":{}})", false},
      {R"({"success":true,"detailJson":{}})", false, "missing field `message`"},
      {R"([true,"ok","t"])", false, "struct ConnectionTestResult with 4 elements"},
      {R"([true,"ok","t",null])", true},
  });
  expect_reads<ConnectorSurfaceRef>({
      {R"({"kind":"page","label":"Chat"})", true},
      {R"({"kind":"page"})", false, "missing field `label`"},
      {R"({"kind":"page","label":"Chat","icon":"x"})", true},
      {R"(["page","Chat",null])", false, "struct ConnectorSurfaceRef with 4 elements"},
      {R"("page")", false, "struct ConnectorSurfaceRef"},
  });
  expect_reads<ConnectorLink>({
      {R"({"href":"x"})", false, "missing field `label`"},
      {R"({"label":"Open Chat","pageId":"chat"})", true},
  });
  expect_reads<std::vector<ConnectorSurfaceRef>>({
      {"[]", true},
      {R"([{"kind":"a","label":"b"},3])", false, "struct ConnectorSurfaceRef"},
  });
  // Column texts: compact, keys in byte order, so key order in the input does not matter.
  auto link = from_json_text<ConnectorLink>(R"({"label":"Open Chat","pageId":"chat"})");
  ASSERT_TRUE(link);
  // `href` was not in the input but is written as null, so an absent key and a null one give the
  // same column text.
  EXPECT_EQ(connection_column_text(std::vector<ConnectorLink>{*link}),
            R"([{"href":null,"label":"Open Chat","pageId":"chat"}])");
  auto a = read_surfaces_column(R"([{"kind":"k","label":"l","pageId":"p"}])");
  auto b = read_surfaces_column(R"([{"pageId":"p","label":"l","kind":"k","icon":1}])");
  ASSERT_TRUE(a && b);
  // The second text has another key order and an unknown `icon`; neither may show in the column,
  // or equal lists would compare as different.
  EXPECT_EQ(connection_column_text(*a), connection_column_text(*b));
  EXPECT_EQ(connection_column_text(*a), R"([{"href":null,"kind":"k","label":"l","pageId":"p"}])");
  auto result = read_test_result_column(
      R"({"success":false,"message":"m","checkedAt":"t","detailJson":null})");
  ASSERT_TRUE(result && *result);
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(connection_column_text(**result),
            R"({"checkedAt":"t","detailJson":null,"message":"m","success":false})");
  // The star takes the optional out of a successful Result; it is the optional that must be empty.
  EXPECT_FALSE(*read_test_result_column(std::nullopt));
}

TEST(ConnectionRecordTest, InstancesAndResources) {
  expect_reads<ConnectionInstance>({
      {kInstance, true},
      {instance_with(R"("lastTestedAt":null,"lastTestResult":null)"), true},
      {instance_with(R"("extra":[1])"), true},
  });
  auto read = from_json_text<ConnectionInstance>(kInstance);
  ASSERT_TRUE(read);
  const std::string written = to_json_text(*read);
  // Optional keys are written as null instead of being dropped, even if the input did not have
  // them.
  EXPECT_NE(written.find(R"("lastTestedAt":null,"lastTestResult":null)"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  auto swap = [](std::string text, std::string_view from, std::string_view to) {
    // The searched text must occur: otherwise find returns npos and replace throws
    // std::out_of_range. The string is taken by value, so the shared instance stays as it is.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Counts are 32-bit and unsigned: 4294967295 is the largest that fits, and 4294967296 must be
  // refused instead of wrapping to 0. A negative number and 2.0 are refused too, the latter
  // although its value is whole.
  expect_reads<ConnectionInstance>({
      {swap(kInstance, "\"resourceCount\":0", "\"resourceCount\":-1"), false},
      {swap(kInstance, "\"resourceCount\":0", "\"resourceCount\":4294967296"), false},
      {swap(kInstance, "\"resourceCount\":0", "\"resourceCount\":4294967295"), true},
      {swap(kInstance, "\"resourceCount\":0", "\"resourceCount\":2.0"), false},
      {swap(kInstance, "\"metadataJson\":{}", "\"metadataJson\":null"), true},
      {swap(kInstance, ",\"metadataJson\":{}", ""), false, "missing field `metadataJson`"},
  });
  // The array form needs all 19 values.
  bj::array values;
  const bj::value object = *json::parse(kInstance);
  // The array form goes by position, so these 17 keys must stand in the declaration order of
  // ConnectionInstance, whatever order the JSON text uses.
  for (std::string_view key :
       {"schemaVersion", "id", "connectorId", "kind", "sourceKind", "displayName", "status",
        "authKind", "configSummary", "resourceCount", "grantCount", "capabilityIds", "surfaces",
        "links", "metadataJson", "createdAt", "updatedAt"}) {
    values.push_back(object.as_object().at(key));
  }
  // This makes 18 values, one short of 19, and shows that a missing last value is an error even
  // when its field is optional.
  values.push_back(nullptr);
  EXPECT_FALSE(from_json_value<ConnectionInstance>(values));
  EXPECT_NE(from_json_value<ConnectionInstance>(values).error().text().find(
                "struct ConnectionInstance with 19 elements"),
            std::string::npos);
  values.push_back(nullptr);
  auto positional = from_json_value<ConnectionInstance>(values);
  ASSERT_TRUE(positional);
  // The two nulls at the end read as empty optionals, just like the keys absent from the object
  // form, so both forms give equal records.
  EXPECT_EQ(*positional, *read);

  // The object leaves out only the optional `sourceRef`. The array has a null in its place but
  // stops after 11 values, so it is refused.
  expect_reads<ResourceHandle>({
      {R"({"schemaVersion":1,"id":"r","instanceId":"i","connectorId":"c","kind":"k",)"
       R"("displayName":"d","status":"s","capabilityIds":[],"metadataJson":{},"createdAt":"c",)"
       R"("updatedAt":"u"})",
       true},
      {R"([1,"r","i","c","k","d","s",[],null,{},"c"])", false,
       "struct ResourceHandle with 12 elements"},
  });
}

TEST(ConnectionRecordTest, GrantsAndRoutes) {
  const std::string grant =
      R"({"schemaVersion":1,"id":"g","instanceId":"i","scopeKind":"project","scopeId":"p",)"
      R"("status":"active","createdAt":"c","updatedAt":"u","extra":true})";
  // The first row lacks `resourceId`, `capabilityId` and `granteeLabel` and carries an unknown
  // key, and still reads. The last row is complete, so only its version, one above the 32-bit
  // maximum, can refuse it.
  expect_reads<ConnectionGrant>({
      {grant, true},
      {R"({"schemaVersion":1,"instanceId":"i","scopeKind":"project","scopeId":"p",)"
       R"("createdAt":"c","updatedAt":"u"})",
       false, "missing field `id`"},
      {R"([1,"g","i",null,null,"project","p",null,"active","c"])", false,
       "struct ConnectionGrant with 11 elements"},
      {R"("g")", false, "struct ConnectionGrant"},
      {R"({"schemaVersion":4294967296,"id":"g","instanceId":"i","scopeKind":"project",)"
       R"("scopeId":"p","status":"active","createdAt":"c","updatedAt":"u"})",
       false},
  });
  auto read = from_json_text<ConnectionGrant>(grant);
  ASSERT_TRUE(read);
  // The unknown `extra` is gone and the three absent optional keys have appeared as null, each at
  // its declared place.
  EXPECT_EQ(to_json_text(*read),
            R"({"schemaVersion":1,"id":"g","instanceId":"i","resourceId":null,)"
            R"("capabilityId":null,"scopeKind":"project","scopeId":"p","granteeLabel":null,)"
            R"("status":"active","createdAt":"c","updatedAt":"u"})");
  expect_reads<ConnectionRouteScopeMatch>({
      {R"(["project","p1","projectId"])", true},
      {R"(["project","p1"])", false, "struct ConnectionRouteScopeMatch with 3 elements"},
  });
  // Mixes the forms on purpose: the grant is an object with an unknown key and the scope match an
  // array, so nested records must follow the same reading rules. The closing brace is left off for
  // the rows to add their own ending.
  const std::string route = R"({"schemaVersion":1,"routeId":"r","capabilityId":"c",)"
                            R"("connectorId":"google","instance":)" +
                            kInstance + R"(,"resource":null,"grant":)" + grant +
                            R"(,"scopeMatch":["project","p","projectId"])";
  expect_reads<ResolvedConnectionRoute>({
      {route + R"(,"detailJson":null})", true},
      {route + "}", false, "missing field `detailJson`"},
  });
}

// Reading looks at keys and types only: the status "whatever" is accepted here, while
// validate_connection_operation_envelope would refuse it.
TEST(ConnectionRecordTest, OperationEnvelopesRefuseUnknownKeys) {
  const std::string redaction =
      R"({"rawProviderPayloadIncluded":false,"secretsIncluded":false,"credentialValuesIncluded":false})";
  // Left without its closing brace so that rows can append a key first.
  const std::string envelope =
      R"({"schemaVersion":1,"operationRef":"op","status":"whatever","effectState":"none",)"
      R"("outputSummary":"s","outputRef":null,"artifactCandidates":[],"provenanceRefs":[],)"
      R"("errorCode":null,"retryable":false,"redaction":)" +
      redaction;
  // The last row also lacks `outputRef` and `errorCode`, but these are optional, so the message
  // must name `redaction`.
  expect_reads<ConnectionCapabilityOperationEnvelope>({
      {envelope + "}", true},
      {envelope + R"(,"extra":1})", false, "unknown field `extra`"},
      {R"({"schemaVersion":1,"operationRef":"op","status":"s","effectState":"e",)"
       R"("outputSummary":"s","artifactCandidates":[],"provenanceRefs":[],"retryable":false})",
       false, "missing field `redaction`"},
  });
  auto unknown = from_json_text<ConnectionCapabilityOperationEnvelope>(envelope + R"(,"x":1})");
  ASSERT_FALSE(unknown);
  // The error has to list the known keys; the first and the last one stand for the whole list.
  EXPECT_NE(unknown.error().text().find("`schemaVersion`"), std::string::npos);
  EXPECT_NE(unknown.error().text().find("`redaction`"), std::string::npos);
  // The nested redaction refuses unknown keys on its own account, not only as part of an envelope.
  expect_reads<ConnectionCapabilityOperationRedaction>({
      {R"({"rawProviderPayloadIncluded":false,"secretsIncluded":false,)"
       R"("credentialValuesIncluded":false,"more":true})",
       false, "unknown field `more`"},
  });
}

// The version and the redaction flags keep their defaults, which are already valid. Two values sit
// on an edge: the source is a bare prefix with nothing after it, and the error code is present but
// empty.
ConnectionCapabilityOperationEnvelope valid_envelope() {
  ConnectionCapabilityOperationEnvelope e;
  e.operation_ref = "op:notion.append_1";
  e.status = "succeeded";
  e.effect_state = "executed";
  e.output_summary = "Appended 3 blocks";
  e.output_ref = "nuvra-1";
  e.provenance_refs = {"connection-operation:"};
  e.error_code = "";
  return e;
}

TEST(ConnectionRecordTest, OperationEnvelopeValidity) {
  EXPECT_TRUE(validate_connection_operation_envelope(valid_envelope()));
  using Change = std::function<void(ConnectionCapabilityOperationEnvelope&)>;
  const std::vector<std::pair<const char*, Change>> invalid = {
      {"version 2", [](auto& e) { e.schema_version = 2; }},
      {"succeeded but pending", [](auto& e) { e.effect_state = "pending"; }},
      {"failed but executed", [](auto& e) { e.status = "failed"; }},
      {"unknown status", [](auto& e) { e.status = "done"; }},
      {"upper-case code", [](auto& e) { e.error_code = "E_1"; }},
      {"long summary", [](auto& e) { e.output_summary = std::string(1025, 'a'); }},
      {"blank summary", [](auto& e) { e.output_summary = " \t "; }},
      {"bearer in summary", [](auto& e) { e.output_summary = "sent BEARER abc"; }},
      {"url in a reference", [](auto& e) { e.output_ref = "nuvra-https://x"; }},
      {"short reference", [](auto& e) { e.output_ref = "nuvra"; }},
      {"foreign reference", [](auto& e) { e.provenance_refs = {"other:12345"}; }},
      {"space in the id", [](auto& e) { e.operation_ref = "op 1"; }},
      {"secrets declared", [](auto& e) { e.redaction.secrets_included = true; }},
      {"21 sources", [](auto& e) { e.provenance_refs.assign(21, "nuvra-source"); }},
      {"21 candidates",
       [](auto& e) { e.artifact_candidates.assign(21, {"a-1", "doc", "Brief", std::nullopt}); }},
      {"url in capitals", [](auto& e) { e.output_summary = "see HTTPS://example.test"; }},
      {"513-byte id", [](auto& e) { e.operation_ref = std::string(513, 'o'); }},
      {"candidate title",
       [](auto& e) {
         // The ids and the length of the title are within their rules, so the marker in it is the
         // sole reason for refusal.
         e.artifact_candidates = {{"a-1", "doc", "token=abc", std::nullopt}};
       }},
  };
  for (const auto& [name, change] : invalid) {
    // A new copy for each row; otherwise an earlier change would remain and could hide a rule that
    // no longer works.
    auto e = valid_envelope();
    change(e);
    EXPECT_FALSE(validate_connection_operation_envelope(e)) << name;
  }
  // The largest values still allowed, 1024 bytes of summary and 512 of id, each one byte below a
  // refused row above. It also covers the second reference prefix, a candidate with a reference
  // and an absent error code.
  auto edge = valid_envelope();
  edge.output_summary = std::string(1024, 'a');
  edge.status = "failed";
  edge.effect_state = "unknown";
  edge.error_code.reset();
  edge.artifact_candidates = {{"a-1", "doc", "Brief", "nuvra-artifact"}};
  edge.operation_ref = std::string(512, 'o');
  edge.output_ref = "connection-operation:x";
  EXPECT_TRUE(validate_connection_operation_envelope(edge));
}

TEST(ConnectionRecordTest, CriticRouteFormsAndItsOperationReference) {
  // The second string is the expected part of the error; empty means that the text must read.
  // `modelId` is required and is no optional, so null is refused as a wrong type and absence as a
  // missing field.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {R"({"capabilityId":"c","connectionInstanceId":"i","modelId":"m","operationRef":"o"})", ""},
      {R"(["c","i","m","o"])", ""},
      {R"({"capabilityId":"c","connectionInstanceId":"i","modelId":"m","operationRef":"o","x":1})",
       "unknown field `x`"},
      {R"({"capabilityId":"c","connectionInstanceId":"i","modelId":null,"operationRef":"o"})",
       "invalid type: null"},
      {R"({"capabilityId":"c","connectionInstanceId":"i","operationRef":"o"})",
       "missing field `modelId`"},
      {R"(["c","i","m"])", "invalid length 3"},
  };
  for (const auto& [text, error] : reads) {
    auto got = from_json_text<CriticRoute>(text);
    if (error.empty()) {
      ASSERT_TRUE(got) << text << ": " << got.error().text();
      // Both accepted forms, object and array, must be written as the same object.
      EXPECT_EQ(
          to_json_text(*got),
          R"({"capabilityId":"c","connectionInstanceId":"i","modelId":"m","operationRef":"o"})");
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_NE(got.error().text().find(error), std::string::npos) << got.error().text();
    }
  }

  const boost::json::value valid = to_json_value(valid_envelope());
  const CriticRoute kept = critic_route_for_review("inst", "model-1", &valid);
  // A valid envelope passes its own operation reference on to the route.
  EXPECT_EQ(kept,
            (CriticRoute{"video.visual_critic.review", "inst", "model-1", "op:notion.append_1"}));
  // This envelope reads without error and fails only the validity rules, because of the marker in
  // its summary.
  auto broken_envelope = valid_envelope();
  broken_envelope.output_summary = "token=abc";
  const boost::json::value broken = to_json_value(broken_envelope);
  // Holds a reference but lacks the other required keys, so it can't be read as an envelope, and
  // its "op" must not be used.
  const boost::json::value unreadable = boost::json::object{{"operationRef", "op"}};
  std::set<std::string> fresh;
  for (const boost::json::value* op :
       {static_cast<const boost::json::value*>(nullptr), &broken, &unreadable}) {
    const CriticRoute r = critic_route_for_review("inst", "model-1", op);
    // The prefix "connection-operation:" takes 21 characters, which leaves 36 for the generated
    // part.
    EXPECT_EQ(r.operation_ref.size(), 57u) << r.operation_ref;
    EXPECT_TRUE(r.operation_ref.starts_with("connection-operation:")) << r.operation_ref;
    fresh.insert(r.operation_ref);
  }
  // The instance and model are the same in all three calls, so three distinct references show that
  // each call makes a new one instead of deriving it from its arguments.
  EXPECT_EQ(fresh.size(), 3u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::records

namespace nuvra::domain::connectors::records {
namespace {

TEST(ConnectionGrantDigestTest, DigestOfTheGrantJsonInFieldOrder) {
  ConnectionGrant g;
  g.id = "g1";
  g.instance_id = "i1";
  g.scope_kind = "project";
  g.scope_id = "p1";
  g.status = "active";
  g.created_at = "c";
  g.updated_at = "u";
  // Spelled out by hand instead of taken from to_json_text, so a renamed or moved field fails
  // here; such a change would alter the digest of every grant.
  const std::string json =
      R"({"schemaVersion":1,"id":"g1","instanceId":"i1","resourceId":null,"capabilityId":null,)"
      R"("scopeKind":"project","scopeId":"p1","granteeLabel":null,"status":"active",)"
      R"("createdAt":"c","updatedAt":"u"})";
  const std::string digest = connection_grant_digest(g);
  EXPECT_EQ(digest, "sha256:" + sha256_hex_of_bytes(json));
  ConnectionGrant revoked = g;
  revoked.status = "revoked";
  // Only the update time differs, and that must be enough to count as a changed grant.
  ConnectionGrant touched = g;
  touched.updated_at = "u2";
  EXPECT_NE(connection_grant_digest(revoked), digest);
  EXPECT_NE(connection_grant_digest(touched), digest);
  // 7 characters for "sha256:" and 64 hex digits for the 32 bytes of the hash.
  EXPECT_EQ(digest.size(), 7u + 64u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::records
