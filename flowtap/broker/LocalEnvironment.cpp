// LocalEnvironment: queue destinations of a queue output node in "list" mode.
#include "broker/LocalEnvironment.h"

#include <boost/make_shared.hpp>

#include "broker/CciXml.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::LocalEnvironment";
constexpr size_t kUsualDestinations = 8;

// The character value of the child name of element, or null when it is missing.
SharedString childValue(BrokerElement* element, const char* name) {
  BrokerElement* child = CciXml::findChild(element, name);
  return child != nullptr ? CciXml::getCharacterValue(child) : SharedString();
}

}  // namespace

LocalEnvironment::LocalEnvironment(BrokerMessage* environment)
    : environment_(environment), root_(nullptr), destination_(nullptr), zkDestination_(nullptr) {
  TraceScope trace(kClassLabel, "LocalEnvironment");
}

LocalEnvironment::~LocalEnvironment() { TraceScope trace(kClassLabel, "~LocalEnvironment"); }

void LocalEnvironment::loadRoot() {
  TraceScope trace(kClassLabel, "loadRoot");
  if (destination_ == nullptr && environment_ != nullptr) root_ = CciXml::getRoot(environment_);
}

void LocalEnvironment::loadDestination() {
  TraceScope trace(kClassLabel, "loadDestination");
  if (destination_ != nullptr) return;
  loadRoot();
  if (root_ != nullptr) destination_ = CciXml::findChild(root_, "Destination");
}

void LocalEnvironment::loadZKDestination() {
  TraceScope trace(kClassLabel, "loadZKDestination");
  if (zkDestination_ != nullptr) return;
  loadDestination();
  if (destination_ != nullptr) zkDestination_ = CciXml::findChild(destination_, "ZK");
}

ZKDestinationPtr LocalEnvironment::getZKDefaultDestination() {
  TraceScope trace(kClassLabel, "getZKDefaultDestination");
  loadZKDestination();
  if (zkDestination_ == nullptr) return ZKDestinationPtr();
  BrokerElement* defaults = CciXml::findChild(zkDestination_, "Defaults");
  if (defaults == nullptr) return ZKDestinationPtr();
  return boost::make_shared<ZKDestination>(childValue(defaults, "queueName"),
                                           childValue(defaults, "queueManagerName"));
}

ZKDestinationList LocalEnvironment::getZKDestinations() {
  TraceScope trace(kClassLabel, "getZKDestinations");
  loadZKDestination();
  if (zkDestination_ == nullptr) return ZKDestinationList();
  ZKDestinationPtr defaults = getZKDefaultDestination();
  // The vector and its count in one block, with room for a usual list: growing it
  // one destination at a time cost more than reading the destinations.
  ZKDestinationList list = boost::make_shared<std::vector<ZKDestinationPtr>>();
  list->reserve(kUsualDestinations);
  for (BrokerElement* element = CciXml::findChild(zkDestination_, "DestinationData");
       element != nullptr; element = CciXml::findSibling(element, "DestinationData")) {
    SharedString queueName = childValue(element, "queueName");
    SharedString queueManagerName = childValue(element, "queueManagerName");
    if (defaults) {
      if (!queueName) queueName = defaults->getQueueName();
      if (!queueManagerName) queueManagerName = defaults->getQueueManagerName();
    }
    list->push_back(boost::make_shared<ZKDestination>(queueName, queueManagerName));
  }
  return list->empty() ? ZKDestinationList() : list;
}

}  // namespace trelmon::domains::mb::userexit
