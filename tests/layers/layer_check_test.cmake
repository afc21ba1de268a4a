# Each case writes a small tree (one file with the includes under test, the files they
# name, and what the build would tell the check of its targets) and runs the layer
# check on it: "refused" cases must fail naming the file (or the text after
# "refused:"), "accepted" ones must pass.
cmake_minimum_required(VERSION 3.20)

# Without graph lines a tree has the plug-in's include folder and the broker interface's.
set(DEFAULT_GRAPH "I|flowtap\\nI|interfaces/broker/include")
set(CORBEL_GRAPH "T|corbel|peers/corbel/src/plugin.cpp\\nL|corbel|broker_interface\\nT|broker_interface|interfaces/broker\\nO|broker_interface|interfaces/broker/include\\nI|flowtap\\nI|interfaces/broker/include")

# name | file in the tree | its include lines | expected | other files, comma-separated | graph lines
set(CASES
  "support_up_to_exit|flowtap/support/Config.h|#include \"exit/UserExit.h\"|refused|flowtap/exit/UserExit.h|"
  "binding_up_to_support|flowtap/binding/Lock.cpp|#include \"support/Logger.h\"|refused|flowtap/support/Logger.h|"
  "events_to_sibling_broker|flowtap/events/Writer.cpp|#include \"broker/CciString.h\"|refused|flowtap/broker/CciString.h|"
  "broker_to_sibling_events|flowtap/broker/Info.h|#include \"events/TTEvent.h\"|refused|flowtap/events/TTEvent.h|"
  "relative_path_upward|flowtap/events/Queue.h|#include \"../exit/UserExit.h\"|refused|flowtap/exit/UserExit.h|"
  "angle_brackets_spaced|flowtap/support/Host.cpp|  #  include <exit/UserExit.h>|refused|flowtap/exit/UserExit.h|"
  "nested_folder|flowtap/support/detail/Parse.cpp|#include \"events/Spool.h\"|refused|flowtap/events/Spool.h|"
  "escape_out_of_the_plugin|flowtap/events/Writer.cpp|#include \"../../ttserver/src/store/common/row_assembly.h\"|refused:not ttserver/src/store|ttserver/src/store/common/row_assembly.h|"
  "server_stage_backwards|ttserver/src/query/answer.cpp|#include \"../viewer/viewer.h\"|refused:not ttserver/src/viewer|ttserver/src/viewer/viewer.h|"
  "exit_to_every_layer_below|flowtap/exit/Flow.cpp|#include \"broker/X.h\"\\n#include \"events/Y.h\"\\n#include \"support/Z.h\"\\n#include \"binding/W.h\"|accepted|flowtap/broker/X.h,flowtap/events/Y.h,flowtap/support/Z.h,flowtap/binding/W.h|"
  "own_layer_and_outside|flowtap/events/Spool.cpp|#include \"events/Spool.h\"\\n#include \"tracking/tracking_api.h\"\\n#include <vector>|accepted|flowtap/events/Spool.h|"
  "events_to_the_record_log|flowtap/events/Spool.cpp|#include \"recordlog/record_log.h\"|accepted|recordlog/include/recordlog/record_log.h|I|flowtap\\nI|recordlog/include"
  "record_log_up_to_events|recordlog/src/record_log.cpp|#include \"events/Spool.h\"|refused|flowtap/events/Spool.h|"
  "interface_named_like_broker|flowtap/support/Iface.cpp|#include \"brokers/other.h\"|accepted||"
  "support_detail_beside_itself|flowtap/support/detail/Parse.cpp|#include \"events/Names.h\"|accepted|flowtap/support/detail/events/Names.h,flowtap/events/Names.h|"
  "broker_interface_is_not_the_broker_layer|flowtap/events/Exporter.cpp|#include <broker/plugin.h>|refused:not interfaces/broker|interfaces/broker/include/broker/plugin.h|"
  "interface_found_where_the_target_looks|peers/corbel/src/plugin.cpp|#include <broker/plugin.h>|accepted|interfaces/broker/include/broker/plugin.h,flowtap/broker/plugin.h|${CORBEL_GRAPH}"
  "file_in_no_part|newpart/a.cpp||refused:newpart/a.cpp lies in no part||"
  "link_back_arrow|ttwire/ttwire.cpp||refused:target wire links store|ttserver/src/store/store.cpp|T|wire|ttwire/ttwire.cpp\\nT|store|ttserver/src/store/store.cpp\\nL|wire|store"
  "link_to_test_only_target|ttserver/flowtrail/flowtrail.cpp||refused:links ttserver_test_internals, which only tests|ttserver/src/query/a.cpp|D|flowtrail|ttserver\\nT|flowtrail|ttserver/flowtrail/flowtrail.cpp\\nT|ttserver_test_internals|ttserver|ttserver/src\\nL|flowtrail|ttserver_test_internals"
  "fuzzer_builds_a_stage_and_links_test_only|fuzz/tls/fuzz.cpp||accepted|ttserver/src/ingest/reader.cpp|D|fuzz_tls|fuzz/tls\\nT|fuzz_tls|fuzz/tls/fuzz.cpp|ttserver/src/ingest/reader.cpp\\nT|ttserver_test_internals|ttserver|ttserver/src\\nL|fuzz_tls|ttserver_test_internals"
  "link_down_the_stages|ttserver/src/viewer/viewer.cpp||accepted|ttserver/src/query/answer.cpp|T|viewer|ttserver/src/viewer/viewer.cpp\\nT|query|ttserver/src/query/answer.cpp\\nL|viewer|query")

set(failures "")
foreach(case IN LISTS CASES)
  string(REPLACE "|" ";" fields "${case}")
  list(POP_FRONT fields name file text expected others)
  list(JOIN fields "|" graph)
  if(graph STREQUAL "")
    set(graph "${DEFAULT_GRAPH}")
  endif()
  string(REPLACE "\\n" "\n" text "${text}")
  string(REPLACE "\\n" "\n" graph "${graph}")
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/${file}" "${text}\n")
  string(REPLACE "," ";" others "${others}")
  foreach(other IN LISTS others)
    file(WRITE "${root}/${other}" "")
  endforeach()
  file(WRITE "${root}.graph" "${graph}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DGRAPH=${root}.graph -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err_flat "${err}")
  if(expected MATCHES "^refused")
    set(needle "${file} includes")
    if(expected MATCHES "^refused:(.*)$")
      set(needle "${CMAKE_MATCH_1}")
    endif()
    string(FIND "${err_flat}" "${needle}" named)
    if(rc EQUAL 0 OR named EQUAL -1)
      string(APPEND failures "${name}: expected a refusal naming '${needle}'; rc=${rc}\n${err}\n")
    endif()
  elseif(NOT rc EQUAL 0)
    string(APPEND failures "${name}: expected to pass; rc=${rc}\n${err}\n")
  endif()
endforeach()

# A missing tree and a missing graph are errors, not an empty pass.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK}/no_such_tree -P ${CHECK} RESULT_VARIABLE rc
  OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  string(APPEND failures "missing_root: the check passed on a folder that does not exist\n")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK}/support_up_to_exit -DGRAPH=${WORK}/no_such_graph -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  string(APPEND failures "missing_graph: the check passed without the graph it was given\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
