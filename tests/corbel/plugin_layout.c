/* The broker interface compiled as C: the layout C sees, for the C++ side to compare. */
#include <stddef.h>

#include "broker/plugin.h"

size_t plugin_layout_c(int which);

size_t plugin_layout_c(int which) {
  switch (which) {
    case 0: return sizeof(BrokerChar);
    case 1: return sizeof(BrokerString);
    case 2: return sizeof(BrokerInfoRecord);
    case 3: return sizeof(NodeInfoRecord);
    case 4: return sizeof(UserExitFunctionTable);
    case 5: return offsetof(UserExitFunctionTable, nodeCompletion);
    case 6: return sizeof(ByteArrayDescriptor);
    case 7: return sizeof(BrokerGmtTime);
    default: return 0;
  }
}
