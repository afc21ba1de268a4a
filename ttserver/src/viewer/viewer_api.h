// The viewer's JSON API over the store: list and search, one transaction, and the path
// of linked flows. It knows nothing of HTTP beyond decoded query parameters.
#pragma once
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/stitching.h"
#include "ttstore/store.h"

namespace trelmon::tt {

// Query parameters in the order given, names and values decoded.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// A request the viewer refuses, with the status and message it answers.
struct BadRequest {
  int status;
  std::string message;
};

// "a=1&b=x%20y" into its parameters ('+' is a space, as forms send it). Throws
// BadRequest for a malformed percent escape.
QueryParams parseQueryString(const std::string& text);

class ViewerApi {
 public:
  explicit ViewerApi(std::unique_ptr<StoreReader> store, StitchRules stitchRules = {})
      : stitchRules_(stitchRules), store_(std::move(store)) {}

  // Each answers one call or throws BadRequest (or the store's exception).
  nlohmann::json list(const QueryParams& params);
  nlohmann::json one(const QueryParams& params);
  nlohmann::json path(const QueryParams& params);
  // Per flow name: count, duration percentiles, errors.
  nlohmann::json flows(const QueryParams& params);
  // One flow name over time, and its slowest transactions.
  nlohmann::json flow(const QueryParams& params);
  // The store's size for /metrics.
  std::optional<uint64_t> storeBytes();
  // Its parts by state and newest event, for /metrics (none when it has no such figures).
  std::optional<StoreFigures> storeFigures();

 private:
  std::string nameOfKey(const std::string& key);  // with mutex_ held

  const StitchRules stitchRules_;
  std::mutex mutex_;  // guards store_: one query at a time on the viewer's connection
  std::unique_ptr<StoreReader> store_;
};

}  // namespace trelmon::tt
