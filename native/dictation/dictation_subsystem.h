#pragma once
// Attaches system dictation and page dictation to the application: the bar page's
// "dictate" action, the operations the neighbours call (stop page dictation, whether system
// dictation runs, Escape and silent cancel, the shortcut events of the companion), and page
// dictation stopping without delivery when the application terminates.

#include <memory>

#include "native/bridge/app_host.h"
#include "native/dictation/dictation_coordinator.h"
#include "native/dictation/page_dictation.h"

namespace qv {

class DictationSubsystem final : public AppSubsystem {
 public:
  DictationSubsystem();
  ~DictationSubsystem() override;
  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;

 private:
  friend struct DictationSubsystemTestAccess;

  // In order of use: the coordinator and page dictation go first.
  std::unique_ptr<OnDeviceDictation> dictation_;
  std::unique_ptr<DictationIndicator> indicator_;
  std::unique_ptr<DictationAX> ax_;
  std::unique_ptr<PageDictation> page_;
  std::unique_ptr<DictationCoordinator> coordinator_;
};

}  // namespace qv
