#include <gtest/gtest.h>

#include "native/companion/tovik_companion_subsystem.h"
#include "native/notch/notch_surface.h"
#include "native/platform/headless/headless_web_view.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

TEST(WorkspaceCompanion, LaunchMakesTheCompanionLoadsItsPageAndOffersItsOperations) {
  WorkspaceRig rig;
  HttpReply page;
  page.body = "<html>companion</html>";
  rig.server.setReply("/tovik.html", page);
  TovikController* made = nullptr;
  rig.delegate->attach(std::make_unique<TovikCompanionSubsystem>([&](TovikController& companion, TovikComposer&) {
    made = &companion;
    rig.ws->setCompanion(&companion);
  }));
  rig.launch();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->port, rig.server.port());
  EXPECT_EQ(rig.ws->talkKeys(), "Control + Option");

  // Onboarding from the workspace shows the companion with its page from the backend.
  AppOperations& ops = rig.delegate->operations();
  EXPECT_TRUE(ops.perform(AppOperation::showCompanionOnboarding));
  EXPECT_TRUE(made->visible());
  EXPECT_TRUE(made->onboarding());
  ASSERT_TRUE(rig.pump([&] { return rig.requestCount("/tovik.html") == 1 && !made->web()->isLoading(); }));
  EXPECT_EQ(made->web()->url(), rig.server.url("/tovik.html"));
  EXPECT_EQ(made->surface()->silhouette()->width, 460);

  // The workspace's tick drives the companion's hover without touching its open panel.
  rig.advance(0.5);
  EXPECT_TRUE(made->visible());

  EXPECT_TRUE(ops.perform(AppOperation::hideCompanion, Json{{"animated", false}}));
  EXPECT_FALSE(made->visible());
  EXPECT_FALSE(made->notchPanel()->isVisible());
  EXPECT_TRUE(ops.perform(AppOperation::closeComposer));

  // Termination shuts the companion down: its tick stops with the rest.
  rig.delegate->applicationWillTerminate();
  EXPECT_FALSE(made->web()->userContentController().hasHandler("quorvel"));
}

}  // namespace
}  // namespace qv
