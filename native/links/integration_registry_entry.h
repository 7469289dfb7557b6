#pragma once
// One integration of the backend's registry, with the signs that tell us the user works with
// it: web hosts (narrowed by path prefixes), application bundle ids and window-title keywords.

#include <optional>
#include <string>
#include <vector>

#include "native/base/json_fwd.h"

namespace qv {

struct IntegrationRegistryEntry {
  std::string id;
  std::string name;
  std::vector<std::string> useCases;
  std::vector<std::string> hosts;  // lower case
  std::vector<std::string> pathPrefixes;
  std::vector<std::string> bundleIDs;
  std::vector<std::string> titleKeywords;

  IntegrationRegistryEntry() = default;
  // Stores every value as given, except that hosts are lower-cased.
  IntegrationRegistryEntry(std::string id, std::string name, std::vector<std::string> useCases = {},
                           std::vector<std::string> hosts = {}, std::vector<std::string> pathPrefixes = {},
                           std::vector<std::string> bundleIDs = {}, std::vector<std::string> titleKeywords = {});

  // One element of the reply's "entries", bounded; nothing when its id is not valid.
  [[nodiscard]] static std::optional<IntegrationRegistryEntry> fromJson(const Json& element);
  // The reply of GET /api/integrations?view=registry: the first 500 elements of "entries"
  // that make entries, in reply order.
  static std::vector<IntegrationRegistryEntry> registry(const Json& reply);

  static constexpr size_t maxEntries = 500;

  friend bool operator==(const IntegrationRegistryEntry&, const IntegrationRegistryEntry&) = default;
};

}  // namespace qv
