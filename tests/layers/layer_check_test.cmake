# Each case writes one file into an otherwise empty plug-in tree and runs the layer
# check on it: "refused" cases must fail and name the file, "accepted" ones must pass.
cmake_minimum_required(VERSION 3.20)

# name | file in the tree | its include line | expected
set(CASES
  "support_up_to_exit|support/Config.h|#include \"exit/UserExit.h\"|refused"
  "binding_up_to_support|binding/Lock.cpp|#include \"support/Logger.h\"|refused"
  "events_to_sibling_broker|events/Writer.cpp|#include \"broker/CciString.h\"|refused"
  "broker_to_sibling_events|broker/Info.h|#include \"events/TTEvent.h\"|refused"
  "relative_path_upward|events/Queue.h|#include \"../exit/UserExit.h\"|refused"
  "angle_brackets_spaced|support/Host.cpp|  #  include <broker/plugin.h>|refused"
  "nested_folder|support/detail/Parse.cpp|#include \"events/Spool.h\"|refused"
  "exit_to_every_layer_below|exit/Flow.cpp|#include \"broker/X.h\"\n#include \"events/Y.h\"\n#include \"support/Z.h\"\n#include \"binding/W.h\"|accepted"
  "own_layer_and_outside|events/Spool.cpp|#include \"events/Spool.h\"\n#include \"tracking/tracking_api.h\"\n#include <vector>|accepted"
  "interface_named_like_broker|support/Iface.cpp|#include \"brokers/other.h\"|accepted")

set(failures "")
foreach(case IN LISTS CASES)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 text)
  list(GET fields 3 expected)
  string(REPLACE "\\n" "\n" text "${text}")
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/${file}" "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "refused")
    string(FIND "${err}" "${file} includes" named)
    if(rc EQUAL 0 OR named EQUAL -1)
      string(APPEND failures "${name}: expected a refusal naming ${file}; rc=${rc}\n${err}\n")
    endif()
  elseif(NOT rc EQUAL 0)
    string(APPEND failures "${name}: expected to pass; rc=${rc}\n${err}\n")
  endif()
endforeach()

# A missing plug-in folder is an error, not an empty pass.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK}/no_such_tree -P ${CHECK} RESULT_VARIABLE rc
  OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  string(APPEND failures "missing_root: the check passed on a folder that does not exist\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
