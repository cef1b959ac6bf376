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
#   vnl_driver_layers_check()
#       after every layer and library: refuses any driver library that links
#       a library of a layer not below its own.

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
endfunction()
