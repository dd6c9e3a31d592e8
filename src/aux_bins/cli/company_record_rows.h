// The JSON rows of the company lists the command line prints: Work Pack instances and runs (a
// run's error text is not copied, only whether it has one), deliverables with their source
// references (the reference's label is not copied).
#pragma once

#include <cstddef>
#include <vector>

#include <boost/json/array.hpp>

#include "domain/company/deliverables.h"
#include "domain/scheduled_tasks/work_pack_runs.h"
#include "domain/scheduled_tasks/work_pack_settlement.h"

namespace nuvra::aux_bins::cli {

boost::json::array work_pack_rows(
    const std::vector<domain::scheduled_tasks::WorkPackInstanceRow>& instances);
boost::json::array work_pack_run_rows(
    const std::vector<domain::scheduled_tasks::WorkPackInstanceRunRow>& runs);

boost::json::array deliverable_source_ref_rows(
    const std::vector<domain::company::DeliverableSourceRef>& refs);
// At most `limit` rows, in stored order.
boost::json::array deliverable_rows(const std::vector<domain::company::Deliverable>& items,
                                    std::size_t limit);

}  // namespace nuvra::aux_bins::cli
