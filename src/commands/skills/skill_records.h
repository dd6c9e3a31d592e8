// The JSON records of the skill store: registry and entries, governance revisions, the two
// install transactions, the built-in marker and provenance, version metadata, the sync status
// and the visibility scope. Every key is written in declaration order, absent values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::commands::skills {

// Defines the plain data that the skill store keeps and exchanges as JSON, with no behaviour
// beyond comparison. Each struct is followed by a table tying its members to JSON keys, so a new
// member needs an entry there before it can be stored. SkillsRegistry is the root: it holds the
// installed entries next to the governance revisions, whose status is an enum with its own table
// of spellings. The other records stand beside it: install transactions, bundled-skill markers,
// sync status, and the manifests and selections derived for a session or scope. The defaulted
// comparisons look at all members, timestamps included.
struct SkillEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string path;
  std::string source;
  std::optional<std::string> source_url;
  std::optional<std::string> repo_subdir;
  std::optional<std::string> git_ref;
  std::optional<std::string> resolved_revision;
  bool enabled = false;
  bool has_skill_md = false;
  std::string installed_at;
  std::string updated_at;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  // None and zero are different values: none means that no count was filled in, zero that the
  // count was made and found no role.
  std::optional<std::uint32_t> used_by_role_count;
  // A default-built entry belongs to this adapter; code that builds entries for another one has to
  // set it.
  std::string adapter = "nuvra";
  bool read_only = false;
  bool requires_python = false;
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

// The key strings are independent of the member names, so renaming a member leaves stored JSON
// alone, while changing a key does not. The optional members carry no defaulted() mark, unlike
// description, tags, adapter and the last two flags.
NUVRA_RECORD(SkillEntry, "SkillEntry", field("id", &T::id), field("name", &T::name),
             field("description", &T::description).defaulted(), field("path", &T::path),
             field("source", &T::source), field("sourceUrl", &T::source_url),
             field("repoSubdir", &T::repo_subdir), field("gitRef", &T::git_ref),
             field("resolvedRevision", &T::resolved_revision), field("enabled", &T::enabled),
             field("hasSkillMd", &T::has_skill_md), field("installedAt", &T::installed_at),
             field("updatedAt", &T::updated_at), field("category", &T::category),
             field("tags", &T::tags).defaulted(), field("usedByRoleCount", &T::used_by_role_count),
             field("adapter", &T::adapter).defaulted(),
             field("readOnly", &T::read_only).defaulted(),
             field("requiresPython", &T::requires_python).defaulted());

// A status is spelled out in three places that must stay in step: here, in the JSON table below
// and in revision_status_digest_name.
enum class SkillRevisionStatus {
  kDraft,
  kReviewed,
  kProjectOrRolePublished,
  kOrganizationPromoted,
  kBuiltInReviewed,
  kLegacyLocalPublished,
  kArchived,
  kRevoked,
};

// These are the stored spellings, and they differ from the digest names: kBuiltInReviewed is
// "built_in_reviewed" here and "BuiltInReviewed" in a digest. Neither can be derived from the
// other by changing case alone.
NUVRA_STRING_ENUM(SkillRevisionStatus, "SkillRevisionStatus",
                  value(SkillRevisionStatus::kDraft, "draft"),
                  value(SkillRevisionStatus::kReviewed, "reviewed"),
                  value(SkillRevisionStatus::kProjectOrRolePublished, "project_or_role_published"),
                  value(SkillRevisionStatus::kOrganizationPromoted, "organization_promoted"),
                  value(SkillRevisionStatus::kBuiltInReviewed, "built_in_reviewed"),
                  value(SkillRevisionStatus::kLegacyLocalPublished, "legacy_local_published"),
                  value(SkillRevisionStatus::kArchived, "archived"),
                  value(SkillRevisionStatus::kRevoked, "revoked"));

// The status as it enters a revision reference digest ("Draft", "ProjectOrRolePublished", ...).
std::string_view revision_status_digest_name(SkillRevisionStatus status);

