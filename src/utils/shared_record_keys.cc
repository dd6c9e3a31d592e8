// Key tables of shared JSON records.
#include "utils/shared_record_keys.h"

#include <algorithm>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra {

namespace {

// Holds fixed tables of JSON key names and of allowed texts, with the functions that check, index
// and write records by them. A caller finds a table by record name and hands it to the check, the
// position lookup or the ordered writer, which work from the table's key list. The tables are
// built once and only read afterwards, so threads share them without a lock. Key order is part of
// a table's meaning: it sets the order members are written in and the position that stands for a
// field. Value sets are separate and are read by set name alone.
constexpr UnknownKeys kSkip = UnknownKeys::kSkip;
constexpr UnknownKeys kRefuse = UnknownKeys::kRefuse;

}  // namespace

// The tables are built on the first call and last until the program ends; the language guarantees
// a single initialization even when several threads arrive together. Names and keys are views of
// string literals, so nothing has to keep them alive. Inserting, removing or moving a key shifts
// the positions of the keys behind it and changes the written order, so a new key disturbs
// existing positions least at the end of its list.
const std::vector<SharedRecordKeys>& shared_record_key_tables() {
  static const std::vector<SharedRecordKeys> tables = {
      // Company records.
      {"Goal",
       kSkip,
       {"id",          "tenantId",  "companyId",  "projectId",           "parentGoalId",
        "ownerRoleId", "slug",      "title",      "description",         "status",
        "priority",    "startDate", "targetDate", "successCriteriaJson", "kpiSnapshotJson",
        "createdBy",   "updatedBy", "createdAt",  "updatedAt",           "archivedAt"}},
      {"WorkflowBinding",
       kSkip,
       {"id", "tenantId", "companyId", "projectId", "goalId", "companyRoleId", "workflowId",
        "bindingKind", "triggerMode", "inputTemplateJson", "guardPolicyJson", "status", "createdBy",
        "updatedBy", "createdAt", "updatedAt", "archivedAt"}},
      {"ExecutionPolicy",
       kSkip,
       {"id", "tenantId", "companyId", "companyRoleId", "policyName", "contextPolicyJson",
        "toolPolicyJson", "delegationPolicyJson", "executionProfileJson", "status", "createdBy",
        "updatedBy", "createdAt", "updatedAt", "archivedAt"}},
      {"AgentAssignment",
       kSkip,
       {"id", "tenantId", "companyId", "projectId", "companyRoleId", "policyId", "assignmentKind",
        "targetRef", "targetName", "configJson", "status", "createdBy", "updatedBy", "createdAt",
        "updatedAt", "archivedAt"}},
      {"Project",
       kSkip,
       {"id", "tenantId", "companyId", "ownerRoleId", "workspaceRoot", "workspaceMode", "iconUrl",
        "slug", "name", "summary", "status", "createdBy", "updatedBy", "createdAt", "updatedAt",
        "archivedAt"}},
      {"CompanyRole",
       kSkip,
       {"id",
        "tenantId",
        "companyId",
        "reportsToRoleId",
        "roleTemplateId",
        "sourceDraftId",
        "slug",
        "title",
        "summary",
        "missionMd",
        "operatingRulesMd",
        "successMetricsMd",
        "headcountMode",
        "status",
        "configJson",
        "createdBy",
        "updatedBy",
        "createdAt",
        "updatedAt",
        "archivedAt"}},
      {"InboxChecklistItem", kSkip, {"id", "text", "done"}},
      {"LedgerDefinition", kRefuse, {"stages", "fields", "dedupeKey", "dedupeAs"}},
      {"AssistantGroupCreateInput",
       kRefuse,
       {"name", "projectId", "memberRoleIds", "hostRoleId", "color"}},
      {"ResidentRoleCreateInput",
       kRefuse,
       {"name", "mission", "color", "cadence", "timezone", "sites"}},
      {"KeyLabelItem", kRefuse, {"key", "label"}},
      // Knowledge and vector-store inputs.
      {"KnowledgeTestQueryInput",
       kSkip,
       {"query",
        "knowledgeBaseId",
        "indexId",
        "backend",
        "sources",
        "sourceKind",
        "sourceQuery",
        "sourceResourceRefs",
        "roleId",
        "projectId",
        "scopeKind",
        "scopeId",
        "targetInstanceId",
        "maxSourceBytes",
        "topK",
        "qdrant",
        "vectorStore",
        "persistTestRun",
        "mode",
        "requireCitations",
        "noAnswerPolicy",
        "retrievalPolicyJson"}},
      {"KnowledgeIndexIngestInput",
       kSkip,
       {"knowledgeBaseId", "indexId", "title", "backend", "scopeKind", "scopeId", "sources",
        "sourceKind", "sourceQuery", "sourceResourceRefs", "roleId", "projectId",
        "targetInstanceId", "maxSourceBytes", "metadataJson", "qdrant", "vectorStore"}},
      {"KnowledgeInlineSourceInput",
       kSkip,
       {"sourceId", "sourceKind", "title", "text", "uri", "connectorId", "resourceId",
        "metadataJson"}},
      {"KnowledgeEvalCaseInput",
       kSkip,
       {"id", "query", "expectedSourceId", "expectedAnswerContains"}},
      {"QdrantTestQueryInput",
       kSkip,
       {"baseUrl", "collectionName", "apiKey", "queryVector", "limit", "scoreThreshold",
        "payloadTextField", "payloadTitleField", "payloadUriField"}},
      {"VectorStoreRuntimeConfigInput",
       kSkip,
       {"adapterId",      "baseUrl",          "indexHost",         "apiKey",
        "collectionName", "indexName",        "tableName",         "matchFunction",
        "namespace",      "tenantId",         "scopeKind",         "scopeId",
        "metadataFilter", "dimensions",       "queryVector",       "limit",
        "scoreThreshold", "payloadTextField", "payloadTitleField", "payloadUriField"}},
      // Media, vision and assistant records.
      {"CharacterPreviewOfferFacts",
       kRefuse,
       {"offerId",    "capabilityId", "profileId",           "providerId",     "modelId",
        "routeId",    "bindingId",    "executionTargetId",   "referenceImage", "characterReference",
        "firstFrame", "lastFrame",    "maxReferenceImages",  "pricingModel",   "currency",
        "amount",     "priceVersion", "creditPolicyVersion", "unitLabel",      "label"}},
      {"CharacterSubmissionPreviewProof",
       kRefuse,
       {"previewDigest", "semanticInputDigest", "capabilityDigest", "offer"}},
      {"CharacterUsageSelection",
       kRefuse,
       {"schemaVersion", "setId", "revision", "usage", "evidence", "additionalCharacters"}},
      {"MediaReferenceInput", kRefuse, {"referenceId", "purpose", "inputRole"}},
      {"VisionOcrSource", kSkip, {"kind", "ref", "pageIndex", "mimeType"}},
      {"VisionOcrExtractInput", kSkip, {"sources", "languages", "maxRegions", "purpose"}},
      {"AssistantControlPolicy",
       kSkip,
       {"mode", "allowTerminal", "allowFileRead", "allowFileWrite", "requireConfirmation"}},
      {"CloudDeviceSession",
       kSkip,
       {"refreshToken", "accessExpiresAt", "refreshExpiresAt", "refreshDispatchedAt"}},
      {"Reply", kSkip, {"status", "data", "error"}},
      {"PlaceholderTitles", kSkip, {"exact", "patterns"}},
      // Template packs, workflow templates, updates and plugins.
      {"OpcTemplatePackRegistry",
       kSkip,
       {"version", "generatedAt", "registryVersion", "source", "packs"}},
      {"OpcTemplatePackRegistryEntry",
       kSkip,
       {"id", "title", "summary", "defaultLocale", "icon", "categories", "locales"}},
      {"OpcTemplatePackLocaleRelease",
       kSkip,
       {"locale", "label", "version", "url", "sha256", "sizeBytes", "publishedAt",
        "minAppVersion"}},
      {"OpcTemplatePackManifest",
       kSkip,
       {"schemaVersion", "packId", "locale", "version", "title", "summary", "defaultLocale",
        "templateRoot", "templateFormat", "templateCount", "readmePath"}},
      {"OpcTemplatePackInstallation",
       kSkip,
       {"packId", "locale", "installedVersion", "latestVersion", "state", "lastError",
        "installedAt", "current"}},
      {"OpcTemplatePackRegistryCacheMeta",
       kSkip,
       {"sourceUrl", "fetchedAt", "etag", "lastModified", "registryVersion"}},
      {"WorkflowTemplateRegistryFile", kSkip, {"schemaVersion", "records"}},
      {"WorkflowTemplateRegistryRecord",
       kSkip,
       {"packageId", "version", "title", "publisher", "digest", "manifestDigest", "source",
        "sourceRef", "trust", "status", "installedAt", "packagePath", "updatedAt",
        "instantiatedWorkflowId", "lastError", "hubReleaseId"}},
      {"PortableReleaseManifest",
       kSkip,
       {"version", "notes", "notes_localized", "pub_date", "file"}},
      {"StrictPluginLockfile", kRefuse, {"schemaVersion", "plugins"}},
      // Phone link, cloud subscription, media, design and output records. The phone chat
      // message, the ComfyUI model set and the provider model stand as records of their own.
      {"TitledItem", kSkip, {"id", "kind", "title", "subtitle"}},
      {"PairedPhone",
       kSkip,
       {"mobileDeviceId", "mobileLabel", "mobilePublicKey", "mobileSigningPublicKey", "requestId",
        "nonce", "fingerprint", "desktopRegistryId", "pairedAtMillis", "lastSeenAtMillis"}},
      {"PairingRequest",
       kSkip,
       {"protocol", "requestId", "desktopId", "nonce", "fingerprint", "mobileLabel",
        "requestedAtMillis"}},
      {"PairingCompletion",
       kSkip,
       {"protocol", "requestId", "desktopId", "nonce", "desktopPublicKey", "fingerprint",
        "mobileDeviceId", "mobilePublicKey", "mobileSigningPublicKey", "mobileLabel",
        "completedAtMillis"}},
      {"SignedPhoneIntent",
       kSkip,
       {"protocol", "requestId", "desktopId", "mobileDeviceId", "issuedAtMillis", "expiresAtMillis",
        "nonce", "intent", "payload", "signature"}},
      {"RuntimeSource", kSkip, {"sourceId", "adapterType", "runtimeFamily", "runtimeBackend"}},
      {"CloudSubscription",
       kSkip,
       {"subscriptionNo", "planCode", "status", "subscriptionAccess", "currentPeriodStart",
        "currentPeriodEnd", "paidThrough", "graceUntil", "cancelAtPeriodEnd"}},
      {"QuotaWindow",
       kSkip,
       {"quota", "usedQuota", "remainingQuota", "usableQuota", "startTime", "endTime", "status",
        "allocations"}},
      {"QuotaScope", kSkip, {"scope", "quota", "usedQuota", "remainingQuota", "usableQuota"}},
      {"CreditAvailability",
       kSkip,
       {"available", "subscription", "creditPurchaseAvailable", "allowanceState", "allowance"}},
      {"BrandKitReference", kRefuse, {"setId", "revision", "title", "description", "brandKit"}},
      {"ItemList", kRefuse, {"items"}},
      {"ExtractedField", kRefuse, {"field", "value", "excerptIds"}},
      {"FileEntry", kRefuse, {"relativePath", "sha256", "sizeBytes", "mimeType"}},
      {"OutputFailure",
       kRefuse,
       {"schemaVersion", "workspace", "routeIdentity", "file", "outputTarget", "failureStage",
        "lastErrorCode"}},
      {"OutputLocation",
       kRefuse,
       {"root", "source", "projectId", "runId", "outputDirectory", "outputFileName"}},
  };
  return tables;
}

