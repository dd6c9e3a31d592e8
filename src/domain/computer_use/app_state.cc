// The observation record written as a JSON value.
#include "domain/computer_use/app_state.h"

namespace nuvra::domain::computer_use {

boost::json::value app_state_json(const AppStateResult& state) { return to_json_value(state); }

}  // namespace nuvra::domain::computer_use
