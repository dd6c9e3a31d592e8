// The plugin lockfile's strict read and its ordered write over the installed plugin record.
#include "domain/plugins/plugin_lockfile_record.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/plugins/plugin_installed_record.h"
#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// Turns lockfile text into plugin records and back, passing every record through its typed form so
// that both directions apply the same checks. Reading checks the document, sets the hub release
// evidence apart and hands the records out as JSON objects. Writing first completes objects that
// lack keys, then emits them through the codec. A record can hold the record it replaced, so the
// equality here, the codecs and the completion all recurse along that chain until it ends in an
// empty box, which is null in JSON.
bool operator==(const PluginPreviousRecord& a, const PluginPreviousRecord& b) {
  if (!a.record || !b.record) return !a.record && !b.record;
  return *a.record == *b.record;
}

}  // namespace nuvra::domain::plugins

namespace nuvra::record {
using domain::plugins::PluginInstalledRecord;
using domain::plugins::PluginPreviousRecord;

// An empty box and a JSON null are the same thing, so null is tried first and succeeds without a
// record. The box is cleared before anything is stored, so reading into a used one leaves no trace
// of its old record.
bool Codec<PluginPreviousRecord>::read(json::TextReader& r, Box& out) {
  bool is_null = false;
  if (!r.read_null_if_present(is_null)) return false;
  out.record.reset();
  if (is_null) return true;
  out.record = std::make_shared<PluginInstalledRecord>();
  return Codec<PluginInstalledRecord>::read(r, *out.record);
}
// The same rule for a value that is already parsed; both overloads must agree, because the
// lockfile can be read by either road.
bool Codec<PluginPreviousRecord>::read(ValueReader& r, const boost::json::value& v, Box& out) {
  out.record.reset();
  if (v.is_null()) return true;
  out.record = std::make_shared<PluginInstalledRecord>();
  return Codec<PluginInstalledRecord>::read(r, v, *out.record);
}
// An empty box is written as an explicit null, which the readers above turn back into an empty
// box.
void Codec<PluginPreviousRecord>::write(json::Writer& w, const Box& v) {
  if (v.record) {
    Codec<PluginInstalledRecord>::write(w, *v.record);
  } else {
    w.null();
  }
}
void Codec<PluginPreviousRecord>::to_value(boost::json::value& out, const Box& v) {
  if (v.record) {
    Codec<PluginInstalledRecord>::to_value(out, *v.record);
  } else {
    out = nullptr;
  }
}
}  // namespace nuvra::record

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
using InstalledRecord = PluginInstalledRecord;

// A record built in memory may lack keys its records require; each record, nested ones
// included, takes the values a fresh record of its type has. Records read from the file carry
// every key already and are read as they are.
template <class R>
const bj::object& fresh() {
  // Built once for each record type and then shared, since filling asks for it again for every
  // nested object.
  static const bj::object out = to_json_value(R{}).get_object();
  return out;
}

// Adds missing keys and leaves present ones alone, even when their value is null or of the wrong
// type; the typed read afterwards judges those. A review of {"status":"approved"} keeps its status
// and gains the other members of a default PluginReviewState. Anything but an object is passed
// over.
template <class R>
void fill(bj::value& value) {
  if (!value.is_object()) return;
  bj::object& o = value.get_object();
  for (const auto& entry : fresh<R>()) {
    if (!o.contains(entry.key())) o.emplace(entry.key(), entry.value());
  }
}

// Each element of a list (or value of a map) under `key` completed by `fn`.
template <class Fn>
void each(bj::value& value, std::string_view key, Fn fn) {
  // A missing member or one of another type is skipped without an error, so completing a record
  // cannot fail; the typed read reports what is wrong.
  if (!value.is_object()) return;
  bj::value* member = value.get_object().if_contains(key);
  if (member == nullptr) return;
  if (member->is_array()) {
    for (bj::value& e : member->get_array()) fn(e);
  } else if (member->is_object()) {
    for (auto& e : member->get_object()) fn(e.value());
  }
}

template <class R>
void fill_each(bj::value& value, std::string_view key) {
  each(value, key, [](bj::value& e) { fill<R>(e); });
}

// A null member does reach the function, but fill and the completions built on it ignore anything
// that is not an object, so optional members stay null.
void fill_member(bj::value& value, std::string_view key, void (*fn)(bj::value&)) {
  if (!value.is_object()) return;
  if (bj::value* member = value.get_object().if_contains(key)) fn(*member);
}