// Refers to its skill and to other revisions by string, not by containing them, so the struct
// itself cannot guarantee that what it names exists.
struct SkillGovernanceRevision {
  std::string skill_id;
  std::string logical_name;
  std::string revision_ref;
  std::string content_digest;
  // Held apart from content_digest, so the two can differ, and none is distinct from an empty
  // digest.
  std::optional<std::string> reviewed_content_digest;
  // A revision built without a status is a draft, so any further status has to be set on purpose.
  SkillRevisionStatus status = SkillRevisionStatus::kDraft;
  // These three are the same identifiers that SkillVisibilityScope carries, and each may be absent
  // independently of the others.
  std::optional<std::string> project_id;
  std::optional<std::string> company_role_id;
  std::optional<std::string> organization_id;
  std::vector<std::string> required_capability_refs;
  std::optional<std::string> source_revision_ref;
  std::optional<std::string> supersedes_revision_ref;
  std::optional<std::string> reviewer_ref;
  std::optional<std::string> reviewed_at;
  std::optional<std::string> risk_summary;
  std::optional<std::string> recorded_at;
  friend bool operator==(const SkillGovernanceRevision&, const SkillGovernanceRevision&) = default;
};

// The keys from requiredCapabilityRefs to the end are marked defaulted, and those before it are
// not, even where the member is optional, as with projectId.
NUVRA_RECORD(SkillGovernanceRevision, "SkillGovernanceRevision", field("skillId", &T::skill_id),
             field("logicalName", &T::logical_name), field("revisionRef", &T::revision_ref),
             field("contentDigest", &T::content_digest),
             field("reviewedContentDigest", &T::reviewed_content_digest),
             field("status", &T::status), field("projectId", &T::project_id),
             field("companyRoleId", &T::company_role_id),
             field("organizationId", &T::organization_id),
             field("requiredCapabilityRefs", &T::required_capability_refs).defaulted(),
             field("sourceRevisionRef", &T::source_revision_ref).defaulted(),
             field("supersedesRevisionRef", &T::supersedes_revision_ref).defaulted(),
             field("reviewerRef", &T::reviewer_ref).defaulted(),
             field("reviewedAt", &T::reviewed_at).defaulted(),
             field("riskSummary", &T::risk_summary).defaulted(),
             field("recordedAt", &T::recorded_at).defaulted());

// The two lists are flat and separate: a revision carries a skill id but no entry, so code that
// changes one list has to keep the other in step itself.
struct SkillsRegistry {
  std::uint32_t version = 1;
  std::vector<SkillEntry> skills;
  // Counted separately from `version`; a default-built registry has 0 here and 1 there.
  std::uint32_t governance_schema_version = 0;
  std::vector<SkillGovernanceRevision> governance_revisions;
  friend bool operator==(const SkillsRegistry&, const SkillsRegistry&) = default;
};

// The two governance keys are marked defaulted, while `version` and `skills` are not.
NUVRA_RECORD(SkillsRegistry, "SkillsRegistry", field("version", &T::version),
             field("skills", &T::skills),
             field("governanceSchemaVersion", &T::governance_schema_version).defaulted(),
             field("governanceRevisions", &T::governance_revisions).defaulted());

// Names the affected skills by id alone, in contrast to the plugin transaction below, which
// carries a whole entry.
struct SkillBatchInstallTransaction {
  std::uint32_t schema_version = 1;
  std::vector<std::string> skill_ids;
  std::string registry_path;
  // A plain string, so the type accepts any text and leaves checking the phase to the code that
  // reads it.
  std::string phase;
  friend bool operator==(const SkillBatchInstallTransaction&,
                         const SkillBatchInstallTransaction&) = default;
};

NUVRA_RECORD(SkillBatchInstallTransaction, "SkillBatchInstallTransaction",
             field("schemaVersion", &T::schema_version), field("skillIds", &T::skill_ids),
             field("registryPath", &T::registry_path), field("phase", &T::phase));

struct PluginSkillInstallTransaction {
  std::uint32_t schema_version = 1;
  std::string skill_id;
  // The complete entry is kept, so a reader of the record has all its fields at hand without
  // looking them up in the registry.
  SkillEntry new_entry;
  friend bool operator==(const PluginSkillInstallTransaction&,
                         const PluginSkillInstallTransaction&) = default;
};

