# The layers of the source tree. Each folder is one library, declared with
# klaricom_layer(), which names the layers it may use; klaricom_check_layers()
# then makes every library's build fail when one of its files includes a
# header of a folder that it may not use (directly or through the layers it
# uses). Tests and fuzz targets (*_test.cpp, *_fuzz.cpp) may include anything.

set_property(GLOBAL PROPERTY KLARICOM_LAYERS "")

# klaricom_layer(NAME [INTERFACE] [FORMAT_OF kind] SOURCES files... USES layers...
#                LIBRARIES libs...)
# A format of a kind (an archive format under the archive kind) uses that
# kind's layer and no other, so that no format knows another: FORMAT_OF
# names the kind, and USES is refused beside it. The formats of a kind are
# listed, in the order their folders are added, by klaricom_formats_of().
function(klaricom_layer name)
  cmake_parse_arguments(L "INTERFACE" "FORMAT_OF" "SOURCES;USES;LIBRARIES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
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
