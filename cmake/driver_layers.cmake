# Layers of the drivers, one stack of cmake/folder_layers.cmake: a layer is
# one folder; its code may include and link only the layers declared below
# it. Each layer's include root (under the build tree) holds its own
# folder, the folders of the layers below it, platform/ddi and the few
# outside folders it names, so a "driver/<layer>/..." include of a higher
# layer is not found. driver/shared is the bottom layer of all three
# drivers.
#
#   vnl_driver_layer(<name> DIR <folder> [BELOW <layer>...] [SEES <folder>...])
#       BELOW names layers declared earlier; what they see, this layer sees.
#   vnl_driver_library(<layer> <target> <sources>... [LIBS <libraries>...])
#       an object library of the layer; it links the libraries of the layers
#       below it, the driver interface vnl_ddi and LIBS (which must not be
#       driver layers).
#   vnl_driver_stack(<variable> <layer>...)
#       the libraries of the layers named and of every layer below them,
#       for a program that links a layer with what it stands on.
#   vnl_driver_layers_check()
#       after every layer and library: refuses any driver library that links
#       a library of a layer not below its own (or an outside library that
#       opens the tree again), and any include of the simulator (sim/...) in
#       a product file of driver/, mpdriver/ or platform/ (tests/ folders
#       aside), at configuration and at every build.

set(VNL_LAYER_STAGE ${CMAKE_BINARY_DIR}/driver_layers)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  include(${CMAKE_CURRENT_LIST_DIR}/folder_layers.cmake)
  vnl_layer_stack(driver SEES platform/ddi INCLUDES ${CMAKE_SOURCE_DIR}/include LIBS vnl_ddi)
endif()

function(vnl_driver_layer name)
  vnl_layer(driver ${name} ${ARGN})
endfunction()

function(vnl_driver_library layer target)
  vnl_layer_library(driver ${layer} ${target} ${ARGN})
endfunction()

function(vnl_driver_stack variable)
  vnl_layer_stack_libraries(driver libs ${ARGN})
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
  vnl_layer_stack_check(driver)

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
  get_property(libraries GLOBAL PROPERTY VNL_STACK_driver_LIBRARIES)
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
