/*
 * Drives IntegrationSuggestionMonitor on a manual clock and executor with headless accessibility
 * and workspace services. Switching the monitor on asks for a registry and leaves two timers
 * pending: one samples the frontmost application, the other asks for the registry again. Samples
 * pass through the policy, and a prompt is written to the state file before onSuggest runs. The
 * tests also cover reloading that file, keeping unreadable copies of it, and ending the timers on
 * stop or destruction.
 */
#include "native/links/integration_suggestion_monitor.h"

#include <gtest/gtest.h>

#include "native/base/file.h"
#include "native/platform/headless/headless_accessibility.h"
#include "native/platform/headless/headless_workspace.h"
#include "tests/support/kept_files.h"
#include "tests/support/manual_executor.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

constexpr int kPid = 300;

// Member order matters: file is built from dir and main from clock, so each must be declared after
// what it uses. The callbacks capture the fixture, so a monitor must not outlive it; the tests
// hold monitors in locals for that reason.
class Monitor : public ::testing::Test {
 protected:
  Monitor() {
    RunningApplication app;
    app.pid = kPid;
    app.bundleIdentifier = "com.example.notes";
    app.localizedName = "Notes";
    ws.setFrontmost(app);
    ws.installApplication("com.example.notes", "/Applications/Notes.app", HeadlessWorkspace::testIcon(32));
  }
  std::unique_ptr<IntegrationSuggestionMonitor> make() {
    auto m = std::make_unique<IntegrationSuggestionMonitor>(
        file, IntegrationSuggestionMonitor::Services{main, clock, ax, ws, 1});
    m->onRefreshRegistry = [this] { ++refreshes; };
    m->onSuggest = [this](const IntegrationRegistryEntry& e, const IntegrationSuggestionSample& s,
                          const std::optional<std::string>& icon) {
      // The file is read inside the callback because only its contents at that moment can show
      // whether the save came first.
      suggestions.push_back({e.id, s.appName, icon.has_value(), readFile(file).value_or("")});
    };
    return m;
  }
  // Switches on and moves past the quiet period, with a registry in place.
  std::unique_ptr<IntegrationSuggestionMonitor> running() {
    auto m = make();
    m->setEnabled(true);
    // Moves the enabling time back 1000 seconds, past the policy's 600 second quiet period,
    // without running the clock and its timers.
    m->policy.state.enabledAt -= 1000;
    // onRefreshRegistry only counts calls in this fixture, so the registry has to be put in place
    // by hand.
    m->registry = {IntegrationRegistryEntry("notes", "Notes", {}, {}, {}, {"com.example.notes"})};
    m->context = [] { return IntegrationSuggestionContext(); };
    return m;
  }

  struct Suggested {
    std::string id, appName;
    bool icon;
    std::string fileAtThatTime;
  };
  test::TempDir dir;
  std::filesystem::path file = dir / "integration-suggestions.json";
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessAccessibility ax;
  HeadlessWorkspace ws;
  int refreshes = 0;
  std::vector<Suggested> suggestions;
};

TEST_F(Monitor, StartsOnlyWhenOnAndOnlyOnce) {
  auto m = make();
  EXPECT_FALSE(m->enabled());
  m->start();
  EXPECT_FALSE(m->running());
  EXPECT_EQ(refreshes, 0);
  EXPECT_FALSE(std::filesystem::exists(file));  // creation and start write nothing

  m->setEnabled(true);
  EXPECT_TRUE(m->running());
  // A second start must not ask for the registry again or add timers, hence one refresh and two
  // pending tasks.
  m->start();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(main.pending(), 2u);
  EXPECT_TRUE(IntegrationSuggestionState::fromData(*readFile(file)).enabled);

  // The registry is asked for again after 21600 seconds, which is six hours.
  clock.advance(21600);
  EXPECT_EQ(refreshes, 2);
  m->setEnabled(false);
  EXPECT_FALSE(m->running());
  EXPECT_EQ(main.pending(), 0u);
}

