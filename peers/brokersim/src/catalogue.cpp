// The simulated broker's node types and destination modes: those a user exit tells
// apart and the broker's others, as the broker interface names them.
#include "catalogue.h"

#include <algorithm>
#include <iterator>

#include "broker/node_types.h"

namespace brokersim {

namespace {

template <size_t N, size_t M>
bool inEither(std::string_view name, const std::string_view (&first)[N],
              const std::string_view (&second)[M]) {
  return std::find(std::begin(first), std::end(first), name) != std::end(first) ||
         std::find(std::begin(second), std::end(second), name) != std::end(second);
}

template <size_t N, size_t M>
std::string listOf(const std::string_view (&first)[N], const std::string_view (&second)[M]) {
  std::string out;
  for (std::string_view name : first) out.append(out.empty() ? "" : ", ").append(name);
  for (std::string_view name : second) out.append(", ").append(name);
  return out;
}

}  // namespace

bool knownNodeType(std::string_view type) {
  return inEither(type, broker::kTrackedNodeTypes, broker::kOtherNodeTypes);
}

bool knownDestinationMode(std::string_view mode) {
  return inEither(mode, broker::kTrackedDestinationModes, broker::kOtherDestinationModes);
}

std::string nodeTypeList() { return listOf(broker::kTrackedNodeTypes, broker::kOtherNodeTypes); }

std::string destinationModeList() {
  return listOf(broker::kTrackedDestinationModes, broker::kOtherDestinationModes);
}

}  // namespace brokersim
