#include "native/links/integration_registry_entry.h"

#include <algorithm>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/links/native_deep_link.h"

namespace qv {
namespace {

// The member's strings of 1 to `length` characters (longer ones skipped, not cut), the
// first `limit` of them.
std::vector<std::string> strings(const Json& element, const char* key, size_t limit, size_t length) {
  std::vector<std::string> out;
  const Json* list = jsonArray(element, key);
  if (!list) return out;
  for (const Json& item : *list) {
    if (out.size() >= limit) break;
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    if (s.empty() || graphemeCount(s) > length) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

IntegrationRegistryEntry::IntegrationRegistryEntry(std::string id, std::string name, std::vector<std::string> useCases,
                                                   std::vector<std::string> hosts,
                                                   std::vector<std::string> pathPrefixes,
                                                   std::vector<std::string> bundleIDs,
                                                   std::vector<std::string> titleKeywords)
    : id(std::move(id)),
      name(std::move(name)),
      useCases(std::move(useCases)),
      hosts(std::move(hosts)),
      pathPrefixes(std::move(pathPrefixes)),
      bundleIDs(std::move(bundleIDs)),
      titleKeywords(std::move(titleKeywords)) {
  for (auto& h : this->hosts) h = toLower(h);
}

std::optional<IntegrationRegistryEntry> IntegrationRegistryEntry::fromJson(const Json& element) {
  auto id = jsonString(element, "integration_id");
  if (!id || !NativeDeepLink::matches(*id, "^[a-z0-9_-]{1,64}$")) return std::nullopt;
  std::string name = *id;
  if (auto display = jsonString(element, "display_name")) {
    std::string cut = graphemePrefix(*display, 80);
    if (!cut.empty()) name = std::move(cut);
  }
  std::vector<std::string> keywords = strings(element, "title_keywords", 20, 80);
  std::erase_if(keywords, [](const std::string& k) { return graphemeCount(k) < 3; });
  return IntegrationRegistryEntry(*id, std::move(name), strings(element, "use_cases", 6, 120),
                                  strings(element, "hosts", 20, 253), strings(element, "path_prefixes", 20, 200),
                                  strings(element, "bundle_ids", 20, 200), std::move(keywords));
}

std::vector<IntegrationRegistryEntry> IntegrationRegistryEntry::registry(const Json& reply) {
  std::vector<IntegrationRegistryEntry> out;
  const Json* entries = jsonArray(reply, "entries");
  if (!entries) return out;
  size_t n = std::min(entries->size(), maxEntries);
  for (size_t i = 0; i < n; ++i) {
    const Json& element = (*entries)[i];
    if (!element.is_object()) continue;
    if (auto entry = fromJson(element)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace qv
