/*
 * Passes the session's calls on to a TovikController through the TovikCompanionView interface,
 * holding no state besides the reference to it.
 */
#pragma once
// The companion controller as the assistant session sees it.

#include "native/companion/tovik_controller.h"
#include "native/session/tovik_session.h"

namespace qv {

class TovikControllerView final : public TovikCompanionView {
 public:
  explicit TovikControllerView(TovikController& controller) : controller_(controller) {}
  bool visible() const override { return controller_.visible(); }
  bool isHolding() const override { return controller_.isHolding(); }
  int32_t targetPID() const override { return controller_.targetPID(); }
  std::optional<uint32_t> displayID() const override { return controller_.displayID(); }
  // The ids are copied into the vector type that the interface asks for, so the returned list does
  // not follow later changes in the controller.
  std::vector<int64_t> excludedWindowIDs() const override {
    auto ids = controller_.excludedWindowIDs();
    return {ids.begin(), ids.end()};
  }
  std::string colorID() const override { return controller_.colorID(); }
  Color color() const override { return controller_.color(); }
  std::vector<Point> mark() const override { return controller_.mark(); }
  // The interface has no counterpart for the controller's second argument; payloads from the
  // session go in with false.
  void forward(const Json& payload) override { controller_.forward(payload, false); }
  void cancelHold() override { controller_.cancelHold(); }
  void hide(bool animated) override { controller_.hide(animated); }
  bool onboarding() const override { return controller_.onboarding(); }
  bool collapsed() const override { return controller_.collapsed(); }
  void show(TovikActivationSource source) override { controller_.show(source); }
  void expand(bool passive) override { controller_.expand(passive); }
  void setOnboarding(bool on) override { controller_.setOnboarding(on); }

 private:
  // Not owned: the controller must outlive this view, since the methods use it without a check.
  TovikController& controller_;
};

}  // namespace qv
