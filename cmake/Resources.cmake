# Windows resources of the executables: the application manifest
# (cmake/app.manifest, the same for every program) and a version resource
# made from the project's version, compiled by the toolchain's resource
# compiler.

set(ACLFERRY_COPYRIGHT "Copyright (c) 2026 The aclferry developers. MIT License.")

function(aclferry_add_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(RES_TARGET ${target})
  set(RES_DESCRIPTION "${description}")
  set(RES_COMPANY "The aclferry developers")
  set(RES_COPYRIGHT "${ACLFERRY_COPYRIGHT}")
  set(RES_MANIFEST "${PROJECT_SOURCE_DIR}/cmake/app.manifest")
  set(RES_VERSION_COMMAS
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${rc}" @ONLY)
  # The resource compiler reads the manifest; rebuild when it changes.
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${RES_MANIFEST}")
  target_sources(${target} PRIVATE "${rc}")
endfunction()
