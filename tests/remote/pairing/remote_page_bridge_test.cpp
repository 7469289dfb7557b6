/*
 * Checks how a link snapshot becomes what a web page receives. pageState makes a copy with texts
 * cut and stripped, unusable ids filtered out and lists capped; stateScript turns that same state
 * into one JavaScript statement, or into nothing when a text is not UTF-8. The script test
 * compares against pageState, so it covers the transport and leaves the cleaning rules to the
 * first test.
 */
#include "native/remote/pairing/remote_page_bridge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "native/base/json.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

RemoteDeviceInfo device(std::string id, std::string name = "Phone") {
  return RemoteDeviceInfo{std::move(id), std::move(name), "ios", "pair", {"view"}, "2026-12-14T06:00:00Z", "active"};
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(RemotePageBridge, MakesThePageSafeCopy) {
  RemoteLinkSnapshot s;
  s.enabled = true;
  s.paused = true;
  // Known states match by exact case, so this becomes "offline".
  s.connection = "ONLINE";
  // Each character is two bytes: the cut to 80 counts characters and leaves 160 bytes.
  s.macName = repeat("\u00e9", 90);
  s.arrowColor = "#ff0000ffff0000ff00";
  for (int i = 0; i < 60; ++i) s.devices.push_back(device(std::to_string(i).insert(0, 1, 'd')));
  // One character over the 128 accepted below, then a dot, then an empty id: these three devices
  // are dropped.
  s.devices[1].deviceId = std::string(129, 'a');
  s.devices[2].deviceId = "a.b";
  s.devices[3].deviceId = "";
  s.devices[4].scopes = {"chat", "view", "chat", "unknown"};
  s.devices[4].name = "\u201c \u201d";
  s.devices[4].lastSeenAt.reset();
  s.devices[5].lastSeenAt = std::string(50, '9');
  s.devices[6].deviceId = std::string(128, 'a');
  for (int i = 0; i < 150; ++i)
    s.audit.push_back(RemoteAuditEntry{std::string(45, 'T'), "Ana\nB", std::string(70, 'c'), std::string(500, 's')});
  s.removed = true;
  s.screenEnabled = true;
  s.screenSession = RemoteScreenLive{"d7", "\u200bPixel\u200b", true};

  RemoteLinkSnapshot p = RemotePageBridge::pageState(s);
  EXPECT_TRUE(p.enabled && p.paused && p.removed && p.screenEnabled);
  EXPECT_EQ(p.connection, "offline");
  EXPECT_EQ(p.macName, repeat("\u00e9", 80));
  EXPECT_EQ(p.arrowColor, "#ff0000ffff0000f");
  // The cap of 50 comes before the id filter: d0 to d49 less the three bad ids gives 47. Filtering
  // first would give 50 devices, ending at d52.
  ASSERT_EQ(p.devices.size(), 47u);
  EXPECT_EQ(p.devices[0].deviceId, "d0");
  EXPECT_EQ(p.devices[1].deviceId, "d4");
  EXPECT_EQ(p.devices[1].scopes, (std::vector<std::string>{"view", "chat"}));
  EXPECT_EQ(p.devices[1].name, "Unnamed phone");
  EXPECT_FALSE(p.devices[1].lastSeenAt);
  EXPECT_EQ(p.devices[2].lastSeenAt, std::string(40, '9'));
  EXPECT_EQ(p.devices[3].deviceId, std::string(128, 'a'));
  EXPECT_EQ(p.devices.back().deviceId, "d49");
  ASSERT_EQ(p.audit.size(), 100u);
  EXPECT_EQ(p.audit[0], (RemoteAuditEntry{std::string(40, 'T'), "AnaB", std::string(64, 'c'), std::string(200, 's')}));
  ASSERT_TRUE(p.screenSession);
  EXPECT_EQ(*p.screenSession, (RemoteScreenLive{"d7", "Pixel", true}));

  Json page = p.toJson();
  EXPECT_TRUE(page["devices"][1]["last_seen_at"].is_null());

  for (std::string known : {"off", "connecting", "online", "offline"}) {
    s.connection = known;
    EXPECT_EQ(RemotePageBridge::pageState(s).connection, known);
  }
  // A bad id drops the whole session, not just the id.
  s.screenSession->deviceId = "bad id";
  EXPECT_FALSE(RemotePageBridge::pageState(s).screenSession);
}

// The statement as a page runs it: the page's function receives the page-safe state.
TEST(RemotePageBridge, ScriptCarriesTheStateAsJsonText) {
  RemoteLinkSnapshot s;
  s.connection = "online";
  // Characters that could end a JavaScript string, a line or an enclosing script element early if
  // left unescaped.
  s.macName = "Ana's \"Mac\" \\ </script>\n\u2028line";
  s.devices.push_back(device("d1", "Ana\u2019s phone"));
  auto script = RemotePageBridge::stateScript(s);
  ASSERT_TRUE(script);
  // There are two layers: an array literal holds one string, [0] takes it out, and JSON.parse
  // reads the state from it. The ?. makes the call do nothing while the page has not defined the
  // function.
  const std::string prefix = "window.qvRemoteState?.(JSON.parse((";
  const std::string suffix = ")[0]))";
  ASSERT_EQ(script->substr(0, prefix.size()), prefix);
  ASSERT_EQ(script->substr(script->size() - suffix.size()), suffix);
  EXPECT_EQ(script->find('\n'), std::string::npos);
  auto array = parseJson(script->substr(prefix.size(), script->size() - prefix.size() - suffix.size()));
  ASSERT_TRUE(array && array->is_array() && array->size() == 1u && (*array)[0].is_string());
  auto state = parseJson((*array)[0].get<std::string>());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, RemotePageBridge::pageState(s).toJson());

  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  test::TempDir dir;
  auto path = dir.path() / "page.js";
  // The statement runs twice: before the function exists it must do nothing, afterwards it prints
  // the state. The unnamed stream closes at the end of this C++ statement, so the file is complete
  // before node reads it.
  std::ofstream(path) << "const window = {};\n"
                      << *script << ";\n"
                      << "window.qvRemoteState = (s) => process.stdout.write(JSON.stringify(s));\n"
                      << *script << ";\n";
  FILE* pipe = popen(("node '" + path.string() + "'").c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0);
  auto received = parseJson(out);
  ASSERT_TRUE(received) << out;
  EXPECT_EQ(*received, RemotePageBridge::pageState(s).toJson());
}

TEST(RemotePageBridge, NoScriptForTextThatIsNotUtf8) {
  RemoteLinkSnapshot s;
  s.connection = "online";
  s.devices.push_back(device("d1"));
  // Neither byte can occur in UTF-8. The rest of the device is valid, so this field alone must
  // prevent the script.
  s.devices[0].platform = "\xff\xfe";
  EXPECT_FALSE(RemotePageBridge::stateScript(s));
}

}  // namespace
}  // namespace qv