NUVRA_RECORD(PluginSkillInstallTransaction, "PluginSkillInstallTransaction",
             field("schemaVersion", &T::schema_version), field("skillId", &T::skill_id),
             field("newEntry", &T::new_entry));

// The first three members are plain strings. The other five are the members of
// NuvraBundledSourceProvenance made optional, so a marker can exist without them.
struct NuvraBundledSkillMarker {
  std::string source_relative_path;
  std::string source_signature;
  std::string synced_at;
  std::optional<std::uint32_t> schema_version;
  std::optional<std::string> upstream_repo_url;
  std::optional<std::string> upstream_subdir;
  std::optional<std::string> upstream_revision;
  std::optional<std::string> license;
  friend bool operator==(const NuvraBundledSkillMarker&, const NuvraBundledSkillMarker&) = default;
};

// The last five keys are spelled as in the provenance record, but marked defaulted here and
// unmarked there.
NUVRA_RECORD(NuvraBundledSkillMarker, "NuvraBundledSkillMarker",
             field("sourceRelativePath", &T::source_relative_path),
             field("sourceSignature", &T::source_signature), field("syncedAt", &T::synced_at),
             field("schemaVersion", &T::schema_version).defaulted(),
             field("upstreamRepoUrl", &T::upstream_repo_url).defaulted(),
             field("upstreamSubdir", &T::upstream_subdir).defaulted(),
             field("upstreamRevision", &T::upstream_revision).defaulted(),
             field("license", &T::license).defaulted());

struct NuvraBundledSourceProvenance {
  // Starts at 0, unlike the 1 of the transactions and manifests, so a provenance that was never
  // filled in does not look like schema 1.
  std::uint32_t schema_version = 0;
  std::string upstream_repo_url;
  std::string upstream_subdir;
  std::string upstream_revision;
  std::string license;
  friend bool operator==(const NuvraBundledSourceProvenance&,
                         const NuvraBundledSourceProvenance&) = default;
};

NUVRA_RECORD(NuvraBundledSourceProvenance, "NuvraBundledSourceProvenance",
             field("schemaVersion", &T::schema_version),
             field("upstreamRepoUrl", &T::upstream_repo_url),
             field("upstreamSubdir", &T::upstream_subdir),
             field("upstreamRevision", &T::upstream_revision), field("license", &T::license));

// All four members are strings, the creation time included, so comparing two versions compares
// text and not moments.
struct SkillVersion {
  std::string version_id;
  std::string created_at;
  std::string note;
  std::string backup_path;
  friend bool operator==(const SkillVersion&, const SkillVersion&) = default;
};

NUVRA_RECORD(SkillVersion, "SkillVersion", field("versionId", &T::version_id),
             field("createdAt", &T::created_at), field("note", &T::note),
             field("backupPath", &T::backup_path));

// A default-built status has no sync time, no error and two zero counts. The counts are separate,
// so a sync that covered 3 of 5 enabled skills can be recorded as such.
struct SkillsSyncStatus {
  std::optional<std::string> last_synced_at;
  std::uint32_t enabled_skills = 0;
  std::uint32_t synced_skills = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const SkillsSyncStatus&, const SkillsSyncStatus&) = default;
};

NUVRA_RECORD(SkillsSyncStatus, "SkillsSyncStatus", field("lastSyncedAt", &T::last_synced_at),
             field("enabledSkills", &T::enabled_skills), field("syncedSkills", &T::synced_skills),
             field("lastError", &T::last_error));

// Any mix of the three may be set; a default-built scope has none of them, which is not the same
// as holding empty strings.
struct SkillVisibilityScope {
  std::optional<std::string> project_id;
  std::optional<std::string> company_role_id;
  std::optional<std::string> organization_id;
  friend bool operator==(const SkillVisibilityScope&, const SkillVisibilityScope&) = default;
};

NUVRA_RECORD(SkillVisibilityScope, "SkillVisibilityScope", field("projectId", &T::project_id),
             field("companyRoleId", &T::company_role_id),
             field("organizationId", &T::organization_id));

