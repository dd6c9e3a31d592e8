// The JSON rows of the company lists the command line prints: deliverables with their source
// references (the reference's label is not copied).
#pragma once

#include <cstddef>
#include <vector>

#include <boost/json/array.hpp>

#include "domain/company/deliverables.h"

namespace nuvra::aux_bins::cli {

boost::json::array deliverable_source_ref_rows(
    const std::vector<domain::company::DeliverableSourceRef>& refs);
// At most `limit` rows, in stored order.
boost::json::array deliverable_rows(const std::vector<domain::company::Deliverable>& items,
                                    std::size_t limit);

}  // namespace nuvra::aux_bins::cli
