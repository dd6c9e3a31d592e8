# nuvra_library(): one library per source folder, named nuvra_<folder with _ for />. Static in
# release builds; shared in the debug presets (NUVRA_SHARED_LIBS), so the two hundred test
# programs link the libraries instead of each carrying its own copy of them and their debug
# information.
# Sources are the folder's *.cc files; *_test.cc files go to the folder's test program.
#
#   nuvra_library([STATIC] DEPS nuvra_utils Boost::json [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                 [EXCLUDE file.cc ...])
#
# STATIC keeps a library static in every build: test support that carries GoogleTest must not
# end up with a second copy of it in a shared object.
#
# DEPS are the libraries the folder's headers include (PUBLIC); PRIVATE_DEPS those only its
# sources include. scripts/check_library_deps.py (the library_dependencies test) holds every
# folder to that.
function(nuvra_library)
  cmake_parse_arguments(ARG "STATIC" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(target "nuvra_${name}")

  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()

  if(NUVRA_SHARED_LIBS AND NOT ARG_STATIC)
    add_library(${target} SHARED ${sources})
    # No <target>_EXPORTS define: the objects stay byte-identical to the static build's, so
    # ccache serves both.
    set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  if(NUVRA_BUILD_TESTS AND tests)
    nuvra_test(${target}_tests SOURCES ${tests} DEPS ${target} ${ARG_TEST_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY NUVRA_LIBRARIES ${target})
  set(NUVRA_LAST_LIBRARY ${target} PARENT_SCOPE)
endfunction()

# Test programs compiled as unity builds: their sources share most headers, so merged they
# parse gtest, Boost.JSON and our headers once a batch instead of once a file. A test file that
# cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION on itself.
option(NUVRA_UNITY_TESTS "Compile each test program's sources as unity builds" OFF)
set(NUVRA_UNITY_TESTS_BATCH 8 CACHE STRING "Test sources per unity unit (0: one unit a program)")

# Builds that run several times slower (the sanitizer presets) stretch every test deadline by
# one factor: CTest's timeouts through nuvra_test_timeout(), the test support's waits through
# testing/time_scale.h.
set(NUVRA_TEST_TIME_SCALE 1 CACHE STRING "Factor test timeouts and deadlines are stretched by")
if(NOT NUVRA_TEST_TIME_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "NUVRA_TEST_TIME_SCALE must be a whole factor of at least 1")
endif()

# nuvra_test_timeout(VAR SECONDS): VAR is the CTest timeout of a test that takes SECONDS in a
# plain build.
function(nuvra_test_timeout var seconds)
  math(EXPR scaled "${seconds} * ${NUVRA_TEST_TIME_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# nuvra_test(NAME SOURCES a_test.cc ... DEPS ...): a GoogleTest program registered with CTest.
function(nuvra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(NUVRA_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${NUVRA_UNITY_TESTS_BATCH})
  endif()
  target_compile_options(${name} PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nuvra_testing GTest::gmock GTest::gtest_main)
  nuvra_test_timeout(timeout 300)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout})
endfunction()

# nuvra_program(NAME SOURCES main.cc ... DEPS ...): one of the system's programs.
function(nuvra_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY NUVRA_PROGRAMS ${name})
endfunction()

# nuvra_write_library_graph(FILE): after every target exists, writes each library, program and
# library test program with its folder, sources and declared nuvra_* dependencies, one line
# each: "<kind>\t<target>\t<folder>\t<sources>\t<public deps>\t<private deps>" (lists
# separated by ";"; a program's and a test program's deps count as private).
function(nuvra_write_library_graph file)
  get_property(libraries GLOBAL PROPERTY NUVRA_LIBRARIES)
  get_property(programs GLOBAL PROPERTY NUVRA_PROGRAMS)
  if(TARGET nuvra_testing)
    list(APPEND libraries nuvra_testing)
  endif()
  set(lines "")
  foreach(kind IN ITEMS library program test)
    if(kind STREQUAL "library")
      set(targets ${libraries})
    elseif(kind STREQUAL "program")
      set(targets ${programs})
    else()
      set(targets "")
      foreach(library IN LISTS libraries)
        if(TARGET ${library}_tests)
          list(APPEND targets ${library}_tests)
        endif()
      endforeach()
    endif()
    foreach(target IN LISTS targets)
      get_target_property(folder ${target} SOURCE_DIR)
      get_target_property(sources ${target} SOURCES)
      get_target_property(linked ${target} LINK_LIBRARIES)
      get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
      set(public "")
      set(private "")
      foreach(dep IN LISTS linked)
        if(NOT dep MATCHES "^nuvra_")
          continue()
        endif()
        if(kind STREQUAL "library" AND interface AND dep IN_LIST interface)
          list(APPEND public ${dep})
        else()
          list(APPEND private ${dep})
        endif()
      endforeach()
      string(APPEND lines "${kind}\t${target}\t${folder}\t${sources}\t${public}\t${private}\n")
    endforeach()
  endforeach()
  file(WRITE "${file}" "${lines}")
endfunction()

# With shared libraries a program must name on its own link line every library whose symbols
# its objects use; the static build gave it each library's private dependencies for free. So,
# after every target exists, each executable of the tree also links the whole closure of what
# it links (no-op for static builds).
function(nuvra_collect_targets dir out)
  get_property(here DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    nuvra_collect_targets("${sub}" below)
    list(APPEND here ${below})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

function(nuvra_link_closure target out)
  set(seen "")
  set(queue "")
  get_target_property(direct ${target} LINK_LIBRARIES)
  if(direct)
    list(APPEND queue ${direct})
  endif()
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item MATCHES "^\\$<" OR item IN_LIST seen)
      continue()
    endif()
    # Imported targets of a subfolder's pkg_check_modules are not visible up here; the
    # libraries that use them link them, and a program calling them declares them itself.
    if(item MATCHES "::" AND NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen "${item}")
    if(TARGET ${item})
      get_target_property(type ${item} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(alias ${item} ALIASED_TARGET)
        get_target_property(imported ${item} IMPORTED)
        if(NOT imported AND NOT alias)
          get_target_property(deps ${item} LINK_LIBRARIES)
          if(deps)
            list(APPEND queue ${deps})
          endif()
        endif()
      endif()
      get_target_property(ideps ${item} INTERFACE_LINK_LIBRARIES)
      if(ideps)
        list(APPEND queue ${ideps})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(nuvra_link_executable_closures)
  if(NOT NUVRA_SHARED_LIBS)
    return()
  endif()
  nuvra_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    nuvra_link_closure(${target} closure)
    get_target_property(direct ${target} LINK_LIBRARIES)
    set(extra "")
    foreach(item IN LISTS closure)
      if(NOT direct OR NOT item IN_LIST direct)
        list(APPEND extra "${item}")
      endif()
    endforeach()
    if(extra)
      target_link_libraries(${target} PRIVATE ${extra})
    endif()
  endforeach()
endfunction()

# nuvra_check_headers(): every header of ours compiles on its own, so no source depends on
# what happened to be included before a header. A header that a built source includes first is
# proven by that source's own compile; each other header gets a translation unit of its own,
# compiled with the flags of a target whose sources sit in the header's folder (or the nearest
# folder above with one; a test program's where there is one, since its flags are a superset).
function(nuvra_check_headers)
  nuvra_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  set(proven "")
  set(folders "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(target_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.cc$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${target_dir}" NORMALIZE OUTPUT_VARIABLE abs)
      if(NOT EXISTS "${abs}")
        continue()  # generated at build time
      endif()
      cmake_path(GET abs PARENT_PATH folder)
      file(STRINGS "${abs}" first REGEX "^[ \t]*#[ \t]*include" LIMIT_COUNT 1)
      if(first MATCHES "\"([^\"]+)\"")
        foreach(base IN ITEMS "${folder}" "${CMAKE_SOURCE_DIR}/src"
                              "${CMAKE_SOURCE_DIR}/windows-hcs/src" "${CMAKE_SOURCE_DIR}")
          if(EXISTS "${base}/${CMAKE_MATCH_1}")
            cmake_path(ABSOLUTE_PATH CMAKE_MATCH_1 BASE_DIRECTORY "${base}" NORMALIZE
              OUTPUT_VARIABLE header)
            list(APPEND proven "${header}")
            break()
          endif()
        endforeach()
      endif()
      get_property(owner GLOBAL PROPERTY "nuvra_header_owner:${folder}")
      if(NOT owner OR (target MATCHES "_tests$" AND NOT owner MATCHES "_tests$"))
        set_property(GLOBAL PROPERTY "nuvra_header_owner:${folder}" ${target})
      endif()
    endforeach()
  endforeach()

  set(checked_targets "")
  foreach(root IN ITEMS src windows-hcs proto tests examples bench)
    file(GLOB_RECURSE headers "${CMAKE_SOURCE_DIR}/${root}/*.h")
    foreach(header IN LISTS headers)
      if(header IN_LIST proven)
        continue()
      endif()
      cmake_path(GET header PARENT_PATH folder)
      set(owner "")
      while(NOT owner AND folder MATCHES "^${CMAKE_SOURCE_DIR}/.")
        get_property(owner GLOBAL PROPERTY "nuvra_header_owner:${folder}")
        cmake_path(GET folder PARENT_PATH folder)
      endwhile()
      if(NOT owner)
        continue()  # nothing here builds its folder (a benchmark in a test-only tree, say)
      endif()
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${header}")
      string(MAKE_C_IDENTIFIER "${rel}" unit)
      set(unit_file "${CMAKE_BINARY_DIR}/header_checks/${owner}/${unit}.cc")
      file(CONFIGURE OUTPUT "${unit_file}" CONTENT "#include \"${header}\"\n" @ONLY)
      set_property(GLOBAL APPEND PROPERTY "nuvra_header_units:${owner}" "${unit_file}")
      if(NOT owner IN_LIST checked_targets)
        list(APPEND checked_targets ${owner})
      endif()
    endforeach()
  endforeach()

  foreach(owner IN LISTS checked_targets)
    get_property(units GLOBAL PROPERTY "nuvra_header_units:${owner}")
    add_library(${owner}_headers OBJECT ${units})
    set_target_properties(${owner}_headers PROPERTIES
      INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:${owner},INCLUDE_DIRECTORIES>"
      COMPILE_DEFINITIONS "$<TARGET_PROPERTY:${owner},COMPILE_DEFINITIONS>"
      COMPILE_OPTIONS "$<TARGET_PROPERTY:${owner},COMPILE_OPTIONS>"
      POSITION_INDEPENDENT_CODE ON)
  endforeach()
endfunction()
