// ZKDestination: a queue name and a queue manager name.
#include "broker/ZKDestination.h"

namespace trelmon::domains::mb::userexit {

ZKDestination::ZKDestination(const SharedString& queueName, const SharedString& queueManagerName)
    : queueName_(queueName), queueManagerName_(queueManagerName) {}

SharedString ZKDestination::getQueueName() const { return queueName_; }

SharedString ZKDestination::getQueueManagerName() const { return queueManagerName_; }

}  // namespace trelmon::domains::mb::userexit
