# The layers inside one agent folder, checked at configuration and at every
# build (tests/ folders aside):
#
#   frame.cpp and <agent>_groups.h   the frame; only the frame includes the
#                                    groups' header
#   <agent>_objects.h, <agent>_objects*.cpp, messages.h and the OBJECTS files
#                                    state, object helpers, device access;
#                                    they include none of the layers above
#   every other .cpp                 a group: of the folder it includes only
#                                    <agent>_objects.h, and of the project only
#                                    framework/, vnl/ and the SEES folders
#
#   vnl_agent_layers(<agent> [OBJECTS <file>...] [SEES <folder>...])

if(CMAKE_SCRIPT_MODE_FILE)
  # The build's check reads quoted words as words, as the configuration does.
  cmake_policy(VERSION 3.20)
endif()

set(VNL_AGENT_LAYER_STAGE ${CMAKE_BINARY_DIR}/agent_layers)

# Fails with every include of `dir`'s files that crosses its layers.
function(vnl_agent_layers_refuse root dir agent objects sees)
  file(RELATIVE_PATH folder ${root} ${dir})
  set(frame frame.cpp ${agent}_groups.h)
  set(lower ${agent}_objects.h messages.h ${objects})
  file(GLOB files RELATIVE ${dir} ${dir}/*.cpp ${dir}/*.h ${dir}/*.inc)
  foreach(f ${files})
    if(f MATCHES "^${agent}_objects.*\\.cpp$")
      list(APPEND lower ${f})
    endif()
  endforeach()
  set(found "")
  foreach(f ${files})
    list(FIND frame ${f} in_frame)
    list(FIND lower ${f} in_lower)
    if(in_frame GREATER -1)
      set(layer frame)
    elseif(in_lower GREATER -1)
      set(layer objects)
    elseif(f MATCHES "\\.cpp$")
      set(layer group)
    else()
      string(APPEND found "\n  ${folder}/${f}: in no layer (name it among the OBJECTS)")
      continue()
    endif()
    file(STRINGS ${dir}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      string(STRIP "${line}" line)
      if(inc MATCHES "^${folder}/([^/]+)$")
        set(local ${CMAKE_MATCH_1})
      elseif(NOT inc MATCHES "/")
        set(local ${inc})
      else()
        set(local "")
      endif()
      if(local STREQUAL "${agent}_groups.h" AND NOT f STREQUAL "frame.cpp")
        string(APPEND found "\n  ${folder}/${f}: ${line} (only the frame calls the groups)")
      elseif(layer STREQUAL "objects" AND local)
        list(FIND lower ${local} ok)
        if(ok EQUAL -1)
          string(APPEND found "\n  ${folder}/${f}: ${line} (the objects include nothing above them)")
        endif()
      elseif(layer STREQUAL "group" AND local AND NOT local STREQUAL "${agent}_objects.h")
        string(APPEND found "\n  ${folder}/${f}: ${line} (a group includes only ${agent}_objects.h of its folder)")
      elseif(layer STREQUAL "group" AND NOT local)
        set(seen FALSE)
        foreach(prefix framework vnl ${sees})
          if(inc MATCHES "^${prefix}/")
            set(seen TRUE)
          endif()
        endforeach()
        if(NOT seen)
          string(APPEND found "\n  ${folder}/${f}: ${line} (a group reaches the rest through ${agent}_objects.h)")
        endif()
      endif()
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "includes across the layers of agent ${agent}:${found}")
  endif()
endfunction()

function(vnl_agent_layers agent)
  cmake_parse_arguments(A "" "" "OBJECTS;SEES" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  vnl_agent_layers_refuse(${CMAKE_SOURCE_DIR} ${dir} ${agent} "${A_OBJECTS}" "${A_SEES}")
  # The same at every build, for an include added since the configuration.
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h ${dir}/*.inc)
  set(stamp ${VNL_AGENT_LAYER_STAGE}/${agent}.stamp)
  string(REPLACE ";" "," objects "${A_OBJECTS}")
  string(REPLACE ";" "," sees "${A_SEES}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DVNL_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DVNL_AGENT_DIR=${dir}
            -DVNL_AGENT=${agent} -DVNL_AGENT_OBJECTS=${objects} -DVNL_AGENT_SEES=${sees}
            -DVNL_STAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/agent_layers.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/agent_layers.cmake
    COMMENT "Checking the layers of agent ${agent}"
    VERBATIM)
  add_custom_target(vnl_agent_layers_${agent} ALL DEPENDS ${stamp})
endfunction()

# cmake -P: the build's check of one folder.
if(CMAKE_SCRIPT_MODE_FILE AND VNL_AGENT_DIR)
  string(REPLACE "," ";" objects "${VNL_AGENT_OBJECTS}")
  string(REPLACE "," ";" sees "${VNL_AGENT_SEES}")
  vnl_agent_layers_refuse(${VNL_SOURCE_DIR} ${VNL_AGENT_DIR} ${VNL_AGENT} "${objects}" "${sees}")
  file(TOUCH ${VNL_STAMP})
endif()