// Scans the tables from the front for an exact, case-sensitive match and gives null when there is
// none, so the caller has to test the result before using it. If two tables carried one name, the
// earlier would win.
const SharedRecordKeys* shared_record_keys(std::string_view name) {
  const auto& tables = shared_record_key_tables();
  auto it = std::find_if(tables.begin(), tables.end(),
                         [&](const SharedRecordKeys& t) { return t.name == name; });
  // The pointer leads into the static vector, which is const and so never reallocates; it stays
  // valid for the rest of the program and is not the caller's to free.
  return it == tables.end() ? nullptr : &*it;
}

// Looks at top-level key names only: values, their types and nested objects are not examined, and
// a key of the table that the object lacks is no error. An empty object therefore passes every
// table.
Status check_record_keys(const SharedRecordKeys& table, const boost::json::object& object) {
  // A skipping table answers before the object is looked at, so its unknown keys are neither
  // reported nor removed here; the ordered writer is what leaves them out.
  if (table.unknown == UnknownKeys::kSkip) return ok();
  // Members are visited in the object's own order, so with several unknown keys the one reported
  // is the first in the object, not the first by alphabet.
  for (const auto& member : object) {
    if (std::find(table.keys.begin(), table.keys.end(), member.key()) == table.keys.end()) {
      return fail("unknown field `{}`, expected {}", std::string_view(member.key()),
                  record::name_list(table.keys));
    }
  }
  return ok();
}

