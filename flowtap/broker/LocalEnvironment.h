// The queue destinations listed in a callback's local environment.
#pragma once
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

  void loadRoot();
  void loadDestination();
  void loadZKDestination();

 private:
  BrokerMessage* environment_;  // borrowed from the broker for the callback
  BrokerElement* root_;
  BrokerElement* destination_;
  BrokerElement* zkDestination_;
};

}  // namespace trelmon::domains::mb::userexit
