#pragma once
// Attaches the live voice engine to the application: its events go to the pages as
// "nativeVoice" (all but the tool events), the bar page's voice actions drive it, and it
// stops without its closing report when the application terminates.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/bridge/app_host.h"
#include "native/net/tls_options.h"
#include "native/voice/realtime_voice.h"

namespace qv {

class LiveVoiceSubsystem final : public AppSubsystem {
 public:
  struct Settings {
    std::string realtimeHost = RealtimeVoice::defaultRealtimeHost;
    TlsOptions tls;
  };

  LiveVoiceSubsystem();
  explicit LiveVoiceSubsystem(Settings settings);
  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;

  // Present once attached.
  RealtimeVoice* liveVoice() const { return voice_.get(); }
  // Hears every event, the tool events included, after the pages.
  void listen(std::function<void(const Json&)> listener) { listeners_.push_back(std::move(listener)); }

  // Statuses that reach the assistant session only, never the pages.
  static bool isToolStatus(const std::string& status);

 private:
  Settings settings_;
  std::unique_ptr<RealtimeVoice> voice_;
  std::vector<std::function<void(const Json&)>> listeners_;
};

}  // namespace qv