// The projection itself is filled first, which brings in members that are absent altogether. The
// steps after it complete members that were given in part, such as an approvalPolicy with just one
// flag.
void complete_projection(bj::value& p) {
  fill<PluginLocalConnectorProjection>(p);
  fill_member(p, "healthCheck", &fill<PluginLocalConnectorHealthCheck>);
  fill_member(p, "approvalPolicy", &fill<PluginLocalConnectorApprovalPolicy>);
  fill_each<PluginLocalConnectorResourceGrant>(p, "resourceGrants");
  fill_each<PluginLocalConnectorCapability>(p, "capabilities");
}

void complete_policy(bj::value& policy) {
  fill<PluginProviderToolPolicyRecord>(policy);
  fill_member(policy, "operationRouting", &fill<PluginProviderOperationRoutingRecord>);
}

void complete_catalog(bj::value& catalog) {
  fill<PluginProviderCatalogRecord>(catalog);
  each(catalog, "tools", complete_policy);
}

void complete_binding(bj::value& binding) {
  fill<PluginProviderBindingRecord>(binding);
  fill_member(binding, "catalog", complete_catalog);
  fill_member(binding, "hostExecution", &fill<PluginProviderHostExecutionRecord>);
}

void complete_compatibility(bj::value& projection) {
  fill<PluginCompatibilityProjection>(projection);
  fill_member(projection, "package", &fill<PluginCompatibilityPackageProjection>);
  fill_each<PluginCompatibilityDocumentationProjection>(projection, "documentation");
  fill_each<PluginCompatibilityAssetProjection>(projection, "assets");
  fill_each<PluginCompatibilitySkillProjection>(projection, "skills");
  fill_each<PluginCompatibilityCommandProjection>(projection, "commands");
  fill_each<PluginCompatibilityAgentProjection>(projection, "agents");
  fill_each<PluginCompatibilityMcpServerProjection>(projection, "mcpServers");
  fill_each<PluginCompatibilityAppDependencyProjection>(projection, "appDependencies");
  fill_each<PluginCompatibilityHookProjection>(projection, "hooks");
}

// Mirrors the nesting of the installed record: a nested record type without a step here would be
// refused when it is given in part. The last step calls this function again for the previous
// record, and a null there ends the recursion.
void complete_record(bj::value& record) {
  fill<InstalledRecord>(record);
  fill_each<PluginCapabilityOverlay>(record, "capabilityOverlays");
  each(record, "localConnectorProjections", complete_projection);
  fill_each<PluginRuntimeCapabilityRecord>(record, "runtimeCapabilities");
  fill_each<PluginRuntimeCapabilityActivationRecord>(record, "runtimeActivationRecords");
  fill_member(record, "compatibilityProjection", complete_compatibility);
  fill_each<PluginResourceGrantRecord>(record, "resourceGrants");
  each(record, "providerBindings", complete_binding);
  fill_each<PluginDomainPackRecord>(record, "domainPacks");
  fill_member(record, "lifecycleGate", &fill<PluginLifecycleGateRecord>);
  fill_member(record, "review", &fill<PluginReviewState>);
  fill_member(record, "updateDeltaReview", &fill<PluginUpdateDeltaReview>);
  fill_member(record, "previousRecord", complete_record);
}

// If the first read fails, its error is dropped and the completed copy decides. A missing key is
// thereby cured, while a value of the wrong type fails again and that second error is returned.
Result<InstalledRecord> typed_record(const bj::object& record) {
  // Records read from the file are complete already; only ones built in memory are copied.
  if (Result<InstalledRecord> exact = from_json_value<InstalledRecord>(record)) return exact;
  bj::value copy = record;
  complete_record(copy);
  return from_json_value<InstalledRecord>(copy);
}

// The lockfile's records as its text has them, the evidence aside (an unknown key here): read
// only when the text names a key twice, to refuse it in a record, which the parsed value of the
// slower road would keep with its last value. Its table is the strict document's.
struct LockfileTextCheck {
  std::uint32_t schema_version = 1;
  std::map<std::string, PluginInstalledRecord> plugins;
};
NUVRA_RECORD(LockfileTextCheck, "StrictPluginLockfile", field("schemaVersion", &T::schema_version),
             field("plugins", &T::plugins).defaulted())

}  // namespace