// Turns a position into the key name at that place. For LedgerDefinition, which has four keys,
// index 3 gives `dedupeKey`'s successor `dedupeAs`, and index 4 is refused with the bound 4 in the
// message. The table's unknown-key setting is not consulted, so the caller decides whether
// positions are acceptable at all. The returned view refers to the key held by the table.
Result<std::string_view> shared_record_field_at(const SharedRecordKeys& table,
                                                std::uint64_t index) {
  // Compared in 64 bits before the narrowing cast below; the other way round, a huge index could
  // wrap to a small one where std::size_t is narrower. The unsigned type leaves no negative case
  // to test.
  if (index >= table.keys.size()) {
    return fail("invalid value: integer `{}`, expected field index 0 <= i < {}", index,
                table.keys.size());
  }
  return table.keys[static_cast<std::size_t>(index)];
}

// Walks the table rather than the object, which fixes the order and drops unknown members in one
// pass. With KeyLabelItem, an object holding `label`, `x` and `key` in that order is written as
// `key` then `label`, and `x` disappears without an error. Only this top level follows the table;
// each value goes to the JSON writer as a whole.
std::string write_in_key_order(const SharedRecordKeys& table, const boost::json::object& object,
                               json::Style style) {
  std::string out;
  // The writer fills `out`, so the object has to be closed by end_object before the text is
  // returned, or it would lack its closing brace.
  json::Writer writer(out, style);
  writer.begin_object();
  for (std::string_view key : table.keys) {
    // The lookup gives null only for an absent key. A member that is present with a JSON null
    // still has a value object and is written, so absent and null stay distinct in the output.
    if (const boost::json::value* value = object.if_contains(key)) {
      writer.key(key);
      writer.value(*value);
    }
  }
  writer.end_object();
  return out;
}

