// The order of resident assistant items in the personal-agent views: what needs the user
// first, then the most recently active.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::execution {

// 0 for kind "assistant"; by state "needs_you" 1, "new_result" 2, "running" 3; 4 otherwise.
std::uint8_t assistant_attention_rank(const boost::json::value& item);

// True when `a` comes before `b`: lower rank, then the greater `lastActivityAt` text, and an
// item with one before an item without.
bool assistant_attention_before(const boost::json::value& a, const boost::json::value& b);

// Stable: items that compare equal keep their order.
void sort_by_assistant_attention(std::vector<boost::json::value>& items);

}  // namespace nuvra::domain::execution
