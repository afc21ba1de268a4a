# Compiler warnings, visibility and folder helpers shared by every component.
function(trelmon_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wformat=2)
endfunction()

# A shared library of ours exports only what it marks itself.
function(trelmon_hidden target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, so that
# tests, benchmarks and fuzz targets of a component add themselves.
macro(trelmon_add_subfolders)
  file(GLOB _trelmon_subfolders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_trelmon_dir IN LISTS _trelmon_subfolders)
    if(IS_DIRECTORY ${_trelmon_dir} AND EXISTS ${_trelmon_dir}/CMakeLists.txt)
      add_subdirectory(${_trelmon_dir})
    endif()
  endforeach()
endmacro()
