/*
 * Exercises the decision logic that turns an application sample into a suggestion, with time
 * passed in as plain seconds. match() picks a registry entry, suppression() reports conditions
 * that hold back all prompts, and ineligibility() reports why one matched entry may not be
 * offered. observe() combines them and keeps a candidate until it has been seen long enough to
 * show. Showing does not count as prompting: the caller must follow with recordPrompt(), which
 * feeds the spacing, daily cap and repeat rules.
 */
#include "native/links/integration_suggestion_policy.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Policy = IntegrationSuggestionPolicy;
using Sample = IntegrationSuggestionSample;
using Entry = IntegrationRegistryEntry;
using S = IntegrationSuggestionSuppression;
using I = IntegrationSuggestionIneligibility;
using D = IntegrationSuggestionDecision;

// A fixed time in seconds that the tests offset. Whole and half seconds are exact in a double of
// this size, so checks that sit right on a limit are reliable.
constexpr double T = 1'800'000'000;

std::optional<std::string> matchId(const Sample& s, const std::vector<Entry>& reg) {
  auto e = Policy::match(s, reg);
  return e ? std::optional(e->id) : std::nullopt;
}

TEST(SuggestionMatching, HostMatches) {
  // A host matches itself or a subdomain, ignoring case. The suffix must begin after a dot, which
  // is why badexample.com does not match example.com.
  EXPECT_TRUE(Policy::hostMatches("docs.example.com", "Example.COM"));
  EXPECT_TRUE(Policy::hostMatches("EXAMPLE.com", "example.com"));
  EXPECT_FALSE(Policy::hostMatches("badexample.com", "example.com"));
  EXPECT_FALSE(Policy::hostMatches("example.com", ""));
  EXPECT_FALSE(Policy::hostMatches("", "example.com"));
  EXPECT_EQ(Sample("b", "n", "t", "Docs.Example.COM", "/P").host, "docs.example.com");
}

TEST(SuggestionMatching, StagesAndTies) {
  // Host matches are tried first, then bundle ids, then title keywords. Among host matches the
  // longer host wins, and for equal hosts the longer matching path prefix. An entry with prefixes
  // needs one of them to match, so "team" and "longer" are out for the path "/".
  std::vector<Entry> reg = {
      Entry("parent", "P", {}, {"example.com"}),
      Entry("sub", "S", {}, {"docs.example.com"}),
      Entry("team", "T", {}, {"example.com"}, {"/team", "/Team/x"}),
      Entry("longer", "L", {}, {"example.com"}, {"/team/deep"}),
      Entry("app", "A", {}, {}, {}, {"com.example.App"}),
      Entry("kw", "K", {}, {}, {}, {}, {"report"}),
      Entry("app2", "A2", {}, {}, {}, {"com.example.App"}),
  };
  EXPECT_EQ(matchId(Sample(), reg), std::nullopt);
  EXPECT_EQ(matchId(Sample("", "", "", "docs.example.com", "/"), reg), "sub");      // longer host wins
  EXPECT_EQ(matchId(Sample("", "", "", "x.example.com", "/"), reg), "parent");      // no prefixes: length 0
  EXPECT_EQ(matchId(Sample("", "", "", "x.example.com", "/team/a"), reg), "team");  // prefix beats none
  // Prefixes are compared as plain text, not by path segment: "/team/deep" matches "/team/deeper"
  // and its 10 characters beat the 5 of "/team".
  EXPECT_EQ(matchId(Sample("", "", "", "x.example.com", "/team/deeper"), reg), "longer");
  EXPECT_EQ(matchId(Sample("", "", "", "badexample.com", "/"), reg), std::nullopt);
  // Equal scores go to the earlier entry.
  std::vector<Entry> tie = {Entry("first", "F", {}, {"a.org"}), Entry("second", "S", {}, {"a.org"})};
  EXPECT_EQ(matchId(Sample("", "", "", "a.org"), tie), "first");
  // Prefixes keep their case; an entry whose prefixes all miss falls through to later stages.
  std::vector<Entry> cased = {Entry("upper", "U", {}, {"a.org"}, {"/Team"}, {"com.x"})};
  EXPECT_EQ(matchId(Sample("", "", "", "a.org", "/team"), cased), std::nullopt);
  EXPECT_EQ(matchId(Sample("com.x", "", "", "a.org", "/team"), cased), "upper");
  // "app2" has the same bundle id, and the earlier entry wins here as well.
  EXPECT_EQ(matchId(Sample("com.example.App"), reg), "app");
  EXPECT_EQ(matchId(Sample("com.example.app"), reg), std::nullopt);  // bundle ids are exact
  EXPECT_EQ(matchId(Sample("", "", "Quarterly REPORTS - Editor"), reg), "kw");
  // Keywords ignore case and may sit inside a longer word, as "report" does in "Misreported".
  EXPECT_EQ(matchId(Sample("other", "", "Misreported"), reg), "kw");
}

