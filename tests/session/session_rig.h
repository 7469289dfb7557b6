#pragma once
// The assistant session on an application delegate of the headless platform: its voice engine
// against the loopback realtime service, its local backend the rig's loopback server.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/json.h"
#include "native/net/tls_options.h"
#include "native/platform/headless/headless_platform.h"
#include "native/platform/headless/recording_process_launcher.h"
#include "native/session/tovik_session.h"
#include "native/shell/app_delegate.h"
#include "tests/support/app_delegate_test_access.h"
#include "tests/support/realtime_test_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"
#include "tests/voice/realtime_voice_rig.h"

namespace qv::test {

inline HttpReply jsonReply(int status, const Json& body) {
  HttpReply r;
  r.status = status;
  r.body = dumpJson(body);
  return r;
}

struct SessionAppRig : VoiceRig {
  TestCa ca;
  RealtimeTestService service{ca.issueLoopback()};
  TempDir dir;
  RecordingProcessLauncher launcher;
  std::unique_ptr<HeadlessPlatform> platform;
  std::unique_ptr<AppDelegate> delegate;
  TovikSession* session = nullptr;

  SessionAppRig() {
    make(webSocketRealtime(main, TlsOptions{ca.certPem()}), service.host());
    HeadlessPlatform::Options o;
    o.facts.bundlePath = dir / "Quorvel.app";
    o.facts.resourceFolder = dir / "resources";
    o.facts.environment = processEnvironment();
    o.facts.environment["QV_DATA_DIR"] = (dir / "data").string();
    o.facts.environment["QV_PORT"] = std::to_string(backend.port());
    std::filesystem::create_directories(dir / "data");
    platform = std::make_unique<HeadlessPlatform>(o);
    Platform p = platform->platform();
    p.processes = &launcher;
    delegate = std::make_unique<AppDelegate>(AppDelegate::Services{p, main, clock, http});
  }

  // The session joins the delegate after whatever the rig attached before it.
  void attachSession(TovikCompanionView& companion) {
    auto s = std::make_unique<TovikSession>([this] { return voice.get(); });
    session = s.get();
    delegate->attach(std::move(s));
    session->setCompanion(&companion);
  }

  // A ready voice session for the companion.
  void startSession() {
    voice->start(delegate->port(), AppDelegateTestAccess::token(*delegate), std::nullopt, "tovik", false, true);
    ASSERT_TRUE(pumpUntil([&] { return voice->isReady(); }));
  }

  // The model calls the tools in one response; returns once the coordinator heard the last.
  void modelCalls(const std::vector<RealtimeTestService::ToolCall>& calls) {
    RealtimeTestService::Answer answer;
    answer.toolCall = calls.front();
    answer.moreToolCalls.assign(calls.begin() + 1, calls.end());
    service.queueAnswerTo("Go on.", answer);
    ASSERT_TRUE(voice->submitText("Go on."));
    ASSERT_TRUE(pumpUntil([&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const Json& e) { return jsonString(e, "callID") == calls.back().callID; });
    })) << trace();
  }
  void modelCalls(const std::string& callID, const std::string& tool, const Json& arguments) {
    modelCalls({RealtimeTestService::ToolCall{callID, tool, dumpJson(arguments)}});
  }

  // What the service received and refused and what the engine reported, for a failure's message.
  std::string trace() const {
    std::string out = "\nthe service received:";
    for (const auto& e : service.events()) out += "\n  " + dumpJson(e).substr(0, 200);
    for (const auto& v : service.violations()) out += "\nthe service refused: " + v;
    out += "\nthe engine reported:";
    for (const auto& e : events) out += "\n  " + dumpJson(e).substr(0, 200);
    return out;
  }

  // The output the service received for a call.
  std::optional<std::string> toolOutput(const std::string& callID) const {
    for (const auto& e : service.events())
      if (jsonString(e, "type") == "conversation.item.create")
        if (const Json* item = jsonObject(e, "item"))
          if (jsonString(*item, "type") == "function_call_output" && jsonString(*item, "call_id") == callID)
            return jsonString(*item, "output");
    return std::nullopt;
  }
  std::optional<std::string> waitForOutput(const std::string& callID) {
    std::optional<std::string> out;
    pumpUntil([&] { return (out = toolOutput(callID)).has_value(); });
    return out;
  }
};

}  // namespace qv::test
