# The layers of the source tree. Each folder is one library, declared with
# klaricom_layer(), which names the layers it may use; klaricom_check_layers()
# then makes every library's build fail when one of its files includes a
# header of a folder that it may not use (directly or through the layers it
# uses). Tests and fuzz targets (*_test.cpp, *_fuzz.cpp) may include anything.

set_property(GLOBAL PROPERTY KLARICOM_LAYERS "")

# klaricom_layer(NAME [INTERFACE] [FORMAT_OF kind] SOURCES files... USES layers...
#                LIBRARIES libs... TESTS files... [TEST_PROGRAM name])
# TESTS names the folder's tests (*_test.cpp), which the test program
# (klaricom_tests unless TEST_PROGRAM names another) is built from, so that
# a folder brings its own tests; a test file left out fails the configure.
# A format of a kind (an archive format under the archive kind) uses that
# kind's layer and no other, so that no format knows another: FORMAT_OF
# names the kind, and USES is refused beside it. The formats of a kind are
# listed, in the order their folders are added, by klaricom_formats_of().
function(klaricom_layer name)
  cmake_parse_arguments(L "INTERFACE" "FORMAT_OF;TEST_PROGRAM" "SOURCES;USES;LIBRARIES;TESTS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT L_TEST_PROGRAM)
    set(L_TEST_PROGRAM klaricom_tests)
  endif()
  foreach(test ${L_TESTS})
    set_property(GLOBAL APPEND PROPERTY KLARICOM_TEST_SOURCES_${L_TEST_PROGRAM}
                 ${CMAKE_CURRENT_SOURCE_DIR}/${test})
    set_property(GLOBAL APPEND PROPERTY KLARICOM_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test})
  endforeach()
  if(L_FORMAT_OF)
    if(L_USES)
      message(FATAL_ERROR "${name} is a format of ${L_FORMAT_OF} and uses that layer alone, "
                          "not ${L_USES}")
    endif()
    set(L_USES ${L_FORMAT_OF})
    set_property(GLOBAL APPEND PROPERTY KLARICOM_FORMATS_OF_${L_FORMAT_OF} ${name})
  endif()
  if(L_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_USES} ${L_LIBRARIES})
  else()
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_USES} ${L_LIBRARIES})
  endif()
  set_property(GLOBAL APPEND PROPERTY KLARICOM_LAYERS ${name})
  set_property(GLOBAL PROPERTY KLARICOM_FOLDER_${name} ${folder})
  set_property(GLOBAL PROPERTY KLARICOM_USES_${name} ${L_USES})
endfunction()

# The test sources that the folders declared for a test program, into out.
function(klaricom_test_sources program out)
  get_property(tests GLOBAL PROPERTY KLARICOM_TEST_SOURCES_${program})
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

# klaricom_fuzz(NAME SEEDS folders... [LIBRARIES libs...])
# A libFuzzer target built from NAME.cpp in the calling folder, run by
# scripts/fuzz from the seed folders (the calling folder's, or absolute)
# that build-fuzz/fuzz_targets lists for it. Without LIBRARIES, it runs the
# program (the driver and the disk layer) with the tests' sample makers; the
# target's own checks are built without coverage, so that they guide no
# input: only the program's code counts.
function(klaricom_fuzz name)
  cmake_parse_arguments(F "" "" "SEEDS;LIBRARIES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KLARICOM_FUZZ_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  if(NOT KLARICOM_FUZZ)
    return()
  endif()
  set(line ${name})
  foreach(seeds ${F_SEEDS})
    get_filename_component(seeds ${seeds} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(APPEND line "\t${seeds}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KLARICOM_FUZZ_TARGETS "${line}")
  if(F_LIBRARIES)
    add_executable(${name} ${name}.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBRARIES})
  else()
    set(helpers ${PROJECT_SOURCE_DIR}/testing/sample.cpp ${PROJECT_SOURCE_DIR}/testing/zip_maker.cpp)
    add_executable(${name} ${name}.cpp ${helpers})
    set_source_files_properties(${name}.cpp ${helpers} PROPERTIES COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
    target_link_libraries(${name} PRIVATE klaricom_driver klaricom_disks)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  # At the top of the build tree, where scripts/fuzz runs it.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# Writes build-fuzz/fuzz_targets: a line per fuzz target, its name and its
# seed folders, separated by tabs, for scripts/fuzz to build and run.
function(klaricom_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY KLARICOM_FUZZ_TARGETS)
  set(text "")
  foreach(line ${targets})
    string(APPEND text "${line}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets "${text}")
endfunction()

# The layers declared FORMAT_OF kind so far, into out: what the one layer
# that knows every format (the table of formats) uses.
function(klaricom_formats_of kind out)
  get_property(formats GLOBAL PROPERTY KLARICOM_FORMATS_OF_${kind})
  set(${out} ${formats} PARENT_SCOPE)
endfunction()

# The folders a layer may include from: its own and those of every layer it
# uses, directly or not.
function(klaricom_reachable name out)
  set(seen "")
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_property(uses GLOBAL PROPERTY KLARICOM_USES_${current})
    foreach(used ${uses})
      get_property(known GLOBAL PROPERTY KLARICOM_FOLDER_${used} SET)
      if(known)
        list(APPEND todo ${used})
      endif()
    endforeach()
  endwhile()
  set(folders "")
  foreach(layer ${seen})
    get_property(folder GLOBAL PROPERTY KLARICOM_FOLDER_${layer})
    list(APPEND folders ${folder})
  endforeach()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

function(klaricom_check_layers)
  get_property(layers GLOBAL PROPERTY KLARICOM_LAYERS)
  get_property(declared_tests GLOBAL PROPERTY KLARICOM_TEST_SOURCES)
  get_property(declared_fuzz GLOBAL PROPERTY KLARICOM_FUZZ_SOURCES)
  set(owned "")
  foreach(layer ${layers})
    get_property(folder GLOBAL PROPERTY KLARICOM_FOLDER_${layer})
    list(APPEND owned ${folder})
  endforeach()
  foreach(layer ${layers})
    get_property(folder GLOBAL PROPERTY KLARICOM_FOLDER_${layer})
    klaricom_reachable(${layer} allowed)
    file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h
         ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*_test.cpp)
    foreach(test ${tests})
      if(NOT test IN_LIST declared_tests)
        message(FATAL_ERROR "${test} is not among the TESTS of ${layer}")
      endif()
    endforeach()
    file(GLOB targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*_fuzz.cpp)
    foreach(target ${targets})
      if(NOT target IN_LIST declared_fuzz)
        message(FATAL_ERROR "${target} is declared by no klaricom_fuzz() of ${folder}")
      endif()
    endforeach()
    list(FILTER files EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
    if(NOT files)
      continue()
    endif()
    set(stamp ${CMAKE_BINARY_DIR}/layers/${layer}.checked)
    string(REPLACE ";" "," allowed_list "${allowed}")
    string(REPLACE ";" "," owned_list "${owned}")
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} -DROOT=${PROJECT_SOURCE_DIR}
              "-DALLOWED=${allowed_list}" "-DOWNED=${owned_list}" "-DFILES=${files}"
              -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
      DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
      COMMENT "Checking the includes of ${layer}"
      VERBATIM)
    add_custom_target(${layer}_includes DEPENDS ${stamp})
    add_dependencies(${layer} ${layer}_includes)
  endforeach()
endfunction()
