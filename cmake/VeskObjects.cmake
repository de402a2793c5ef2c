# vesk_relocatable(NAME SOURCES src... [DEFINITIONS def...])
#
# Builds the sources as an object library NAME-obj and links its objects with
# `ld -r` into one relocatable NAME.o in the build tree's lib/ folder, so that
# every module ships as a single .o that other programs can link.
function(vesk_relocatable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINITIONS" ${ARGN})
  add_library(${name}-obj OBJECT ${ARG_SOURCES})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name}-obj PRIVATE ${ARG_DEFINITIONS})
  endif()
  set(out ${CMAKE_BINARY_DIR}/lib/${name}.o)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
    COMMAND ${CMAKE_LINKER} -r -o ${out} $<TARGET_OBJECTS:${name}-obj>
    DEPENDS ${name}-obj $<TARGET_OBJECTS:${name}-obj>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking relocatable object ${name}.o")
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

# Agent modules are built into the library the debugged program loads: the
# in-process build flag selects their agent variants.
function(vesk_agent_relocatable name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  vesk_relocatable(${name} SOURCES ${ARG_SOURCES} DEFINITIONS IN_PROCESS_AGENT)
  target_compile_options(${name}-obj PRIVATE -fvisibility=hidden)
endfunction()
