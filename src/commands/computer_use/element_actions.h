// The element actions of computer use: click, scroll, select and set a value on one element of
// a window observed before, through the work bar inside the confirmed hot zone.
#pragma once

#include <boost/json/object.hpp>

#include "domain/computer_use/action_inputs.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

// The admission category a click refused by the gate is filed under, none to leave it.
std::optional<std::string_view> click_admission_category(std::string_view code);

// The element operations, once the body has checked the payload.
Result<boost::json::object> run_element_click(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request,
    const domain::computer_use::ComputerUseElementClickInput& input);
Result<boost::json::object> run_element_scroll(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request,
    const domain::computer_use::ComputerUseElementScrollInput& input);
Result<boost::json::object> run_element_select(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request,
    const domain::computer_use::ComputerUseElementSelectInput& input);
Result<boost::json::object> run_element_set_value(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request,
    const domain::computer_use::ComputerUseElementSetValueInput& input);

Result<boost::json::object> click_computer_use_element(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
Result<boost::json::object> scroll_computer_use_element(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
Result<boost::json::object> select_computer_use_element(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
Result<boost::json::object> set_computer_use_element_value(
    invoke::AppHandle& app, const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);

}  // namespace nuvra::commands::computer_use