// The manifest of the skills projected into an agent session, and its entries.
struct AgentSkillProjectionSkill {
  // These four members are a small subset of SkillEntry, so source, timestamps and flags do not
  // reach the manifest.
  std::string id;
  std::string name;
  std::string description;
  std::string path;
  friend bool operator==(const AgentSkillProjectionSkill&,
                         const AgentSkillProjectionSkill&) = default;
};
NUVRA_RECORD(AgentSkillProjectionSkill, "AgentSkillProjectionSkill", field("id", &T::id),
             field("name", &T::name), field("description", &T::description),
             field("path", &T::path));

struct AgentToolProjection {
  std::string id;
  std::string title;
  std::string description;
  std::string kind;
  // Like the strings around it, this is free text and not an enum, so a misspelt value compiles
  // and is stored as it is.
  std::string approval;
  std::string session_boundary;
  std::string evidence;
  std::string redaction;
  std::vector<std::string> policies;
  // Holds any JSON value and is null until set. Comparing two schemas ignores the order of keys
  // within objects.
  boost::json::value input_schema;
  friend bool operator==(const AgentToolProjection&, const AgentToolProjection&) = default;
};
// An empty policies list is left out of the JSON altogether, while inputSchema has no such mark.
NUVRA_RECORD(AgentToolProjection, "AgentToolProjection", field("id", &T::id),
             field("title", &T::title), field("description", &T::description),
             field("kind", &T::kind), field("approval", &T::approval),
             field("sessionBoundary", &T::session_boundary), field("evidence", &T::evidence),
             field("redaction", &T::redaction),
             field("policies", &T::policies).defaulted().omit_if_empty(),
             field("inputSchema", &T::input_schema));

// Skills and tools are handled differently when there are none: `skills` is a plain key, while the
// tool members can disappear from the JSON.
struct AgentSkillProjectionManifest {
  std::uint32_t schema_version = 1;
  std::string source;
  std::string session_key;
  std::string skills_dir;
  std::vector<AgentSkillProjectionSkill> skills;
  std::optional<std::string> tools_dir;
  std::vector<AgentToolProjection> tools;
  friend bool operator==(const AgentSkillProjectionManifest&,
                         const AgentSkillProjectionManifest&) = default;
};
// Without tools the JSON has five keys: schemaVersion, source, sessionKey, skillsDir and skills.
// This departs from the file's general rule that absent values are written as null.
NUVRA_RECORD(AgentSkillProjectionManifest, "AgentSkillProjectionManifest",
             field("schemaVersion", &T::schema_version), field("source", &T::source),
             field("sessionKey", &T::session_key), field("skillsDir", &T::skills_dir),
             field("skills", &T::skills), field("toolsDir", &T::tools_dir).defaulted().omit_if_none(),
             field("tools", &T::tools).defaulted().omit_if_empty());

// Which governed revisions a scope may use: the selection record the registry version id
// hashes, with the skill refs a context named that were left out.
struct SkillRefOmission {
  // Preset to the place the refs come from, so code that records an omission from there fills in
  // just the reason and the ref.
  std::string field = "context.skillRefs";
  std::string reason_code;
  std::string revision_ref;
  friend bool operator==(const SkillRefOmission&, const SkillRefOmission&) = default;
};
NUVRA_RECORD(SkillRefOmission, "SkillRefOmission", field("field", &T::field),
             field("reasonCode", &T::reason_code), field("revisionRef", &T::revision_ref));

// The lists are ordered, so the same refs in another order make an unequal record; whoever fills
// them must use a stable order if the outcome is to be repeatable.
struct SkillVisibilityResolution {
  std::uint32_t schema_version = 1;
  std::vector<std::string> selected_revision_refs;
  std::vector<std::string> shadowed_revision_refs;
  std::vector<SkillRefOmission> omissions;
  friend bool operator==(const SkillVisibilityResolution&,
                         const SkillVisibilityResolution&) = default;
};
// No key here is marked defaulted or omitted when empty, so a selection without shadowed refs or
// omissions still has all four keys.
NUVRA_RECORD(SkillVisibilityResolution, "SkillVisibilityResolution",
             field("schemaVersion", &T::schema_version),
             field("selectedRevisionRefs", &T::selected_revision_refs),
             field("shadowedRevisionRefs", &T::shadowed_revision_refs),
             field("omissions", &T::omissions));

}  // namespace nuvra::commands::skills
