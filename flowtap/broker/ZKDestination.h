// One queue destination listed in a local environment.
#pragma once
#include <vector>

#include <boost/shared_ptr.hpp>

#include "broker/CciString.h"

namespace trelmon::domains::mb::userexit {

class ZKDestination {
 public:
  // Takes shares of both strings; either may be null.
  ZKDestination(const SharedString& queueName, const SharedString& queueManagerName);

  SharedString getQueueName() const;
  SharedString getQueueManagerName() const;

 private:
  SharedString queueName_;
  SharedString queueManagerName_;
};

typedef boost::shared_ptr<ZKDestination> ZKDestinationPtr;
typedef boost::shared_ptr<std::vector<ZKDestinationPtr> > ZKDestinationList;

}  // namespace trelmon::domains::mb::userexit
