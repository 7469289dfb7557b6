#pragma once
// What the user is working in, sampled from the frontmost application.

#include <string>

namespace qv {

struct IntegrationSuggestionSample {
  std::string bundleID;
  std::string appName;  // shown on the suggestion, not matched
  std::string title;    // the focused window's title
  std::string host;     // the page's host in a known browser (lower case), else empty
  std::string path;     // that page's path, case kept; empty when host is

  IntegrationSuggestionSample() = default;
  // Lower-cases the host.
  IntegrationSuggestionSample(std::string bundleID, std::string appName = {}, std::string title = {},
                              std::string host = {}, std::string path = {});

  friend bool operator==(const IntegrationSuggestionSample&, const IntegrationSuggestionSample&) = default;
};

}  // namespace qv
