// The founder program steps that reach outside the company store: a program's application
// packet kept as a live document of the project, and the one-call set-up of a project (catalog,
// profile, evaluations, cases and packets of the most promising programs).
#pragma once

#include <string>
#include <string_view>

#include "domain/company/founder_program_store.h"
#include "domain/company/founder_programs.h"
#include "utils/error.h"

namespace nuvra::commands::projects {

// "founder-program-packet-" + 12 digits of the project id's digest + "-" + slug: one artifact
// per project and program, whatever the catalog snapshot.
Result<std::string> founder_program_packet_artifact_id(
    std::string_view project_id, const domain::company::ProgramCatalogEntry& entry);

// Creates the packet artifact, leaves it alone when its inputs are unchanged, otherwise keeps
// the current content as a version and refreshes it. The artifact id.
Result<std::string> publish_founder_program_packet(
    std::string_view project_id, const domain::company::StartupProfileRevision& profile,
    const domain::company::ProgramCatalogEntry& entry,
    const domain::company::ProgramFitEvaluation& evaluation,
    const domain::company::ProgramApplicationPacket& packet);

// Case state after evaluation, from the eligibility status.
std::string founder_case_state(std::string_view eligibility_status);
// Listing rank of a program by its eligibility status: "eligible" 0, "needs_information" 1,
// "stale_evidence" 2, anything else 3 (compared exactly).
int founder_program_status_rank(std::string_view eligibility_status);

// Safe to run again: the import adds nothing, a live profile is reused, cases are upserted and
// packets refreshed only when their inputs changed. The project's workspace afterwards.
Result<domain::company::FounderProgramWorkspace> initialize_founder_program_dogfood(
    std::string_view project_id);

}  // namespace nuvra::commands::projects