TEST(SuggestionMatching, Quiet) {
  EXPECT_TRUE(Policy::quiet(Sample("us.zoom.xos")));
  EXPECT_TRUE(Policy::quiet(Sample("com.google.Chrome", "", "", "meet.google.com")));
  EXPECT_TRUE(Policy::quiet(Sample("com.google.Chrome", "", "", "us02web.zoom.us")));
  // Quiet hosts follow the same dot boundary as hostMatches, so a subdomain counts but a longer
  // name with the same ending does not.
  EXPECT_FALSE(Policy::quiet(Sample("com.google.Chrome", "", "", "notzoom.us")));
  EXPECT_EQ(Policy::browsers().size(), 7u);
  EXPECT_EQ(Policy::quietHosts().size(), 3u);
}

// Makes a policy switched on at t. The quiet period runs from t, so tests that want it over pass a
// time well before T.
Policy enabledAt(double t) {
  Policy p;
  p.setEnabled(true, t);
  return p;
}

TEST(SuggestionPolicy, SuppressionOrder) {
  IntegrationSuggestionContext ctx;
  EXPECT_EQ(Policy().suppression(ctx, T), S::disabled);
  Policy p = enabledAt(T - 1000);
  EXPECT_EQ(p.suppression(ctx, T), std::nullopt);

  struct Case {
    std::function<void(IntegrationSuggestionContext&)> set;
    S expected;
  };
  // Each case but the last breaks two conditions at once and expects the one that is checked
  // earlier. This pins the order of the checks, so moving one in the policy can fail here even if
  // every condition still works alone.
  const Case cases[] = {
      {[](auto& c) {
         c.enabled = false;
         c.accessibility = false;
       },
       S::disabled},
      {[](auto& c) {
         c.accessibility = false;
         c.awake = false;
       },
       S::accessibilityMissing},
      {[](auto& c) {
         c.awake = false;
         c.signedIn = false;
       },
       S::asleep},
      {[](auto& c) {
         c.onboardingBusy = true;
         c.signedIn = false;
       },
       S::onboarding},
      {[](auto& c) {
         c.signedIn = false;
         c.configured = false;
       },
       S::signedOut},
      {[](auto& c) {
         c.configured = false;
         c.voiceBusy = true;
       },
       S::notConfigured},
      {[](auto& c) {
         c.voiceBusy = true;
         c.notchIdle = false;
       },
       S::voiceBusy},
      {[](auto& c) {
         c.notchIdle = false;
         c.alreadyActive = true;
       },
       S::notchBusy},
      {[](auto& c) { c.alreadyActive = true; }, S::alreadyActive},
  };
  for (const auto& c : cases) {
    // A fresh context for each case keeps one case's settings out of the next.
    IntegrationSuggestionContext x;
    c.set(x);
    EXPECT_EQ(p.suppression(x, T), c.expected) << toString(c.expected);
  }
}