// Chooses between two roads to the same document: straight from the text, or through a parsed
// value when the top level holds hub release evidence.
Result<StrictPluginLockfile> parse_strict_plugin_lockfile_text(std::string_view text) {
  constexpr std::string_view kEvidenceKey = "hubReleaseEvidence";
  std::optional<StrictPluginLockfileDocument> document;
  std::map<std::string, PluginHubReleaseEvidence> evidence;
  // Only a file a hub install wrote takes the slower road; the rest are read from the text, so
  // their messages keep their positions.
  if (text.find("\"hubReleaseEvidence\"") != std::string_view::npos) {
    boost::system::error_code ec;
    // A syntax error is not reported here. It leaves top null and the document unset, so the text
    // read below runs and gives the error.
    bj::value parsed = bj::parse(text, ec);
    bj::object* top = ec ? nullptr : parsed.if_object();
    // The search above also matches the name deeper in the file, so only a member of the top level
    // counts.
    if (top != nullptr && top->contains(kEvidenceKey)) {
      using EvidenceMap = std::map<std::string, PluginHubReleaseEvidence>;
      // Read from its own text: evidence that names a key twice is refused.
      Result<EvidenceMap> read = from_json_text<EvidenceMap>(
          json::member_text(text, kEvidenceKey).value_or(std::string_view()));
      if (!read) return fail("{}: {}", kEvidenceKey, read.error().text());
      if (json::names_a_key_twice(text)) {
        // Only the error is used; the records come from the parsed value further down.
        if (auto checked = from_json_text<LockfileTextCheck>(text); !checked) {
          return fail(checked.error());
        }
      }
      evidence = std::move(*read);
      // Taken out once it has been read separately, so the document is read as if the file had no
      // evidence.
      top->erase(kEvidenceKey);
      NUVRA_TRY_ASSIGN(document, from_json_value<StrictPluginLockfileDocument>(parsed));
    }
  }
  // Still unset when the file has no evidence at its top level or is not valid JSON.
  if (!document) {
    NUVRA_TRY_ASSIGN(document, from_json_text<StrictPluginLockfileDocument>(text));
  }
  StrictPluginLockfile out;
  out.schema_version = document->schema_version;
  // Converting back from the typed record gives each object the shape its codec writes, not the
  // raw members of the file.
  for (const auto& [id, record] : document->plugins) {
    out.plugins.emplace(id, to_json_value(record).get_object());
  }
  out.hub_release_evidence = std::move(evidence);
  return out;
}

Result<std::string> serialize_strict_plugin_lockfile(const StrictPluginLockfile& lockfile) {
  std::string text;
  text.reserve(128);
  json::Writer writer(text, json::Style::kPretty);
  writer.begin_object();
  writer.key("schemaVersion");
  writer.uint64(lockfile.schema_version);
  writer.key("plugins");
  writer.begin_object();
  for (const auto& [id, record] : lockfile.plugins) {
    Result<InstalledRecord> typed = typed_record(record);
    // One record that cannot be read as typed fails the whole write. The text begun so far is
    // dropped, and the error names the plugin.
    if (!typed) return fail("plugin {}: {}", id, typed.error().text());
    writer.key(id);
    record::Codec<InstalledRecord>::write(writer, *typed);
  }
  writer.end_object();
  // The key is left out when there is no evidence, so such a file is read by the direct road next
  // time.
  if (!lockfile.hub_release_evidence.empty()) {
    writer.key("hubReleaseEvidence");
    writer.begin_object();
    for (const auto& [id, evidence] : lockfile.hub_release_evidence) {
      writer.key(id);
      record::Codec<PluginHubReleaseEvidence>::write(writer, evidence);
    }
    writer.end_object();
  }
  writer.end_object();
  return text;
}

// Completes and orders a record as the lockfile write would, without saving it, which lets a
// record built in memory be compared with a stored one. A record the typed read refuses gives that
// error.
Result<bj::object> normalize_plugin_installed_record(const bj::object& record) {
  NUVRA_TRY_LET(InstalledRecord typed, typed_record(record));
  return to_json_value(typed).get_object();
}

Result<OrderedJson> plugin_installed_record_json(const bj::object& record) {
  NUVRA_TRY_LET(bj::object ordered, normalize_plugin_installed_record(record));
  return OrderedJson(bj::value(std::move(ordered)));
}

// Asks the enum's own reader, so the accepted words are those of its table and no second list has
// to be kept in step.
bool is_plugin_lifecycle_state(std::string_view text) {
  return static_cast<bool>(from_json_value<PluginLifecycleState>(bj::value(bj::string_view(text))));
}

// Separate from the state check although the words overlap: "blocked" passes both, "disabled" only
// the other.
bool is_plugin_trust_level(std::string_view text) {
  return static_cast<bool>(from_json_value<PluginTrustLevel>(bj::value(bj::string_view(text))));
}

}  // namespace nuvra::domain::plugins
