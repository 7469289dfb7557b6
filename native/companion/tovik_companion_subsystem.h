#pragma once
// The companion as an application subsystem: the controller is made at the launch step for
// the companion, monitors from the next step, and shuts down at termination. It offers the
// companion's operations to the other subsystems.

#include <functional>
#include <memory>
#include <optional>

#include "native/bridge/app_host.h"
#include "native/companion/tovik_composer.h"
#include "native/companion/tovik_controller.h"

namespace qv {

class TovikCompanionSubsystem final : public AppSubsystem {
 public:
  // `created` runs once the controller exists, before monitoring starts: the owner installs
  // the callbacks it wants and hands the controller to its neighbours.
  explicit TovikCompanionSubsystem(std::function<void(TovikController&, TovikComposer&)> created = nullptr)
      : created_(std::move(created)) {}
  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;

 private:
  void create();

  AppHost* host_ = nullptr;
  using Needs = AppNeeds<op::CollapseOnboarding, op::HideOnboarding, op::HideWorkspace, op::StopTovikSession,
                         op::SetVoiceTalkKeys>;
  std::optional<Needs> needs_;  // set with host_
  std::function<void(TovikController&, TovikComposer&)> created_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<TovikController> controller_;
  std::unique_ptr<TovikComposer> composer_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
