// The node types and destination modes that the simulated broker has: what a
// scenario may name.
#pragma once
#include <string>
#include <string_view>

namespace brokersim {

bool knownNodeType(std::string_view type);
bool knownDestinationMode(std::string_view mode);

// "A, B, ..." for a message that names what is valid.
std::string nodeTypeList();
std::string destinationModeList();

}  // namespace brokersim
