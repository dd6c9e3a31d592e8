// Unsigned 128-bit integers: the width the phone link gives its times in milliseconds.
#pragma once

namespace nuvra {

__extension__ typedef unsigned __int128 Uint128;

}  // namespace nuvra
