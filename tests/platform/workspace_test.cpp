#include <gtest/gtest.h>

#include "native/platform/headless/headless_workspace.h"

namespace qv {
namespace {

RunningApplication app(int pid, std::optional<std::string> bundle, std::optional<std::string> name,
                       ActivationPolicy policy = ActivationPolicy::regular) {
  RunningApplication a;
  a.pid = pid;
  a.bundleIdentifier = std::move(bundle);
  a.localizedName = std::move(name);
  a.activationPolicy = policy;
  return a;
}

TEST(HeadlessWorkspace, FrontmostAndActivation) {
  HeadlessWorkspace ws;
  EXPECT_FALSE(ws.frontmostApplication());
  ws.setFrontmost(app(10, "com.example.mail", "Mail"));
  ws.addRunningApplication(app(11, std::nullopt, std::nullopt, ActivationPolicy::prohibited));
  ws.addRunningApplication(app(12, std::nullopt, "Notes"));
  ASSERT_TRUE(ws.frontmostApplication());
  EXPECT_EQ(ws.frontmostApplication()->bundleIdentifier, "com.example.mail");
  EXPECT_FALSE(ws.activate(11));  // background only
  EXPECT_FALSE(ws.activate(99));  // not running
  EXPECT_TRUE(ws.activate(12));
  EXPECT_EQ(ws.frontmostApplication()->pid, 12);
  EXPECT_EQ(ws.activations(), (std::vector<int>{11, 99, 12}));
  EXPECT_EQ(ws.runningApplications().size(), 3u);
}

TEST(HeadlessWorkspace, OpensAndIcons) {
  HeadlessWorkspace ws;
  EXPECT_TRUE(ws.openURL("mailto:a@b.c"));
  ws.setOpenSucceeds(false);
  EXPECT_FALSE(ws.openFile("/tmp/x.txt"));
  EXPECT_EQ(ws.openedURLs(), (std::vector<std::string>{"mailto:a@b.c"}));
  std::vector<std::string> outcomes;
  auto note = [&](Result<void, std::string> opened) { outcomes.push_back(opened ? "opened" : opened.error()); };
  ws.openFiles({"/tmp/folder"}, "/Applications/Editor.app", note);
  ws.setOpenFilesError("no");
  ws.openFiles({"/tmp/folder"}, "/Applications/Editor.app", note);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"opened", "no"}));

  EXPECT_FALSE(ws.applicationLocation("com.example.none"));
  ws.installApplication("com.example.editor", "/Applications/Editor.app", HeadlessWorkspace::testIcon(32));
  ASSERT_EQ(ws.applicationLocation("com.example.editor"), std::filesystem::path("/Applications/Editor.app"));
  auto icon = ws.icon("/Applications/Editor.app");
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->valid());
  EXPECT_EQ(icon->width, 32);
}

}  // namespace
}  // namespace qv
