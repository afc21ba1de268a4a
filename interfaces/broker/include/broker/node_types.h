// The broker's node type names and the values of an output node's "destinationMode"
// attribute, spelled once for the broker and its plug-ins. C++ only; the plug-in
// interface itself (plugin.h) is plain C.
#pragma once
#include <string_view>

namespace broker {

// Node types that a user exit tells apart, in the order of its node kinds 1 to 14.
inline constexpr std::string_view kTrackedNodeTypes[] = {
    "ComOrvikZKInputNode",          "ComOrvikZKOutputNode",
    "ComOrvikZKGetNode",            "ComOrvikJMSClientInputNode",
    "ComOrvikJMSClientOutputNode",  "ComOrvikJMSClientReplyNode",
    "ComOrvikWSInputNode",          "ComOrvikWSRequestNode",
    "ComOrvikWSReplyNode",          "ComOrvikSOAPInputNode",
    "ComOrvikSOAPRequestNode",      "ComOrvikSOAPReplyNode",
    "ComOrvikSOAPAsyncRequestNode", "ComOrvikSOAPAsyncResponseNode",
};

// The broker's other node types: a user exit sees them as of an unknown kind (0).
inline constexpr std::string_view kOtherNodeTypes[] = {"ComOrvikComputeNode", "ComOrvikFileInputNode"};

// Destination modes that a user exit tells apart, in the order of its modes 1 to 3.
inline constexpr std::string_view kTrackedDestinationModes[] = {"fixed", "reply", "list"};

// The broker's other destination modes: a user exit sees them as no mode (0).
inline constexpr std::string_view kOtherDestinationModes[] = {"bulk"};

}  // namespace broker