TEST(SuggestionPolicy, QuietPeriodCapAndSpacing) {
  IntegrationSuggestionContext ctx;
  Policy p = enabledAt(T);
  // The quiet period lasts 600 seconds and its end is exclusive: 599 is held back, 600 is free.
  EXPECT_EQ(p.suppression(ctx, T + 599), S::quietPeriod);
  EXPECT_EQ(p.suppression(ctx, T + 600), std::nullopt);
  EXPECT_EQ(p.suppression(ctx, T - 5), S::quietPeriod);  // enabledAt in the future

  Policy capped = enabledAt(T - 10000);
  capped.recordPrompt("a", T);
  EXPECT_EQ(capped.suppression(ctx, T + 7199), S::spacing);
  EXPECT_EQ(capped.suppression(ctx, T + 7200), std::nullopt);
  capped.recordPrompt("b", T + 7200);
  capped.recordPrompt("c", T + 14400);
  // Prompts at T, T + 7200 and T + 14400 make three within a day. Spacing has just run out at T +
  // 21600, so the cap is what remains. At T + 86400 the first prompt is a full day old and stops
  // counting, which leaves two.
  EXPECT_EQ(capped.suppression(ctx, T + 21600), S::dailyCap);
  EXPECT_EQ(capped.suppression(ctx, T + 86400), std::nullopt);

  Policy future = enabledAt(T - 10000);
  // A last prompt in the future is ignored, since honouring it could block prompts until the clock
  // caught up. An enabling time in the future does the opposite and holds prompts back.
  future.state.lastGlobalPromptAt = T + 50;  // clock set back
  EXPECT_EQ(future.suppression(ctx, T), std::nullopt);
}

TEST(SuggestionPolicy, Ineligibility) {
  IntegrationSuggestionContext ctx;
  ctx.connected = {"conn"};
  Policy p = enabledAt(T - 10000);
  // This id is both connected and refused, so the check below shows that connected is reported
  // first.
  p.neverAsk("conn");
  p.neverAsk("never");
  p.neverAsk("Never");  // invalid ids change nothing
  p.neverAsk("never");
  EXPECT_EQ(p.state.neverAskToolkitSlugs, (std::vector<std::string>{"conn", "never"}));
  // The snooze ends at T + 100, and at that very second the entry is eligible again. A snooze of
  // zero seconds therefore blocks nothing.
  p.snooze("snz", 100, T);
  p.snooze("zero", 0, T);
  p.snooze("Bad", 100, T);
  EXPECT_EQ(p.state.snoozedUntilByToolkit.count("Bad"), 0u);
  p.state.lastPromptAtByToolkit["asked"] = T;

  auto reason = [&](const std::string& id, double now) { return p.ineligibility(Entry(id, id), ctx, now); };
  EXPECT_EQ(reason("conn", T), I::connected);
  EXPECT_EQ(reason("never", T), I::neverAsk);
  EXPECT_EQ(reason("snz", T + 99), I::snoozed);
  EXPECT_EQ(reason("snz", T + 100), std::nullopt);
  EXPECT_EQ(reason("zero", T), std::nullopt);
  // The same entry may be asked about again after 604800 seconds, which is seven days.
  EXPECT_EQ(reason("asked", T + 604799), I::recentlyAsked);
  EXPECT_EQ(reason("asked", T + 604800), std::nullopt);
  EXPECT_EQ(reason("asked", T - 1), std::nullopt);  // prompt time in the future

  // The refusal list holds at most 500 ids, so adding to a full one must not make it grow.
  std::vector<std::string> full;
  for (int i = 0; i < 500; ++i) full.push_back("id" + std::to_string(i));
  p.state.neverAskToolkitSlugs = full;
  p.neverAsk("one-more");
  EXPECT_EQ(p.state.neverAskToolkitSlugs.size(), 500u);
}

