#include "native/companion/tovik_companion_subsystem.h"

#include "native/bridge/local_service.h"
#include "native/companion/shortcut_operations.h"
#include "native/platform/application.h"

namespace qv {

void TovikCompanionSubsystem::attach(AppHost& host, AppLifecycle& lifecycle, PageActions& /*actions*/) {
  host_ = &host;
  composer_ =
      std::make_unique<TovikComposer>(TovikComposer::Services{*host.platform().windows, host.platform().screens});
  lifecycle.add(AppPhase::launchAfterHotKey, LaunchAfterHotKeyOrder::createCompanion, "createCompanion",
                anchor_.bind([this] { create(); }));
  lifecycle.add(AppPhase::launchAfterHotKey, LaunchAfterHotKeyOrder::startCompanionMonitoring,
                "startCompanionMonitoring", anchor_.bind([this] {
                  if (controller_) controller_->startMonitoring();
                }));
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::shutdownCompanion, "shutdownCompanion",
                anchor_.bind([this] {
                  if (controller_) controller_->shutdown();
                }));

  AppOperations& ops = host.operations();
  needs_.emplace(ops.need<Needs>("companion"));
  ops.offer<op::ShowCompanionOnboarding>(anchor_.bind([this](const op::ShowCompanionOnboarding&) {
    if (!controller_) return;
    controller_->setOnboarding(true);
    controller_->show(TovikActivationSource::manual);
  }));
  ops.offer<op::HideCompanion>(anchor_.bind([this](const op::HideCompanion& a) {
    if (controller_) controller_->hide(a.animated);
  }));
  ops.offer<op::CloseComposer>(anchor_.bind([this](const op::CloseComposer&) { composer_->close(); }));
  ops.offer<op::ResetShortcutTaps>(anchor_.bind([this](const op::ResetShortcutTaps&) {
    if (controller_) controller_->resetShortcutTaps();
  }));
  // Nothing before the controller exists, so askers fall back to their defaults.
  ops.offer<op::ShortcutTrigger>([this](const op::ShortcutTrigger& a) -> std::optional<ShortcutTrigger> {
    if (!controller_) return std::nullopt;
    return controller_->shortcuts()[a.slot];
  });
  ops.offer<op::CompanionTint>([this](const op::CompanionTint&) -> std::optional<Color> {
    if (!controller_) return std::nullopt;
    return controller_->color();
  });
}

void TovikCompanionSubsystem::create() {
  if (controller_) return;
  const Platform& p = host_->platform();
  // The platform owns the defaults for the life of the application.
  defaults_ = std::shared_ptr<UserDefaults>(p.defaults, [](UserDefaults*) {});
  controller_ = std::make_shared<TovikController>(
      static_cast<int>(host_->localService().port()),
      TovikController::Services{*p.windows, p.webViews, host_->mainQueue(), host_->clock(), p.screens, p.systemEvents,
                                p.keyboard, p.keyEvents, p.workspace, p.application, p.windowList, p.accessibility},
      std::make_shared<UserDefaultsColorStorage>(defaults_), std::make_shared<UserDefaultsShortcutStorage>(defaults_));

  // A fresh activation puts the other notch panels away and ends a running session; a talk
  // hold that started it stays. The onboarding notch is collapsed before it goes, so it does
  // not come back open, unless the companion shows its own onboarding.
  controller_->onActivation = anchor_.bind([this](TovikActivationSource source) {
    const Needs& ops = *needs_;
    if (!controller_->onboarding()) ops.perform(op::CollapseOnboarding{});
    ops.perform(op::HideOnboarding{});
    ops.perform(op::HideWorkspace{.suppressHover = false, .idle = false});
    ops.perform(op::StopTovikSession{.cancelHold = source != TovikActivationSource::hotkey});
    controller_->forward(Json{{"type", "state"}, {"status", "idle"}, {"detail", ""}});
  });
  if (created_) created_(*controller_, *composer_);
  // The voice engine names the stored talk keys from the start, not only after a change.
  needs_->perform(op::SetVoiceTalkKeys{.keys = controller_->shortcuts()[ShortcutSlot::talk].spoken()});
}

}  // namespace qv
