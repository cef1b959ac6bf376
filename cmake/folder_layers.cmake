# Layers of a folder stack. A stack is a list of folders, each one layer: its
# code may include and link only its own layer and the layers declared below
# it. Every layer gets an include root of its own under the build tree that
# holds symbolic links to its own folder, the folders of the layers below it
# and the outside folders that the stack or the layer names, so an include of
# a higher layer ("webagent/server/client.h" from webagent/base) is not found.
# The source root itself is never on a layer's include path.
#
#   vnl_layer_stack(<stack> [SEES <folder>...] [INCLUDES <dir>...]
#                   [LIBS <library>...] [SELF_CONTAINED])
#       SEES: folders of the source tree that every layer sees (linked into
#       each root); INCLUDES: directories put on every layer's path as they
#       are (the shared records' include/); LIBS: libraries that every
#       library of the stack links. SELF_CONTAINED: each layer with those
#       below it must link on its own: the build links them into a shared
#       library with --no-undefined (the objects are then position
#       independent), so a call into a higher layer fails the build even
#       when it was declared by hand.
#   vnl_layer(<stack> <name> DIR <folder> [BELOW <layer>...] [SEES <folder>...])
#       BELOW names layers declared earlier (bottom up); what they see, this
#       layer sees.
#   vnl_layer_library(<stack> <layer> <target> <sources>... [LIBS <library>...])
#       an object library of the layer; it links the libraries of the layers
#       below it and LIBS (which must not be libraries of higher layers).
#   vnl_layer_stack_check(<stack>)
#       after every layer and library of the stack: configuration fails when
#       a library links a library of a layer not below its own, or when a
#       library it links puts the source root or a higher layer's folder on
#       the include path.
include_guard(GLOBAL)

set(VNL_FOLDER_LAYER_STAGE ${CMAKE_BINARY_DIR}/folder_layers)

function(vnl_layer_stack stack)
  cmake_parse_arguments(S "SELF_CONTAINED" "" "SEES;INCLUDES;LIBS" ${ARGN})
  get_property(known GLOBAL PROPERTY VNL_LAYER_STACKS)
  if(stack IN_LIST known)
    message(FATAL_ERROR "layer stack ${stack} declared twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY VNL_LAYER_STACKS ${stack})
  set_property(GLOBAL PROPERTY VNL_STACK_${stack}_SEES ${S_SEES})
  set_property(GLOBAL PROPERTY VNL_STACK_${stack}_INCLUDES ${S_INCLUDES})
  set_property(GLOBAL PROPERTY VNL_STACK_${stack}_LIBS ${S_LIBS})
  set_property(GLOBAL PROPERTY VNL_STACK_${stack}_SELF_CONTAINED ${S_SELF_CONTAINED})
endfunction()

function(vnl_layer stack name)
  cmake_parse_arguments(L "" "DIR" "BELOW;SEES" ${ARGN})
  get_property(stacks GLOBAL PROPERTY VNL_LAYER_STACKS)
  if(NOT stack IN_LIST stacks)
    message(FATAL_ERROR "layer ${name}: no layer stack ${stack}")
  endif()
  set(key VNL_STACK_${stack}_LAYER)
  get_property(known GLOBAL PROPERTY VNL_STACK_${stack}_LAYERS)
  if(name IN_LIST known)
    message(FATAL_ERROR "layer ${name} of ${stack} declared twice")
  endif()
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${L_DIR})
    message(FATAL_ERROR "layer ${name} of ${stack}: no folder ${L_DIR}")
  endif()
  get_property(common GLOBAL PROPERTY VNL_STACK_${stack}_SEES)
  set(below ${name})
  set(sees ${L_DIR} ${common} ${L_SEES})
  foreach(b ${L_BELOW})
    if(NOT b IN_LIST known)
      message(FATAL_ERROR "layer ${name} of ${stack}: layer ${b} below it is not declared (declare layers bottom up)")
    endif()
    get_property(bb GLOBAL PROPERTY ${key}_${b}_BELOW)
    get_property(bs GLOBAL PROPERTY ${key}_${b}_SEES)
    list(APPEND below ${bb})
    list(APPEND sees ${bs})
  endforeach()
  list(REMOVE_DUPLICATES below)
  list(REMOVE_DUPLICATES sees)
  set_property(GLOBAL APPEND PROPERTY VNL_STACK_${stack}_LAYERS ${name})
  set_property(GLOBAL PROPERTY ${key}_${name}_DIR ${L_DIR})
  set_property(GLOBAL PROPERTY ${key}_${name}_BELOW ${below})
  set_property(GLOBAL PROPERTY ${key}_${name}_SEES ${sees})
  set_property(GLOBAL PROPERTY ${key}_${name}_DIRECT ${L_BELOW})

  set(stage ${VNL_FOLDER_LAYER_STAGE}/${stack}/${name})
  file(REMOVE_RECURSE ${stage})
  foreach(folder ${sees})
    get_filename_component(parent ${stage}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${stage}/${folder} SYMBOLIC)
  endforeach()
endfunction()

