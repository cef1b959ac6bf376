# Layers of the drivers. A layer is one folder; its code may include and
# link only the layers declared below it. Each layer gets an include root of
# its own under the build tree that holds symbolic links to its own folder,
# the folders of the layers below it and the few outside folders it names,
# so a "driver/<layer>/..." include of a higher layer is not found.
#
#   vnl_driver_layer(<name> DIR <folder> [BELOW <layer>...] [SEES <folder>...])
#       BELOW names layers declared earlier; what they see, this layer sees.
#   vnl_driver_library(<layer> <target> <sources>... [LIBS <libraries>...])
#       an object library of the layer; it links the libraries of the layers
#       below it and LIBS (which must not be driver layers).
#   vnl_driver_stack(<variable> <layer>...)
#       the libraries of the layers named and of every layer below them,
#       for a program that links a layer with what it stands on.
#   vnl_driver_layers_check()
#       after every layer and library: refuses any driver library that links
#       a library of a layer not below its own, and any include of the
#       simulator (sim/...) in a product file of driver/, mpdriver/ or
#       platform/ (tests/ folders aside), at configuration and at every build.

set(VNL_LAYER_STAGE ${CMAKE_BINARY_DIR}/driver_layers)

function(vnl_driver_layer name)
  cmake_parse_arguments(L "" "DIR" "BELOW;SEES" ${ARGN})
  get_property(known GLOBAL PROPERTY VNL_LAYERS)
  if(name IN_LIST known)
    message(FATAL_ERROR "driver layer ${name} declared twice")
  endif()
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${L_DIR})
    message(FATAL_ERROR "driver layer ${name}: no folder ${L_DIR}")
  endif()
  set(below ${name})
  set(sees ${L_DIR} platform/ddi ${L_SEES})
  foreach(b ${L_BELOW})
    if(NOT b IN_LIST known)
      message(FATAL_ERROR "driver layer ${name}: layer ${b} below it is not declared (declare layers bottom up)")
    endif()
    get_property(bb GLOBAL PROPERTY VNL_LAYER_${b}_BELOW)
    get_property(bs GLOBAL PROPERTY VNL_LAYER_${b}_SEES)
    list(APPEND below ${bb})
    list(APPEND sees ${bs})
  endforeach()
  list(REMOVE_DUPLICATES below)
  list(REMOVE_DUPLICATES sees)
  set_property(GLOBAL APPEND PROPERTY VNL_LAYERS ${name})
  set_property(GLOBAL PROPERTY VNL_LAYER_${name}_BELOW ${below})
  set_property(GLOBAL PROPERTY VNL_LAYER_${name}_SEES ${sees})
  set_property(GLOBAL PROPERTY VNL_LAYER_${name}_DIRECT ${L_BELOW})

  set(stage ${VNL_LAYER_STAGE}/${name})
  file(REMOVE_RECURSE ${stage})
  foreach(folder ${sees})
    get_filename_component(parent ${stage}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${stage}/${folder} SYMBOLIC)
  endforeach()
endfunction()

function(vnl_driver_library layer target)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  get_property(known GLOBAL PROPERTY VNL_LAYERS)
  if(NOT layer IN_LIST known)
    message(FATAL_ERROR "driver library ${target}: no layer ${layer}")
  endif()
  add_library(${target} OBJECT ${L_UNPARSED_ARGUMENTS})
  # The layer's own root and the shared records; never the source root.
  set_property(TARGET ${target} PROPERTY INCLUDE_DIRECTORIES
               ${VNL_LAYER_STAGE}/${layer} ${CMAKE_SOURCE_DIR}/include)
  get_property(direct GLOBAL PROPERTY VNL_LAYER_${layer}_DIRECT)
  set(libs ${L_LIBS})
  foreach(b ${direct})
    get_property(bl GLOBAL PROPERTY VNL_LAYER_${b}_LIBS)
    list(APPEND libs ${bl})
  endforeach()
  target_link_libraries(${target} PUBLIC vnl_ddi ${libs})
  set_property(GLOBAL APPEND PROPERTY VNL_LAYER_${layer}_LIBS ${target})
  set_property(GLOBAL PROPERTY VNL_LIBRARY_LAYER_${target} ${layer})
  set_property(GLOBAL APPEND PROPERTY VNL_LAYER_LIBRARIES ${target})
