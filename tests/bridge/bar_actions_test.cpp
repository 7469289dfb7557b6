// The bar and onboarding actions the shell carries out, driven through the page intake.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "native/platform/headless/memory_secret_store.h"
#include "native/shell/native_coding_tools.h"
#include "tests/bridge/page_rig.h"
#include "tests/support/app_delegate_test_access.h"

namespace qv {
namespace {

using test::PageRig;
using PerformedCalls = std::vector<PageRig::Performed>;

TEST(BarActions, EachActionPerformsItsOperationsInOrder) {
  struct Case {
    Json message;
    PerformedCalls expected;
  };
  const Case cases[] = {
      {{{"action", "onboardingResume"}},
       {op::SetOnboardingDismissed{.dismissed = false}, op::ShowOnboarding{.resume = true}}},
      {{{"action", "onboardingStart"}}, {op::ShowOnboarding{.resume = false}}},
      {{{"action", "onboardingCollapse"}}, {op::CollapseOnboarding{}}},
      {{{"action", "onboardingLater"}}, {op::SetOnboardingDismissed{.dismissed = true}, op::HideOnboarding{}}},
      {{{"action", "onboardingTovik"}}, {op::HideOnboarding{}, op::ShowCompanionOnboarding{}}},
      {{{"action", "stopAll"}},
       {op::StopDesktop{.notify = true}, op::StopTovikSession{.cancelHold = true}, op::StopSpeech{.deliver = false}}},
      {{{"action", "hide"}},
       {op::StopDesktop{.notify = true}, op::StopTovikSession{.cancelHold = true}, op::HideCompanion{.animated = true},
        op::StopSpeech{.deliver = false}, op::HideWorkspace{.suppressHover = false, .idle = false}}},
      // Not from the bar page: only onboarding may send the avatar.
      {{{"action", "accountProfileAvatar"}, {"avatar", "data:x"}}, {}},
  };
  for (const auto& c : cases) {
    PageRig rig;
    rig.post(c.message);
    EXPECT_EQ(rig.performed, c.expected) << c.message.dump();
    if (c.message["action"] == "hide") {
      EXPECT_TRUE(AppDelegateTestAccess::barHidden(*rig.delegate));
      EXPECT_FALSE(rig.delegate->barPanel()->isVisible());
    }
  }
  // The workspace page may send none of them.
  PageRig rig;
  rig.post({{"action", "hide"}}, PageMessages::Sender::workspace);
  EXPECT_TRUE(rig.performed.empty());
  EXPECT_FALSE(AppDelegateTestAccess::barHidden(*rig.delegate));
}

TEST(BarActions, AvatarFromOnboardingOnlyAndWithinItsLimit) {
  PageRig rig;
  std::string exact(1'000'000, 'a');
  rig.post({{"action", "accountProfileAvatar"}, {"avatar", exact + "b"}}, PageMessages::Sender::onboarding);
  EXPECT_TRUE(rig.events.empty());
  rig.post({{"action", "accountProfileAvatar"}, {"avatar", exact}}, PageMessages::Sender::onboarding);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].first, "nativeProfileAvatar");
  EXPECT_EQ(rig.events[0].second, (Json{{"avatar", exact}}));
  EXPECT_EQ(rig.performed, (PerformedCalls{op::SetWorkspaceAvatar{.avatar = exact}, op::SendWorkspaceState{}}));
}

TEST(BarActions, AccountSessionRoundTripAndFailures) {
  PageRig rig;
  auto last = [&] { return rig.events.back(); };
  rig.post({{"action", "accountRead"}});
  EXPECT_EQ(last(), (std::pair<std::string, Json>{"nativeAccountSession", {{"session", nullptr}}}));

  rig.post({{"action", "accountWrite"}});  // no session: no answer at all
  EXPECT_EQ(rig.events.size(), 1u);
  Json session = {{"user", {{"id", "u1"}}}, {"access_token", "t"}, {"refresh_token", "r"}};
  rig.post({{"action", "accountWrite"}, {"session", session}});
  EXPECT_EQ(last(), (std::pair<std::string, Json>{"nativeAccountStored", {{"requestID", ""}}}));
  EXPECT_EQ(rig.performed, (PerformedCalls{op::RemoteAccountStored{.session = std::make_shared<const Json>(session)}}));
  rig.post({{"action", "accountRead"}});
  EXPECT_EQ(last().second, (Json{{"session", session}}));

  // A failing store: the clear is answered with the error, the link is stopped anyway and
  // the profile is left alone.
  auto& store = static_cast<MemorySecretStore&>(*rig.platform->secrets);
  store.failWith(MemorySecretStore::Op::remove, -25293);
  rig.performed.clear();
  rig.post({{"action", "accountClear"}, {"requestID", "r1"}});
  EXPECT_EQ(last().first, "nativeAccountStored");
  EXPECT_EQ(last().second["requestID"], "r1");
  EXPECT_TRUE(last().second.contains("error"));
  EXPECT_EQ(rig.performed, (PerformedCalls{op::StopRemoteLink{}}));

  // A failing read still completes onboarding.
  store.failWith(MemorySecretStore::Op::read, -25293);
  rig.performed.clear();
  rig.post({{"action", "onboardingDone"}});
  EXPECT_EQ(last().first, "nativeAccountSessionError");
  EXPECT_EQ(rig.performed,
            (PerformedCalls{op::SetOnboardingDismissed{.dismissed = true}, op::HideOnboarding{},
                            op::SetWorkspaceAvailable{.available = true},
                            op::ShowWorkspace{.expanded = false, .passive = false}, op::FlushPendingWorkspaceOpen{}}));
  EXPECT_FALSE(rig.delegate->barExpanded());

  store.failWith(MemorySecretStore::Op::read, 0);
  store.failWith(MemorySecretStore::Op::remove, 0);
  rig.performed.clear();
  rig.post({{"action", "accountClear"}});
  EXPECT_EQ(last().second, (Json{{"requestID", ""}}));
  EXPECT_EQ(rig.performed, (PerformedCalls{op::StopRemoteLink{}, op::ClearWorkspaceProfile{},
                                           op::SetWorkspaceAvailable{.available = false}, op::SendWorkspaceState{}}));
}