TEST(SuggestionPolicy, DwellThenShow) {
  IntegrationSuggestionContext ctx;
  std::vector<Entry> reg = {Entry("notes", "Notes", {}, {}, {}, {"com.notes"}),
                            Entry("mail", "Mail", {}, {}, {}, {"com.mail"})};
  Sample notes("com.notes"), mail("com.mail");
  Policy p = enabledAt(T - 10000);

  EXPECT_EQ(p.observe(notes, reg, ctx, T), D{D::Dwelling{"notes"}});
  EXPECT_EQ(p.observe(notes, reg, ctx, T + 9.4), D{D::Dwelling{"notes"}});
  // Later sightings leave the start time at T. The dwell is 9.5 seconds from the first sighting,
  // so 9.4 still waits.
  EXPECT_EQ(p.candidate()->at, T);
  EXPECT_EQ(p.observe(notes, reg, ctx, T + 9.5), D{D::Show{reg[0]}});
  EXPECT_FALSE(p.candidate());
  // Show clears the candidate but records no prompt, so without recordPrompt the dwell simply
  // begins again and would lead to another Show.
  EXPECT_EQ(p.observe(notes, reg, ctx, T + 10), D{D::Dwelling{"notes"}});
  p.recordPrompt("notes", T + 10);
  EXPECT_EQ(p.observe(notes, reg, ctx, T + 20), D{D::Suppressed{S::spacing}});

  // Another match, a quiet sample, no match or no sample resets the candidate.
  Policy q = enabledAt(T - 10000);
  q.observe(notes, reg, ctx, T);
  q.observe(mail, reg, ctx, T + 5);
  // Ten seconds have passed since notes was first seen, but mail replaced the candidate at T + 5,
  // so the dwell starts anew.
  EXPECT_EQ(q.observe(notes, reg, ctx, T + 10), D{D::Dwelling{"notes"}});
  EXPECT_EQ(q.observe(Sample("us.zoom.xos"), reg, ctx, T + 15), D{D::Suppressed{S::quietContext}});
  EXPECT_FALSE(q.candidate());
  q.observe(notes, reg, ctx, T + 20);
  EXPECT_EQ(q.observe(Sample("other"), reg, ctx, T + 25), D{D::NoMatch{}});
  q.observe(notes, reg, ctx, T + 30);
  EXPECT_EQ(q.observe(std::nullopt, reg, ctx, T + 35), D{D::NoMatch{}});
  EXPECT_FALSE(q.candidate());
  // A candidate from the future is replaced by now.
  q.observe(notes, reg, ctx, T + 100);
  EXPECT_EQ(q.observe(notes, reg, ctx, T + 50), D{D::Dwelling{"notes"}});
  EXPECT_EQ(q.candidate()->at, T + 50);
  // Ineligible matches say why.
  ctx.connected = {"notes"};
  // The candidate dates from T + 50, long enough ago to show, so only the connection stops it.
  // Eligibility is checked before the dwell.
  EXPECT_EQ(q.observe(notes, reg, ctx, T + 60), (D{D::Ineligible{"notes", I::connected}}));
}

TEST(SuggestionPolicy, RecordPromptPrunes) {
  Policy p = enabledAt(0);
  // Twenty times from T - 100 to T - 81, with one more than a day old put in front. Recording T
  // drops that old one and then exceeds the limit of twenty, so T - 100 goes too and T - 99 is
  // first.
  for (int i = 0; i < 20; ++i) p.state.recentPromptTimestamps.push_back(T - 100 + i);
  p.state.recentPromptTimestamps.insert(p.state.recentPromptTimestamps.begin(), T - 90000);
  // Entries are pruned once they have no effect: a prompt exactly seven days old and a snooze
  // ending now both go, while times in the future stay.
  p.state.lastPromptAtByToolkit = {{"old", T - 604800}, {"future", T + 5}};
  p.state.snoozedUntilByToolkit = {{"done", T}, {"later", T + 1}};
  p.recordPrompt("x", T);
  ASSERT_EQ(p.state.recentPromptTimestamps.size(), 20u);
  EXPECT_EQ(p.state.recentPromptTimestamps.front(), T - 99);
  EXPECT_EQ(p.state.recentPromptTimestamps.back(), T);
  EXPECT_EQ(p.state.lastPromptAtByToolkit, (std::map<std::string, double>{{"future", T + 5}, {"x", T}}));
  EXPECT_EQ(p.state.snoozedUntilByToolkit, (std::map<std::string, double>{{"later", T + 1}}));
  EXPECT_EQ(p.state.lastGlobalPromptAt, T);
}

TEST(SuggestionPolicy, SetEnabled) {
  Policy p;
  p.setEnabled(true, T);
  // Enabling twice keeps the first time, so the quiet period does not restart. Switching off
  // leaves the time alone, and only the next switch from off to on renews it.
  p.setEnabled(true, T + 50);
  EXPECT_EQ(p.state.enabledAt, T);
  p.setEnabled(false, T + 60);
  EXPECT_EQ(p.state.enabledAt, T);
  p.setEnabled(true, T + 70);
  EXPECT_EQ(p.state.enabledAt, T + 70);
}

}  // namespace
}  // namespace qv
