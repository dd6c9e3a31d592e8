# Compiler launcher, linker and warning flags shared by every target of ours.

find_program(NUVRA_CCACHE ccache)
if(NUVRA_CCACHE)
  # Paths under the checkout are hashed relative to it, so another clone or worktree of the
  # tree (CI's fresh clone among them) is served from the same cache.
  set(nuvra_launcher env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1 "${NUVRA_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${nuvra_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${nuvra_launcher})
endif()

# Debug builds link the project's libraries as shared objects (found through the build tree's
# RPATH); release builds, which the benchmarks time, stay static.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(nuvra_shared_default ON)
else()
  set(nuvra_shared_default OFF)
endif()
option(NUVRA_SHARED_LIBS "Build the project's libraries as shared libraries" ${nuvra_shared_default})
# A program exports its symbols, so one instance of an inline function's static (a test's
# override slot, say) serves the program and every library it loads.
if(NUVRA_SHARED_LIBS)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -rdynamic")
endif()

find_program(NUVRA_MOLD mold)
if(NUVRA_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
endif()
# Debug sections are the bulk of every linked file; compressed, they take a fraction of the disk
# and gdb reads them as they are.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# Our code only; third-party headers come in as system includes and stay quiet.
# g++ 12 reports false -Wrestrict hits inside std::string at -O2/-O3 (GCC bug 105329).
set(NUVRA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND NUVRA_WARNINGS -Wno-restrict)
endif()

# The sanitizers' instrumentation gives g++ 12 false -Wmaybe-uninitialized hits inside the
# standard library (std::function within std::regex); the sanitizer builds check that at run time.
# Under ThreadSanitizer g++ also warns that it does not model the atomic_thread_fence in
# Boost.Asio's fenced blocks, third-party code inlined into ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  list(APPEND NUVRA_WARNINGS -Wno-maybe-uninitialized)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    list(APPEND NUVRA_WARNINGS -Wno-tsan)
  endif()
endif()