TEST(BarActions, SetupNotifyBarWindowAndPasteboard) {
  PageRig rig;
  rig.post({{"action", "setupPermission"}});
  rig.run();
  ASSERT_FALSE(rig.events.empty());
  EXPECT_EQ(rig.events.back().second["error"], "This setup option is unavailable.");
  rig.platform->permissions.login = LoginItemStatus::enabled;
  rig.post({{"action", "disableLogin"}});
  rig.run();
  EXPECT_EQ(rig.platform->permissions.login, LoginItemStatus::notRegistered);
  size_t snapshots = rig.events.size();
  rig.post({{"action", "setupStatus"}});
  rig.run();
  EXPECT_EQ(rig.events.size(), snapshots + 1);
  EXPECT_EQ(rig.events.back().first, "nativeSetupPermissions");
  rig.post({{"action", "notifyTask"}});  // no id: nothing
  rig.platform->permissions.notifications = NotificationAuthorization::authorized;
  rig.post({{"action", "notifyTask"}, {"id", "t1"}});
  rig.run();
  EXPECT_EQ(rig.platform->permissions.posted.size(), 1u);

  // Page coordinates (y down) onto the strip (y up) in the 86-point bar.
  rig.post({{"action", "dragRegion"}, {"x", 10}, {"y", 5}, {"width", 100}, {"height", 20}});
  double h = rig.delegate->barWebView()->bounds().height();
  EXPECT_EQ(AppDelegateTestAccess::dragHandle(*rig.delegate)->frame(), Rect(10, h - 25, 100, 20));
  rig.post({{"action", "dragRegion"}, {"x", 1}, {"y", 1}, {"width", 1}});
  EXPECT_EQ(AppDelegateTestAccess::dragHandle(*rig.delegate)->frame(), Rect(10, h - 25, 100, 20));

  rig.post({{"action", "resize"}, {"expanded", true}});
  EXPECT_TRUE(rig.delegate->barExpanded());
  rig.post({{"action", "resize"}});
  EXPECT_FALSE(rig.delegate->barExpanded());

  rig.platform->pasteboard.setString("before");
  rig.post({{"action", "copy"}});
  EXPECT_EQ(rig.platform->pasteboard.string(), "");
  rig.post({{"action", "copy"}, {"text", "hello"}});
  EXPECT_EQ(rig.platform->pasteboard.string(), "hello");

  bool quitAsked = false;
  rig.platform->application.onTerminate([&] { quitAsked = true; });
  rig.post({{"action", "quit"}});
  EXPECT_TRUE(quitAsked);
}

TEST(BarActions, FolderPicker) {
  PageRig rig;
  rig.platform->dialogs.scriptPanels({{true, {"/home/u/Projects"}}, {false, {}}});
  rig.post({{"action", "chooseFolder"}});
  EXPECT_TRUE(rig.delegate->barExpanded());
  ASSERT_EQ(rig.platform->dialogs.openPanels().size(), 1u);
  const OpenPanel& panel = rig.platform->dialogs.openPanels()[0];
  EXPECT_TRUE(panel.canChooseDirectories);
  EXPECT_FALSE(panel.canChooseFiles);
  EXPECT_EQ(panel.prompt, "Import folder");
  EXPECT_EQ(rig.performed, (PerformedCalls{op::LowerPanelsForModal{}, op::RestorePanelsAfterModal{}}));
  auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& [name, text] : rig.barCalls())
      if (name == "nativeFolder") out.push_back(text);
    return out;
  };
  EXPECT_EQ(folders(), std::vector<std::string>{"/home/u/Projects"});
  rig.clear();
  rig.post({{"action", "chooseFolder"}});  // cancelled: nothing
  EXPECT_TRUE(folders().empty());
}

