// Where the local tenant's operations document index comes from: its cache scope (the tenant,
// its owner and the default company project) and the link targets a document may name
// (workflows, companies, roles, goals, template drafts). Shared by the operations commands and
// the company views that read the index.
#pragma once

#include "domain/operations/document_index.h"
#include "domain/operations/document_links.h"

namespace nuvra::domain::workflow {

operations::OperationsLinkSources local_operations_link_sources();
operations::DocumentIndexSources local_document_index_sources();

}  // namespace nuvra::domain::workflow
