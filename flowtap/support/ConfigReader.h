// Reads "<installDir>/config/broxqavo.cfg" into the ConfigManager.
#pragma once
#include "support/Runnable.h"

namespace trelmon::domains::mb::userexit {

class ConfigReader : public Runnable {
 public:
  // Applies the file's settings; does nothing while no installation directory is set.
  void run() override;
  void stop() override {}
};

}  // namespace trelmon::domains::mb::userexit
