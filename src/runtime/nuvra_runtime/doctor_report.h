// The runtime readiness report of `nuvra runtime doctor`: what this command-line process
// would run with, without a model probe and without asking the desktop's supervisor.
#pragma once

#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/model_env.h"

namespace nuvra::runtime::nuvra_runtime {

boost::json::object runtime_readiness_report(const EnvLookup& env);
// The readiness report with this process's observation scope and the desktop observation (the
// document read from the desktop's status file).
boost::json::object build_runtime_doctor_report(const EnvLookup& env,
                                                const boost::json::value& desktop_observation);

}  // namespace nuvra::runtime::nuvra_runtime
