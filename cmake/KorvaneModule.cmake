# korvane_module(korvane_ai.utils.disk_backend)
#
# Builds the sources in src/bindings/korvane_ai/utils/disk_backend/ into the
# extension module korvane_ai.utils.disk_backend, installs it at its package
# path, and mirrors it into ${CMAKE_BINARY_DIR}/pkg so a plain CMake build can
# be imported with PYTHONPATH=<build>/pkg (the fast development loop).
set(KORVANE_STAGE_DIR ${CMAKE_BINARY_DIR}/pkg)

# The package's empty __init__.py files, mirrored into the staging tree.
file(GLOB_RECURSE _korvane_inits CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
     ${CMAKE_SOURCE_DIR}/src/korvane_ai/__init__.py ${CMAKE_SOURCE_DIR}/src/korvane_ai/*/__init__.py)
foreach(_init IN LISTS _korvane_inits)
  configure_file(${CMAKE_SOURCE_DIR}/src/${_init} ${KORVANE_STAGE_DIR}/${_init} COPYONLY)
endforeach()

# The type stubs (<module>.pyi beside each extension module) and the py.typed
# marker, mirrored the same way; the wheel takes them from src/korvane_ai.
file(GLOB_RECURSE _korvane_stubs CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
     ${CMAKE_SOURCE_DIR}/src/korvane_ai/*.pyi ${CMAKE_SOURCE_DIR}/src/korvane_ai/py.typed)
foreach(_stub IN LISTS _korvane_stubs)
  configure_file(${CMAKE_SOURCE_DIR}/src/${_stub} ${KORVANE_STAGE_DIR}/${_stub} COPYONLY)
endforeach()

# korvane_module(<dotted name> [CORE <area>...]): CORE names folders of
# src/core whose kernels the module uses.
function(korvane_module dotted)
  cmake_parse_arguments(ARG "" "" "CORE" ${ARGN})
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(leaf "${relpath}" NAME)
  get_filename_component(pkgdir "${relpath}" DIRECTORY)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/bindings/${relpath}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "korvane_module(${dotted}): no sources in src/bindings/${relpath}")
  endif()
  pybind11_add_module(${dotted} MODULE ${sources})
  set_target_properties(${dotted} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${KORVANE_STAGE_DIR}/${pkgdir})
  target_compile_definitions(${dotted} PRIVATE KORVANE_MODULE_NAME=${leaf})
  target_link_libraries(${dotted} PRIVATE korvane_module_init korvane_glue korvane_core_common)
  # Every C++ frame of the module unwinds through src/glue/init/thread_end.cpp,
  # so a thread ended by the interpreter's exit runs none of its clean-ups.
  target_link_options(${dotted} PRIVATE "LINKER:--wrap=__gxx_personality_v0")
  foreach(_area IN LISTS ARG_CORE)
    target_link_libraries(${dotted} PRIVATE korvane_core_${_area})
  endforeach()
  install(TARGETS ${dotted} LIBRARY DESTINATION ${pkgdir})
endfunction()

# The package's migration files are data: mirrored into the staging tree at
# every build (removed files disappear too), installed with the package.
add_custom_target(korvane_migrations ALL
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KORVANE_STAGE_DIR}/korvane_ai/migrations
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/src/korvane_ai/migrations
          ${KORVANE_STAGE_DIR}/korvane_ai/migrations
  COMMENT "Staging korvane_ai/migrations")
