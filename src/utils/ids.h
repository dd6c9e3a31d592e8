// Identifier helpers: random UUID v4 text from a cryptographic source.
#pragma once

#include <string>
#include <string_view>

namespace nuvra {

// A random UUID v4 as lower-case hyphenated text ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx").
std::string new_uuid_v4();
// A new random UUID v4 as its 32 lower-case hexadecimal digits, without hyphens.
std::string new_uuid_v4_hex();

// True for the hyphenated 36-character UUID form, hex digits of either case.
bool is_uuid(std::string_view text);

}  // namespace nuvra
