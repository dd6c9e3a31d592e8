// The search tokens of a run of CJK characters, shared by the mixed-script tokenisers.
#pragma once

#include <string>
#include <vector>

namespace nuvra {

// Flushes a pending run of CJK characters into search tokens: one character as itself, longer
// runs as their overlapping two-character pieces in order; the run is emptied.
void push_char_piece(std::vector<char32_t>& run, std::vector<std::string>& tokens);

}  // namespace nuvra
