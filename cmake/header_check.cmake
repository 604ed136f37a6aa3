# zivora_check_headers(<library> <source root>): compiles every header in the
# library's folder as a unit of its own, included twice (so its guard is
# checked too), with the library's own include folders, definitions and
# options but without the precompiled header or the unity build, in which
# one file's includes cover another's. A header that leans on what its
# includer happened to include first then fails the build in every
# configuration. The units are compiled without optimisation or debug
# information: what is checked is that the header parses alone.
# Every library's check is a dependency of the target zivora_header_check.
if(NOT TARGET zivora_header_check)
  add_custom_target(zivora_header_check ALL)
endif()

function(zivora_check_headers library source_root)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT headers)
    return()
  endif()
  set(units)
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH included ${source_root} ${header})
    string(MAKE_C_IDENTIFIER "${included}" unit)
    set(unit ${CMAKE_BINARY_DIR}/header_check/${unit}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${included}\"\n#include \"${included}\"\n")
    list(APPEND units ${unit})
  endforeach()
  set(check header_check_${library})
  add_library(${check} OBJECT ${units})
  # The library's own flags, private ones included, and what it links.
  target_link_libraries(${check} PRIVATE ${library})
  target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>)
  target_compile_options(${check} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_OPTIONS> -O0 -g0)
  set_target_properties(${check} PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
  add_dependencies(zivora_header_check ${check})
endfunction()