endfunction()

function(vnl_driver_stack variable)
  set(libs "")
  foreach(layer ${ARGN})
    get_property(below GLOBAL PROPERTY VNL_LAYER_${layer}_BELOW)
    if(NOT below)
      message(FATAL_ERROR "vnl_driver_stack: no layer ${layer}")
    endif()
    foreach(b ${below})
      get_property(bl GLOBAL PROPERTY VNL_LAYER_${b}_LIBS)
      list(APPEND libs ${bl})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  set(${variable} ${libs} PARENT_SCOPE)
endfunction()

# The product files of the folders that must not reach the simulator.
set(VNL_NO_SIM_FOLDERS driver mpdriver platform)

# Fails with every product file among `files` that includes a sim/ header.
function(vnl_refuse_sim_includes root files)
  set(found "")
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]sim/")
    if(lines)
      file(RELATIVE_PATH rel ${root} ${f})
      list(GET lines 0 first)
      string(STRIP "${first}" first)
      string(APPEND found "\n  ${rel}: ${first}")
    endif()
  endforeach()
  if(found)
    message(FATAL_ERROR "the simulator included by product files of driver/, mpdriver/ or platform/ "
      "(they reach the machine only through platform/ddi):${found}")
  endif()
endfunction()

function(vnl_driver_layers_check)
  get_property(libraries GLOBAL PROPERTY VNL_LAYER_LIBRARIES)
  foreach(target ${libraries})
    get_property(layer GLOBAL PROPERTY VNL_LIBRARY_LAYER_${target})
    get_property(below GLOBAL PROPERTY VNL_LAYER_${layer}_BELOW)
    get_target_property(linked ${target} LINK_LIBRARIES)
    get_target_property(ilinked ${target} INTERFACE_LINK_LIBRARIES)
    foreach(lib ${linked} ${ilinked})
      get_property(other GLOBAL PROPERTY VNL_LIBRARY_LAYER_${lib})
      if(other AND NOT other IN_LIST below)
        message(FATAL_ERROR "driver library ${target} (layer ${layer}) links ${lib} of layer ${other}, which is not below it")
      endif()
    endforeach()
  endforeach()

  set(globs "")
  foreach(folder ${VNL_NO_SIM_FOLDERS})
    foreach(ext c cpp h hpp)
      list(APPEND globs ${CMAKE_SOURCE_DIR}/${folder}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${globs})
  set(product "")
  foreach(f ${found})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(NOT rel MATCHES "(^|/)tests/")
      list(APPEND product ${f})
    endif()
  endforeach()
  vnl_refuse_sim_includes(${CMAKE_SOURCE_DIR} "${product}")
  # The same at every build, for an include added since the configuration.
  set(list_file ${VNL_LAYER_STAGE}/product_files.txt)
  string(REPLACE ";" "\n" text "${product}")
  file(WRITE ${list_file} "${text}\n")
  set(stamp ${VNL_LAYER_STAGE}/no_sim_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DVNL_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DVNL_PRODUCT_FILES=${list_file}
            -DVNL_STAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/driver_layers.cmake
    DEPENDS ${product} ${CMAKE_SOURCE_DIR}/cmake/driver_layers.cmake
    COMMENT "Checking that driver/, mpdriver/ and platform/ include no simulator header"
    VERBATIM)
  add_custom_target(vnl_no_sim_includes ALL DEPENDS ${stamp})
  get_property(libraries GLOBAL PROPERTY VNL_LAYER_LIBRARIES)
  foreach(target ${libraries})
    add_dependencies(${target} vnl_no_sim_includes)
  endforeach()
endfunction()

# cmake -P: the build's check of the product files.
if(CMAKE_SCRIPT_MODE_FILE AND VNL_PRODUCT_FILES)
  file(STRINGS ${VNL_PRODUCT_FILES} files)
  vnl_refuse_sim_includes(${VNL_SOURCE_DIR} "${files}")
  file(TOUCH ${VNL_STAMP})
endif()
