// LocalEnvironment: queue destinations of a queue output node in "list" mode.
#include "broker/LocalEnvironment.h"

#include <boost/make_shared.hpp>

#include "broker/CciXml.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// The class label that every trace in this file is written under.
const char kClassLabel[] = "class trelmon::domains::mb::userexit::LocalEnvironment";
// Room reserved up front for the destination list; a longer list still grows.
constexpr size_t kUsualDestinations = 8;

// The character value of the child name of element, or null when it is missing.
SharedString childValue(BrokerElement* element, const char* name) {
  // A missing child and a child without a value both give null, so callers cannot tell them apart
  // and apply the default in either case.
  BrokerElement* child = CciXml::findChild(element, name);
  return child != nullptr ? CciXml::getCharacterValue(child) : SharedString();
}

// childValue() into text, a buffer of the caller's scope.
const char* childText(BrokerElement* element, const char* name, LocalBrokerBuffer<char>& text) {
  BrokerElement* child = CciXml::findChild(element, name);
  return child != nullptr ? CciXml::getCharacterValue(child, text) : nullptr;
}

}  // namespace

// Only the handle is stored; root, "Destination" and "ZK" are found lazily and cached by the load
// methods.
LocalEnvironment::LocalEnvironment(BrokerMessage* environment)
    : environment_(environment), root_(nullptr), destination_(nullptr), zkDestination_(nullptr) {
  TraceScope trace(kClassLabel, "LocalEnvironment");
}

LocalEnvironment::~LocalEnvironment() { TraceScope trace(kClassLabel, "~LocalEnvironment"); }

// The root is fetched only while "Destination" has not yet been found; once it has, the root is
// not needed again.
void LocalEnvironment::loadRoot() {
  TraceScope trace(kClassLabel, "loadRoot");
  if (destination_ == nullptr && environment_ != nullptr) root_ = CciXml::getRoot(environment_);
}

void LocalEnvironment::loadDestination() {
  TraceScope trace(kClassLabel, "loadDestination");
  // Only a found element is cached, so a missing "Destination" (or "ZK" below) is searched for
  // again on every call.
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
  // A fresh object is built on each call; a "Defaults" without either name still gives a
  // destination whose missing names are null.
  BrokerElement* defaults = CciXml::findChild(zkDestination_, "Defaults");
  if (defaults == nullptr) return ZKDestinationPtr();
  return boost::make_shared<ZKDestination>(childValue(defaults, "queueName"),
                                           childValue(defaults, "queueManagerName"));
}

ZKDestinationList LocalEnvironment::getZKDestinations() {
  TraceScope trace(kClassLabel, "getZKDestinations");
  loadZKDestination();
  if (zkDestination_ == nullptr) return ZKDestinationList();
  // The defaults are read once before the loop rather than once for each entry.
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
      // Only a missing name is filled in: with a default queue manager "QM1", an entry holding
      // just queueName "A" becomes ("A", "QM1").
      if (!queueName) queueName = defaults->getQueueName();
      if (!queueManagerName) queueManagerName = defaults->getQueueManagerName();
    }
    list->push_back(boost::make_shared<ZKDestination>(queueName, queueManagerName));
  }
  // An empty list is returned as null, so callers test a single condition for "no destinations".
  return list->empty() ? ZKDestinationList() : list;
}

size_t LocalEnvironment::visitZKDestinations(DestinationVisitor visitor, void* target) {
  TraceScope trace(kClassLabel, "visitZKDestinations");
  loadZKDestination();
  if (zkDestination_ == nullptr) return 0;
  // queue and manager are reused for every entry, so the names handed to visitor are overwritten
  // by the next entry; the default buffers stay unchanged for the whole loop.
  LocalBrokerBuffer<char> defaultQueue, defaultManager, queue, manager;
  const char* defaultQueueName = nullptr;
  const char* defaultManagerName = nullptr;
  BrokerElement* defaults = CciXml::findChild(zkDestination_, "Defaults");
  if (defaults != nullptr) {
    defaultQueueName = childText(defaults, "queueName", defaultQueue);
    defaultManagerName = childText(defaults, "queueManagerName", defaultManager);
  }
  size_t visited = 0;
  for (BrokerElement* element = CciXml::findChild(zkDestination_, "DestinationData");
       element != nullptr; element = CciXml::findSibling(element, "DestinationData")) {
    DestinationNames names{childText(element, "queueName", queue),
                           childText(element, "queueManagerName", manager)};
    if (names.queueName == nullptr) names.queueName = defaultQueueName;
    if (names.queueManagerName == nullptr) names.queueManagerName = defaultManagerName;
    // target is the address of the caller's callable, which forEachZKDestination's captureless
    // lambda casts back and invokes.
    visitor(target, names);
    ++visited;
  }
  // A "ZK" element without entries gives 0 here, where getZKDestinations() gives null.
  return visited;
}

}  // namespace trelmon::domains::mb::userexit