function(vnl_layer_library stack layer target)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  set(key VNL_STACK_${stack}_LAYER)
  get_property(known GLOBAL PROPERTY VNL_STACK_${stack}_LAYERS)
  if(NOT layer IN_LIST known)
    message(FATAL_ERROR "library ${target}: no layer ${layer} in ${stack}")
  endif()
  add_library(${target} OBJECT ${L_UNPARSED_ARGUMENTS})
  get_property(includes GLOBAL PROPERTY VNL_STACK_${stack}_INCLUDES)
  # The layer's own root and the stack's outside directories; never the source root.
  set_property(TARGET ${target} PROPERTY INCLUDE_DIRECTORIES
               ${VNL_FOLDER_LAYER_STAGE}/${stack}/${layer} ${includes})
  get_property(alone GLOBAL PROPERTY VNL_STACK_${stack}_SELF_CONTAINED)
  if(alone)
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
  endif()
  get_property(common GLOBAL PROPERTY VNL_STACK_${stack}_LIBS)
  get_property(direct GLOBAL PROPERTY ${key}_${layer}_DIRECT)
  set(libs ${common} ${L_LIBS})
  foreach(b ${direct})
    get_property(bl GLOBAL PROPERTY ${key}_${b}_LIBS)
    list(APPEND libs ${bl})
  endforeach()
  target_link_libraries(${target} PUBLIC ${libs})
  set_property(GLOBAL APPEND PROPERTY ${key}_${layer}_LIBS ${target})
  set_property(GLOBAL PROPERTY VNL_LIBRARY_${target}_STACK ${stack})
  set_property(GLOBAL PROPERTY VNL_LIBRARY_${target}_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY VNL_STACK_${stack}_LIBRARIES ${target})
endfunction()

# The include directories that `target` and everything it links put on a
# compile line (generator expressions as written), into `out`.
function(_vnl_layer_interface_includes target out)
  set(seen)
  set(todo ${target})
  set(dirs)
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(inc ${t} INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(inc)
      list(APPEND dirs ${inc})
    endif()
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

function(vnl_layer_stack_check stack)
  set(key VNL_STACK_${stack}_LAYER)
  get_property(layers GLOBAL PROPERTY VNL_STACK_${stack}_LAYERS)
  get_property(libraries GLOBAL PROPERTY VNL_STACK_${stack}_LIBRARIES)
  foreach(target ${libraries})
    get_property(layer GLOBAL PROPERTY VNL_LIBRARY_${target}_LAYER)
    get_property(below GLOBAL PROPERTY ${key}_${layer}_BELOW)
    get_target_property(linked ${target} LINK_LIBRARIES)
    get_target_property(ilinked ${target} INTERFACE_LINK_LIBRARIES)
    set(outside)
    foreach(lib ${linked} ${ilinked})
      get_property(other_stack GLOBAL PROPERTY VNL_LIBRARY_${lib}_STACK)
      get_property(other GLOBAL PROPERTY VNL_LIBRARY_${lib}_LAYER)
      if(other_stack STREQUAL stack AND NOT other IN_LIST below)
        message(FATAL_ERROR "${stack} library ${target} (layer ${layer}) links ${lib} of layer ${other}, which is not below it")
      endif()
      if(NOT other_stack STREQUAL stack)
        list(APPEND outside ${lib})
      endif()
    endforeach()
    # What an outside library brings along must not open the tree again.
    foreach(lib ${outside})
      _vnl_layer_interface_includes(${lib} dirs)
      foreach(dir ${dirs})
        if(dir STREQUAL CMAKE_SOURCE_DIR OR dir STREQUAL "${CMAKE_SOURCE_DIR}/")
          message(FATAL_ERROR "${stack} library ${target}: ${lib} puts the source root on its include path")
        endif()
        foreach(l ${layers})
          get_property(d GLOBAL PROPERTY ${key}_${l}_DIR)
          if(NOT l IN_LIST below AND dir MATCHES "^${CMAKE_SOURCE_DIR}/${d}(/|$)")
            message(FATAL_ERROR "${stack} library ${target}: ${lib} puts ${d} of layer ${l}, not below ${layer}, on its include path")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()

  get_property(alone GLOBAL PROPERTY VNL_STACK_${stack}_SELF_CONTAINED)
  if(NOT alone)
    return()
  endif()
  # Each layer with the layers below it, linked on its own: an undefined
  # symbol names a call into a layer above.
  foreach(layer ${layers})
    get_property(below GLOBAL PROPERTY ${key}_${layer}_BELOW)
    set(objects)
    foreach(b ${below})
      get_property(bl GLOBAL PROPERTY ${key}_${b}_LIBS)
      list(APPEND objects ${bl})
    endforeach()
    if(NOT objects)
      continue()
    endif()
    set(check ${stack}_${layer}_alone)
    add_library(${check} SHARED)
    target_link_libraries(${check} PRIVATE ${objects})
    target_link_options(${check} PRIVATE -Wl,--no-undefined)
    set_target_properties(${check} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VNL_FOLDER_LAYER_STAGE}/${stack})
  endforeach()
endfunction()
