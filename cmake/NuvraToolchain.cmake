# Compiler launcher, linker and warning flags shared by every target of ours.

find_program(NUVRA_CCACHE ccache)
if(NUVRA_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${NUVRA_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${NUVRA_CCACHE}")
endif()

find_program(NUVRA_MOLD mold)
if(NUVRA_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
endif()

# Our code only; third-party headers come in as system includes and stay quiet.
set(NUVRA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