// A sample application on disk: a bundle description and an executable.
std::filesystem::path makeApp(const std::filesystem::path& at, const std::string& id, bool executable = true,
                              const std::string& type = "APPL") {
  HeadlessBundleReader::describe(
      at, {{"CFBundleIdentifier", id}, {"CFBundlePackageType", type}, {"CFBundleExecutable", "run"}});
  std::ofstream(at / "Contents" / "MacOS" / "run") << "#!/bin/sh\n";
  ::chmod((at / "Contents" / "MacOS" / "run").c_str(), executable ? 0755 : 0644);
  return at;
}

TEST(CodingTools, IdentityChecks) {
  test::TempDir dir;
  HeadlessBundleReader bundles;
  auto codex = makeApp(dir / "Codex.app", "com.openai.codex");
  auto claude = makeApp(dir / "Claude.APP", "com.anthropic.claudefordesktop");
  std::filesystem::create_symlink(codex, dir / "link.app");
  auto id = NativeCodingTools::identity(dir / "link.app", std::nullopt, bundles);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (NativeCodingTools::Identity{{"tool", "codex"},
                                              {"app_path", std::filesystem::canonical(codex).string()},
                                              {"bundle_id", "com.openai.codex"},
                                              {"name", "Codex"}}));
  EXPECT_TRUE(NativeCodingTools::identity(claude, "claude", bundles));
  EXPECT_FALSE(NativeCodingTools::identity(codex, "claude", bundles));
  std::filesystem::create_directories(dir / "Plain.app");
  EXPECT_FALSE(NativeCodingTools::identity(dir / "Plain.app", std::nullopt, bundles));
  EXPECT_FALSE(NativeCodingTools::identity(makeApp(dir / "F.app", "com.openai.codex", true, "FMWK"), {}, bundles));
  EXPECT_FALSE(NativeCodingTools::identity(makeApp(dir / "N.app", "com.openai.codex", false), {}, bundles));
  EXPECT_FALSE(NativeCodingTools::identity(makeApp(dir / "O.app", "com.other.app"), {}, bundles));
  EXPECT_FALSE(NativeCodingTools::identity(makeApp(dir / "codex-folder", "com.openai.codex"), {}, bundles));
}

TEST(CodingTools, PickerAndDropAnswerThePage) {
  PageRig rig;
  auto codex = makeApp(rig.dir / "Codex.app", "com.openai.codex");
  auto other = makeApp(rig.dir / "Other.app", "com.other.app");
  auto last = [&] { return rig.events.back().second; };

  rig.post({{"action", "chooseCodingTool"}, {"tool", "Codex"}, {"requestID", "q"}});
  EXPECT_EQ(last(), (Json{{"error", "Choose Codex or Claude Code."}, {"source", "picker"}, {"requestID", "q"}}));
  EXPECT_TRUE(rig.platform->dialogs.openPanels().empty());

  rig.platform->dialogs.scriptPanels({{true, {codex}}, {true, {codex}}, {false, {}}});
  rig.post({{"action", "chooseCodingTool"}, {"tool", "claude"}, {"requestID", "q1"}});
  EXPECT_EQ(last(),
            (Json{{"error", "Choose the Claude app for Claude Code."}, {"source", "picker"}, {"requestID", "q1"}}));
  EXPECT_EQ(rig.platform->dialogs.openPanels().back().message,
            "Choose Claude. Claude Code uses the account you signed in with in its own app.");
  rig.post({{"action", "chooseCodingTool"}});
  EXPECT_EQ(last()["tool"], "codex");
  EXPECT_EQ(last()["source"], "picker");
  EXPECT_FALSE(last().contains("requestID"));
  rig.post({{"action", "chooseCodingTool"}, {"requestID", "q3"}});
  EXPECT_EQ(last(), (Json{{"cancelled", true}, {"source", "picker"}, {"requestID", "q3"}}));

  // Drops: an unsupported app alone is refused at entry; with a supported one both are
  // registered; a folder goes to the page as a path; plain files are left to the page.
  std::ofstream(rig.dir / "notes.txt") << "x";
  EXPECT_EQ(rig.web().dragEnter({other}), DragOperation::none);
  EXPECT_EQ(rig.web().dragEnter({other, codex}), DragOperation::copy);
  EXPECT_EQ(rig.web().dragEnter({rig.dir / "data"}), DragOperation::copy);
  EXPECT_EQ(rig.web().dragEnter({rig.dir / "notes.txt"}), DragOperation::none);
  rig.events.clear();
  EXPECT_TRUE(rig.web().drop({other, codex, rig.dir / "data"}));
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[0].second, (Json{{"error", "Only Codex and Claude Code apps can be added to the bar."},
                                        {"source", "drop"},
                                        {"requestID", ""}}));
  EXPECT_EQ(rig.events[1].second["source"], "drop");
  EXPECT_FALSE(rig.events[1].second.contains("requestID"));
  EXPECT_TRUE(rig.web().drop({rig.dir / "data"}));
  EXPECT_EQ(rig.barCalls().back(), (std::pair<std::string, std::string>{"nativeFolder", (rig.dir / "data").string()}));
  EXPECT_FALSE(rig.web().drop({rig.dir / "notes.txt"}));
}

}  // namespace
}  // namespace qv