TEST_F(Monitor, ShowsAfterTheDwellSavesThenSuggests) {
  auto m = running();
  clock.advance(10);  // first sighting
  EXPECT_TRUE(suggestions.empty());
  // The second tick comes 10 seconds after the first sighting, which exceeds the policy's 9.5
  // second dwell.
  clock.advance(10);
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0].id, "notes");
  EXPECT_EQ(suggestions[0].appName, "Notes");
  EXPECT_TRUE(suggestions[0].icon);
  // The prompt was saved before the application heard of it.
  auto saved = IntegrationSuggestionState::fromData(suggestions[0].fileAtThatTime);
  EXPECT_EQ(saved.lastPromptAtByToolkit.count("notes"), 1u);
  clock.advance(100);  // spacing holds everything back now
  EXPECT_EQ(suggestions.size(), 1u);
}

TEST_F(Monitor, WithoutOnSuggestThePromptStillCounts) {
  auto m = running();
  // The prompt is recorded even with nobody listening, so spacing and the daily cap still apply.
  m->onSuggest = nullptr;
  clock.advance(20);
  EXPECT_EQ(m->policy.state.recentPromptTimestamps.size(), 1u);
}

TEST_F(Monitor, TicksThatMustNotSample) {
  auto m = running();
  // Without a context callback a tick returns before it asks accessibility for anything.
  m->context = nullptr;
  clock.advance(30);
  EXPECT_EQ(ax.requestCount(), 0u);

  m->context = [] {
    IntegrationSuggestionContext c;
    c.accessibility = false;
    return c;
  };
  ax.setTrusted(false);
  clock.advance(30);
  EXPECT_EQ(ax.requestCount(), 0u);

  // Untrusted by the system although the context says yes: held back, nothing asked.
  m->context = [] { return IntegrationSuggestionContext(); };
  clock.advance(30);
  EXPECT_EQ(ax.requestCount(), 0u);
  EXPECT_TRUE(suggestions.empty());

  // After stop and start no sample is taken until a registry arrives again.
  ax.setTrusted(true);
  m->stop();
  EXPECT_TRUE(m->registry.empty());
  m->start();
  // One request came from setEnabled in running(), the second from this start. The stop emptied
  // the registry, so the three ticks that follow have nothing to match against.
  EXPECT_EQ(refreshes, 2);
  clock.advance(30);
  EXPECT_EQ(ax.requestCount(), 0u);
}

TEST_F(Monitor, StateSurvivesAndSnoozesSave) {
  {
    auto m = make();
    m->setEnabled(true);
    m->snooze("notes", IntegrationSuggestionPolicy::notNowSnooze);
    m->neverAsk("mail");
    m->neverAsk("Bad Id");
  }
  auto again = make();
  EXPECT_TRUE(again->enabled());
  // The clock has not moved since the snooze, so the end is exactly now plus 259200 seconds, or
  // three days.
  EXPECT_EQ(again->policy.state.snoozedUntilByToolkit.at("notes"), clock.now() + 259200);
  EXPECT_EQ(again->policy.state.neverAskToolkitSlugs, std::vector<std::string>{"mail"});

  // A file deleted behind its back is written whole at the next save.
  std::filesystem::remove(file);
  again->neverAsk("docs");
  auto state = IntegrationSuggestionState::fromData(*readFile(file));
  EXPECT_EQ(state.neverAskToolkitSlugs, (std::vector<std::string>{"mail", "docs"}));
}

TEST_F(Monitor, AnUnreadableStateFileIsKeptBeforeTheNextSave) {
  // One text is valid JSON of the wrong type, the other an object cut short. Both load as the
  // default state, and the next save would lose the original text if it were not kept aside.
  for (std::string text : {R"(["s3cret"])", R"({"neverAskToolkitSlugs": ["mail")"}) {
    ASSERT_TRUE(atomicWrite(file, text).ok());
    auto m = make();
    EXPECT_FALSE(m->enabled());
    m->neverAsk("docs");
    auto kept = test::keptCopies(dir.path(), file.filename().string());
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(readFile(kept[0]), text);
    // Removing the kept copy lets the next round expect exactly one again.
    std::filesystem::remove(kept[0]);
  }
}

TEST_F(Monitor, TimersEndWhenTheMonitorIsReleased) {
  auto m = running();
  EXPECT_EQ(main.pending(), 2u);
  m.reset();
  EXPECT_EQ(main.pending(), 0u);
  // 30000 seconds is beyond the six hour refresh, so a surviving timer of either kind would have
  // fired.
  clock.advance(30000);  // nothing runs, nothing crashes
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(suggestions.empty());
}

}  // namespace
}  // namespace qv
