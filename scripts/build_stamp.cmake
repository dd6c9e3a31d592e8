# Writes the build information header (cmake -P, every build): the commit the tree is checked
# out at (40 hex digits; zeros outside a git checkout) and the build time in seconds
# (SOURCE_DATE_EPOCH when given). The file is rewritten only when the commit or the given time
# changes, so a build with nothing new compiles and links nothing; a new commit stamps a new time.
# Usage: cmake -DSOURCE_DIR=<checkout> -DOUT=<header> -P build_stamp.cmake
if(NOT SOURCE_DIR OR NOT OUT)
  message(FATAL_ERROR "build_stamp.cmake needs SOURCE_DIR and OUT")
endif()

execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()

set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
string(REGEX MATCH "NUVRA_BUILD_TIME \"([0-9]*)\"" _ "${old}")
set(old_time "${CMAKE_MATCH_1}")

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(time "$ENV{SOURCE_DATE_EPOCH}")
elseif(old MATCHES "NUVRA_BUILD_COMMIT \"${commit}\"" AND NOT old_time STREQUAL "")
  # Same commit: keep the time it was first built at.
  set(time "${old_time}")
else()
  string(TIMESTAMP time "%s" UTC)
endif()

set(text "// Written by scripts/build_stamp.cmake; do not edit.
#pragma once
#define NUVRA_BUILD_COMMIT \"${commit}\"
#define NUVRA_BUILD_TIME \"${time}\"
")
if(NOT text STREQUAL old)
  file(WRITE "${OUT}.tmp" "${text}")
  file(RENAME "${OUT}.tmp" "${OUT}")
endif()