// Built once and shared like the key tables. The last value of each entry says whether texts
// outside the list are refused; PluginImportSourceKind is the one set here that lets them through.
const std::vector<SharedValueSet>& shared_value_sets() {
  static const std::vector<SharedValueSet> sets = {
      {"OpcTemplatePackInstallState",
       {"not_installed", "installed", "update_available", "installing", "failed"},
       true},
      {"CloudCredentialVaultState", {"ready", "locked", "migration_required", "unavailable"}, true},
      {"PluginImportSourceKind",
       {"codex_cache", "claude_cache", "dsh_profile", "managed_package"},
       false},
  };
  return sets;
}

// Two different failures can come back: an unknown set name, whatever the text, and a text that a
// refusing set does not hold. For CloudCredentialVaultState, `ready` is returned and `open` is
// refused, while PluginImportSourceKind returns `open` unchanged. Matching is exact, with no
// trimming or case folding.
Result<std::string> read_shared_value(std::string_view set_name, std::string_view text) {
  for (const SharedValueSet& set : shared_value_sets()) {
    // Only the first set of the wanted name is consulted; from here on each path returns, so the
    // loop never goes on to a later set.
    if (set.name != set_name) continue;
    // A listed value and an unlisted one of an open set leave by the same return, so the caller
    // cannot tell from the result which of the two it received.
    if (std::find(set.values.begin(), set.values.end(), text) != set.values.end() ||
        !set.refuses_others) {
      return std::string(text);
    }
    return fail("unknown variant `{}`, expected {}", text, record::name_list(set.values));
  }
  // Reached only when no set has this name, which points to the caller's set name rather than to
  // the text being read.
  return fail("unknown value set `{}`", set_name);
}

}  // namespace nuvra
