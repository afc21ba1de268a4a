# Fails when a layer of the plug-in includes a header of a layer it must not know.
# Run as a script: cmake -DROOT=<flowtap folder> [-DSTAMP=<file>] -P CheckLayers.cmake
# Every layer shares one include root, so the compiler cannot stop an upward include;
# this check does. A layer may include only the layers listed for it here (its own
# folder always). Keep this table and flowtap/README.md's "Layers" table in step.
cmake_minimum_required(VERSION 3.20)
set(LAYERS binding support broker events exit)
set(ALLOWED_binding "")
set(ALLOWED_support binding)
set(ALLOWED_broker support binding)
set(ALLOWED_events support binding)
set(ALLOWED_exit broker events support binding)

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "CheckLayers: ROOT must name the plug-in's folder (got '${ROOT}')")
endif()

set(violations "")
foreach(layer IN LISTS LAYERS)
  file(GLOB_RECURSE files "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.hpp" "${ROOT}/${layer}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" path "${line}")
      # "../exit/x.h" and "./exit/x.h" name the same layer as "exit/x.h".
      string(REGEX REPLACE "^(\\.\\.?/)+" "" path "${path}")
      string(REGEX MATCH "^[^/]+" first "${path}")
      if(first STREQUAL layer OR NOT first IN_LIST LAYERS OR first IN_LIST ALLOWED_${layer})
        continue()
      endif()
      file(RELATIVE_PATH shown "${ROOT}" "${file}")
      string(REPLACE ";" ", " below "${ALLOWED_${layer}}")
      if(NOT below)
        set(below "no other layer")
      endif()
      string(APPEND violations "  ${shown} includes ${path} (${layer} may include: ${below})\n")
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A layer of the plug-in includes a layer it must not know:\n${violations}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
