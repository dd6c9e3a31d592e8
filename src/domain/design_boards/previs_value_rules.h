// The small rules previs documents are built from: fields, ids, names, booleans, bounded
// numbers, vectors, quaternions, choices, transforms and hex colours, each failing with one
// fixed message. Pure.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <span>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

// An absent member of an object reads as null.
const boost::json::value& previs_member(const boost::json::value& object, std::string_view key);

Status check_previs_fields(const boost::json::value& value,
                           std::initializer_list<std::string_view> allowed);
Result<std::string> check_previs_id(const boost::json::value& value);
Status check_previs_name(const boost::json::value& value);
Status check_previs_bool(const boost::json::value& value);
Result<double> check_previs_number(const boost::json::value& value, double min, double max);
Result<std::array<double, 3>> check_previs_vector(const boost::json::value& value, double min,
                                                  double max);
Status check_previs_quaternion(const boost::json::value& value);
Status check_previs_choice(const boost::json::value& value,
                           std::initializer_list<std::string_view> choices);
Status check_previs_choice(const boost::json::value& value,
                           std::span<const std::string_view> choices);
Status check_previs_transform(const boost::json::value& value);
// "#" and six hexadecimal digits; the caller names the message.
bool is_previs_hex_colour(const boost::json::value& value);

}  // namespace nuvra::domain::design_boards
