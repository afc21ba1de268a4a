// The queue destinations listed in a callback's local environment.
#pragma once
#include <cstddef>
#include <type_traits>

#include "broker/ZKDestination.h"
#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

// Reads root / "Destination" / "ZK" / ("Defaults", "DestinationData"...).
class LocalEnvironment {
 public:
  explicit LocalEnvironment(BrokerMessage* environment);
  ~LocalEnvironment();
  LocalEnvironment(const LocalEnvironment&) = delete;
  LocalEnvironment& operator=(const LocalEnvironment&) = delete;

  // The "DestinationData" entries in document order, a missing name taken from
  // "Defaults"; null when there is none.
  ZKDestinationList getZKDestinations();
  // The destination of "Defaults", or null when there is no "Defaults".
  ZKDestinationPtr getZKDefaultDestination();

  // One destination's names, borrowed for the visit; either may be null.
  struct DestinationNames {
    const char* queueName;
    const char* queueManagerName;
  };
  // What getZKDestinations() lists, in the same order and with the same defaults,
  // handed to visit(const DestinationNames&) one at a time: the names live in
  // buffers of this call, so a callback that only copies them allocates nothing.
  // Returns the number of destinations visited.
  template <typename Visit>
  size_t forEachZKDestination(Visit&& visit) {
    using Target = std::remove_reference_t<Visit>;
    return visitZKDestinations(
        [](void* target, const DestinationNames& names) { (*static_cast<Target*>(target))(names); },
        &visit);
  }

  void loadRoot();
  void loadDestination();
  void loadZKDestination();

 private:
  typedef void (*DestinationVisitor)(void* target, const DestinationNames& names);
  size_t visitZKDestinations(DestinationVisitor visitor, void* target);

  BrokerMessage* environment_;  // borrowed from the broker for the callback
  BrokerElement* root_;
  BrokerElement* destination_;
  BrokerElement* zkDestination_;
};

}  // namespace trelmon::domains::mb::userexit
