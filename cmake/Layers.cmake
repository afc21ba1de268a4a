# The one table of what each part of the tree may depend on, by including its headers
# or by linking its targets. A part is a folder; a file belongs to the deepest part
# that holds it. A part may always use itself; "*" lets it use every part (the
# tests, benchmarks and fuzzers stand above everything). cmake/CheckLayers.cmake
# enforces it over the whole tree. Keep flowtap/README.md's "Layers" and
# ttserver/README.md's stages in step with it.
#
# part | the parts it may use
set(TRELMON_LAYER_TABLE
  # The platform layer and what stands on it alone.
  "platform|"
  "mtcompat|platform"
  # The record log that both spools write: on the platform's file layer alone.
  "recordlog|platform"
  # Interfaces shared by two sides: they depend on nothing.
  "interfaces/broker|"
  "interfaces/tracking|"
  "interfaces/sequence|"
  # The plug-in's layers, each on those below; broker and events do not know each other.
  "flowtap/binding|platform mtcompat"
  "flowtap/support|flowtap/binding platform mtcompat"
  "flowtap/broker|flowtap/support flowtap/binding interfaces/broker platform mtcompat"
  "flowtap/events|flowtap/support flowtap/binding interfaces/tracking interfaces/sequence recordlog platform mtcompat"
  "flowtap/exit|flowtap/broker flowtap/events flowtap/support flowtap/binding interfaces/broker interfaces/tracking platform mtcompat"
  # The tracking library and the server share only the wire format.
  "ttwire|interfaces/tracking"
  "evsink|ttwire interfaces/tracking recordlog platform"
  # The server by stage: the store interface at the bottom, the commands on top.
  "ttserver/include|ttwire interfaces/tracking"
  "ttserver/src/store|ttserver/include ttwire interfaces/tracking"
  "ttserver/src/query|ttserver/include ttwire interfaces/tracking"
  "ttserver/src/operations|ttserver/include ttwire interfaces/tracking"
  "ttserver/src/ingest|ttserver/src/operations ttserver/include ttwire interfaces/tracking"
  "ttserver/src/viewer|ttserver/src/query ttserver/src/operations ttserver/include ttwire interfaces/tracking"
  "ttserver/src/export|ttserver/src/query ttserver/include ttwire interfaces/tracking"
  "ttserver/src/commands|ttserver/src/ingest ttserver/src/viewer ttserver/src/export ttserver/src/operations ttserver/src/query ttserver/src/store ttserver/include ttwire interfaces/tracking platform"
  "ttserver/flowtrail|ttserver/src/query ttserver/include ttwire interfaces/tracking"
  # The patch installer and the tools.
  "patcher|platform"
  "tools|patcher platform"
  # Stand-ins for what lies outside the system.
  "peers/corbel|interfaces/broker platform"
  "peers/brokersim|peers/corbel interfaces/broker interfaces/tracking platform"
  "peers/commonshared|interfaces/sequence platform"
  "peers/frontend|platform"
  "peers/product|platform"
  # Above everything.
  "tests|*"
  "bench|*"
  "fuzz|*"
  "examples|*")

# Targets that only the tests, benchmarks and fuzzers may link (they open a part's
# private headers).
set(TRELMON_TEST_ONLY_TARGETS ttserver_test_internals)
set(TRELMON_TEST_PARTS tests bench fuzz)

# Folders of the tree that hold no part (no sources of the product).
set(TRELMON_LAYER_OUTSIDE build .git scripts docs cmake)

# Reads the table into TRELMON_LAYER_PARTS and ALLOWED_<part> in the caller's scope.
macro(trelmon_read_layer_table)
  set(TRELMON_LAYER_PARTS "")
  foreach(row IN LISTS TRELMON_LAYER_TABLE)
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} part)
    math(EXPR after "${bar} + 1")
    string(SUBSTRING "${row}" ${after} -1 uses)
    string(REGEX REPLACE " +" ";" uses "${uses}")
    list(APPEND TRELMON_LAYER_PARTS "${part}")
    set("ALLOWED_${part}" "${uses}")
  endforeach()
endmacro()
