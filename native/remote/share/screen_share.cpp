/*
 * Runs one desktop sharing session at a time, from the phone's request to teardown. Starting is a
 * chain of callbacks: the hidden page loads, capture starts, and the page then returns the offer
 * that completes the request. Afterwards the page's messages bring phone input, which is planned
 * into synthetic events and posted, and requests to change display or quality, which restart
 * capture. Callbacks that outlive a step compare the session id or capture generation they were
 * made with to the current one, so late results cannot touch a newer session. Sleep and lock
 * events withdraw control and report an end, but teardown is left to whoever handles that report.
 */
#include "native/remote/share/screen_share.h"

#include <unicode/uchar.h>

#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/text.h"
#include "native/platform/accessibility.h"
#include "native/platform/application.h"
#include "native/platform/keyboard_state.h"
#include "native/platform/permissions.h"
#include "native/platform/screens.h"
#include "native/platform/synthetic_input.h"
#include "native/platform/system_events.h"
#include "native/remote/share/screen_capture.h"
#include "native/remote/share/screen_frame_store.h"
#include "native/remote/share/screen_host.h"
#include "native/remote/share/screen_pills.h"
#include "native/remote/share_commands/screen_input.h"
#include "native/remote/share_commands/screen_keys.h"
#include "native/remote/share_commands/screen_wire.h"

namespace qv::share {

namespace {

constexpr size_t maxMetaBytes = 1024;
constexpr size_t maxIceStateChars = 20;
constexpr size_t maxNameChars = 40;
constexpr size_t minLayoutEntries = 40;

// Holds only if the script call succeeded, returned a value, and that value is a string opening
// with the SDP version line; an error, a null or another type all count as no offer.
bool startsWithV0(const ScriptResult& r) {
  return r && *r && (*r)->is_string() && (*r)->get<std::string>().rfind("v=0", 0) == 0;
}

// Control and format characters, non-characters and code points unassigned in Unicode 3.2.
bool dropped(char32_t cp) {
  int8_t type = u_charType(UChar32(cp));
  if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  // The mask catches the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
  UVersionInfo age;
  u_charAge(UChar32(cp), age);
  if (age[0] == 0 && age[1] == 0) return true;  // unassigned
  // Age 3.2 passes and 4.0 does not, so an emoji such as U+1F600, added in Unicode 6.1, is removed
  // from a phone's name.
  return age[0] > 3 || (age[0] == 3 && age[1] > 2);
}

}  // namespace

ScreenShare::ScreenShare(const Platform& platform, Executor& main, const Clock& clock, Executor* captureQueue)
    : platform_(platform),
      main_(main),
      clock_(clock),
      captureQueue_(captureQueue),
      frames_(std::make_shared<ScreenFrameStore>(main)),
      pills_(std::make_unique<ScreenPills>(*platform.windows, *platform.screens)),
      maxWidth_(ScreenWire::defaultWidth) {
  // The Stop button only reports the press; the session runs on until stop() or another teardown.
  pills_->onStop = anchor_.bind([this] { emit(ScreenMediaEvent::stopPressed()); });
  onMain_ = anchor_.hop(main_);
  if (auto* events = platform_.systemEvents) {
    // The tokens are kept so that the destructor can unregister. This helper captures by reference
    // and must not be used after the constructor returns.
    auto on = [&](SystemEvent e, std::function<void()> f) { observers_.push_back(events->addObserver(e, f)); };
    on(SystemEvent::screensDidSleep, [this] { setFlag(&ScreenShare::screensAsleep_, true, "asleep"); });
    on(SystemEvent::screensDidWake, [this] { setFlag(&ScreenShare::screensAsleep_, false, nullptr); });
    on(SystemEvent::willSleep, [this] { setFlag(&ScreenShare::systemAsleep_, true, "asleep"); });
    on(SystemEvent::didWake, [this] { setFlag(&ScreenShare::systemAsleep_, false, nullptr); });
    on(SystemEvent::sessionDidResignActive, [this] { setFlag(&ScreenShare::sessionInactive_, true, "locked"); });
    on(SystemEvent::sessionDidBecomeActive, [this] { setFlag(&ScreenShare::sessionInactive_, false, nullptr); });
    on(SystemEvent::screenLocked, [this] { setFlag(&ScreenShare::screenLocked_, true, "locked"); });
    on(SystemEvent::screenUnlocked, [this] { setFlag(&ScreenShare::screenLocked_, false, nullptr); });
    on(SystemEvent::willTerminate, [this] { appWillTerminate(); });
    on(SystemEvent::screenParametersChanged, [this] { screensChanged(); });
  }
}

ScreenShare::~ScreenShare() {
  // Observers go first, so no system event arrives for an object that is being torn down.
  if (platform_.systemEvents)
    for (int token : observers_) platform_.systemEvents->removeObserver(token);
  teardown();
}

RemoteScreenMedia::EventHandler ScreenShare::onEvent() const {
  std::lock_guard guard(eventLock_);
  return onEvent_;
}

void ScreenShare::setOnEvent(EventHandler handler) {
  std::lock_guard guard(eventLock_);
  onEvent_ = std::move(handler);
}

void ScreenShare::emit(const ScreenMediaEvent& event) {
  // onEvent() returns a copy and has released the lock by the time the handler runs, so a handler
  // may call setOnEvent() without deadlock.
  if (auto handler = onEvent()) handler(event);
}

bool ScreenShare::trusted() const { return platform_.accessibility && platform_.accessibility->isTrusted(); }

// ---- readiness ----

ScreenPreflight ScreenShare::preflight() {
  bool asleep, locked;
  {
    std::lock_guard guard(stateLock_);
    asleep = screensAsleep_ || systemAsleep_;
    locked = screenLocked_ || sessionInactive_;
  }
  ConsoleSession console = platform_.systemEvents ? platform_.systemEvents->consoleSession() : ConsoleSession{};
  // The flags change with events seen since construction, while the console session is asked now,
  // so a screen locked before this object existed still counts as not awake.
  bool awake = !asleep && !locked && !console.screenLocked && console.onConsole && !console.mainDisplayAsleep;
  bool recording = platform_.permissions && platform_.permissions->screenCapturePreflight();
  return {recording, trusted(), awake};
}

bool ScreenShare::paused() const {
  std::lock_guard guard(stateLock_);
  return screensAsleep_ || systemAsleep_ || screenLocked_ || sessionInactive_;
}

// ---- start and teardown ----

void ScreenShare::start(const ScreenMediaStart& request, StartCompletion completion) {
  onMain_([this, request, completion] {
    // Ends the session before this one. Its id is cleared before its host closes, so a start still
    // pending there completes with "stopped".
    teardown();
    std::vector<ScreenDisplay> list = displays();
    if (list.empty()) return completion(Failure{ScreenMediaError{"display"}});
    const ScreenDisplay* chosen = nullptr;
    // The requested display wins, then the main one, then the first in the list. An unknown id is
    // no error. The last step matters when the first screen has no display id, since then no entry
    // is marked main.
    for (const auto& d : list)
      if (request.displayId && d.idText() == *request.displayId) {
        chosen = &d;
        break;
      }
    if (!chosen)
      for (const auto& d : list)
        if (d.main) {
          chosen = &d;
          break;
        }
    if (!chosen) chosen = &list.front();
    // A copy, because chosen points into the local list, which is gone when the later callbacks
    // run.
    ScreenDisplay display = *chosen;
    std::string sid = request.sessionId;

    sessionId_ = sid;
    control_ = request.control;
    phoneName_ = cleanName(request.phoneName);
    maxWidth_ = request.maxWidth;
    display_ = display;
    lastInput_.reset();
    limiter_ = ScreenRateLimiter(200);
    planner_ = ScreenInputPlanner(display.bounds);
    planner_.layout = layoutMap();
    // Display sleep stays allowed; the system just does not idle or coalesce the session.
    if (platform_.application) activity_ = platform_.application->beginActivity({true, true}, activityReason);
    pills_->show(pillText());
    frames_->reset(true);

    // Tears down only if this session is still the current one, and does so before completing, so
    // a completion that starts a new session does not have it torn down again.
    auto fail = [this, sid, completion](const char* code) {
      if (sessionId_ == sid) teardown();
      completion(Failure{ScreenMediaError{code}});
    };
    if (!platform_.webViews) return fail("webrtc");
    host_ = ScreenHost::make(*platform_.webViews, frames_);
    // The callbacks are set before load(), so a message or a page crash during loading is already
    // handled.
    host_->onMessage = anchor_.bind([this, sid](const Json& message) { pageMessage(message, sid); });
    host_->onTerminated = anchor_.bind([this, sid] { pageTerminated(sid); });
    host_->load(anchor_.bind([this, sid, display, list, request, completion,
                              fail](const Result<void, std::string>& loaded) {
      // Checked before the load result: closing the host also fails the load, and a session
      // stopped meanwhile must report "stopped", not "webrtc", and must leave its successor alone.
      if (sessionId_ != sid) return completion(Failure{ScreenMediaError{"stopped"}});
      if (!loaded) {
        // The phone hears only the kind of failure; the reason stays here.
        logLine("Quorvel: screen sharing cannot start: " + loaded.error());
        return fail("webrtc");
      }
      // Capture comes before qv.start because the page creates its canvas from the size reported
      // here.
      startCapture(display, anchor_.bind([this, sid, display, list, request, completion, fail](CaptureReport report) {
        if (sessionId_ != sid) return completion(Failure{ScreenMediaError{"stopped"}});
        if (!report.size) return fail("capture");
        // Ticks that come before qv.start has made the peer connection do nothing: the page's tick
        // returns at once while pc is null.
        startTicking();
        Json cfg = {{"ice_servers", request.iceServers},
                    {"w", report.size->width},
                    {"h", report.size->height},
                    {"display", display.json()},
                    {"max_bitrate", ScreenWire::maxBitrate},
                    {"max_fps", ScreenWire::maxFPS},
                    {"gather_ms", int64_t(ScreenWire::iceGatherTimeout * 1000)}};
        host_->call("return await qv.start(cfg)", Json{{"cfg", cfg}},
                    anchor_.bind([this, sid, display, list, completion, fail](const ScriptResult& r) {
                      if (sessionId_ != sid) return completion(Failure{ScreenMediaError{"stopped"}});
                      if (!startsWithV0(r)) return fail("webrtc");
                      completion(ScreenOffer{(*r)->get<std::string>(), list, display.idText()});
                    }));
      }));
    }));
  });
}

void ScreenShare::teardown() {
  // Makes a second call harmless, such as when an event handler has already stopped the session.
  if (!sessionId_ && !host_) return;
  // Keys and buttons the phone still holds are released first, or they would stay pressed on this
  // computer after the session.
  if (trusted())
    for (const auto& e : planner_.releaseAll()) post(e);
  // Cleared before the host closes, since closing completes the pending page calls with an error
  // and their callbacks compare this id.
  sessionId_.reset();
  control_ = false;
  display_.reset();
  tickTimer_.cancel();
  pillTimer_.cancel();
  // Outdates the running capture, so a late start result counts as superseded and a late stop is
  // not reported as an error.
  ++captureGeneration_;
  if (capture_) capture_->stop();
  capture_.reset();
  if (host_) host_->close();
  host_.reset();
  frames_->reset(false);
  pills_->hide();
  if (activity_ && platform_.application) platform_.application->endActivity(*activity_);
  activity_.reset();
}

void ScreenShare::pageTerminated(const std::string& sid) {
  if (sessionId_ != sid) return;
  // The page's peer connection went with it: the phone lost its connection. Told and torn
  // down now, inside the web view's report, since the page's calls fail right after it: a
  // pending start then completes "stopped" and an answer false, both after this end.
  emit(ScreenMediaEvent::systemEnded("connection_lost"));
  // The view is still reporting: the host is let go in a task of its own.
  main_.post([host = host_] {});
  teardown();
}

void ScreenShare::startCapture(const ScreenDisplay& display, std::function<void(CaptureReport)> completion) {
  // Each capture takes a new number; callbacks holding an older one know they were replaced. With
  // captures 4 and 5 started in a row, the result of 4 arrives as superseded and without a size.
  int64_t generation = ++captureGeneration_;
  if (capture_) capture_->stop();
  ScreenCaptureSize size = ScreenGeometry::captureSize(display.bounds, display.scale, maxWidth_);
  capture_ = std::make_shared<ScreenCapture>(frames_, platform_.displayStreams, main_, captureQueue_);
  capture_->onStopped = anchor_.bindPost(main_, [this, generation] {
    if (captureGeneration_ == generation && sessionId_) emit(ScreenMediaEvent::systemEnded("error"));
  });
  capture_->start(display.id, int(size.width), int(size.height),
                  anchor_.bind([this, generation, size, completion](const ScreenCapture::Started& started) {
                    CaptureReport report;
                    report.superseded = captureGeneration_ != generation;
                    // A report without a size means failure or replacement; superseded tells the
                    // two apart.
                    if (started && !report.superseded) report.size = size;
                    completion(report);
                  }));
}

void ScreenShare::startTicking() {
  tickTimer_ = main_.repeat(1.0 / double(ScreenWire::maxFPS), anchor_.bind([this] {
    if (host_) host_->tick();
  }));
  // Refreshed each second because "controlling" lapses with time alone, with no event to mark it.
  pillTimer_ = main_.repeat(1.0, anchor_.bind([this] { pills_->update(pillText()); }));
}

std::string ScreenShare::pillText() const {
  // Having control is not enough: the text says "controlling" only while the last input is younger
  // than the window, and falls back to "viewing" after it.
  bool controlling = control_ && lastInput_ && clock_.uptime() - *lastInput_ < ScreenWire::controllingWindow;
  return phoneName_ + (controlling ? " is controlling this Mac" : " is viewing this Mac");
}

// ---- page messages ----

void ScreenShare::pageMessage(const Json& message, const std::string& sid) {
  // Messages from the page of an earlier session are dropped here, before their content is looked
  // at.
  if (sessionId_ != sid || !message.is_object()) return;
  auto k = jsonString(message, "k");
  if (!k) return;
  if (*k == "ice") {
    if (auto s = jsonString(message, "s")) emit(ScreenMediaEvent::ice(sid, graphemePrefix(*s, maxIceStateChars)));
  } else if (*k == "input") {
    if (auto m = jsonString(message, "m")) input(*m, sid);
  } else if (*k == "meta") {
    if (auto m = jsonString(message, "m")) meta(*m, sid);
  } else if (*k == "stats") {
    if (onStats) onStats(message);
  }
}

// ---- commands ----

void ScreenShare::answer(const std::string& sessionId, const std::string& sdp, AnswerCompletion completion) {
  onMain_([this, sessionId, sdp, completion] {
    if (sessionId_ != sessionId || !host_) return completion(Failure{ScreenMediaError{"stopped"}});
    // Captures nothing but the completion, so the result does not depend on the session still
    // being current. A thrown error, or any value but true, becomes "webrtc".
    host_->call("return await qv.answer(sdp)", Json{{"sdp", sdp}}, [completion](const ScriptResult& r) {
      if (!(r && *r && (*r)->is_boolean() && (*r)->get<bool>())) return completion(Failure{ScreenMediaError{"webrtc"}});
      completion(Answered{});
    });
  });
}

void ScreenShare::restart(const std::string& sessionId, StartCompletion completion) {
  onMain_([this, sessionId, completion] {
    if (sessionId_ != sessionId || !host_ || !display_) return completion(Failure{ScreenMediaError{"stopped"}});
    // The offer names the display in use when the restart was asked for, while the list of
    // displays is read again once the page answers.
    ScreenDisplay display = *display_;
    host_->call("return await qv.restart()", Json::object(),
                anchor_.bind([this, sessionId, display, completion](const ScriptResult& r) {
                  if (sessionId_ != sessionId || !startsWithV0(r))
                    return completion(Failure{ScreenMediaError{"webrtc"}});
                  completion(ScreenOffer{(*r)->get<std::string>(), displays(), display.idText()});
                }));
  });
}

void ScreenShare::setControl(const std::string& sessionId, bool control) {
  onMain_([this, sessionId, control] {
    if (sessionId_ != sessionId) return;
    // A paused session cannot be handed control back.
    if (control && paused()) return;
    control_ = control;
    if (!control) {
      // Without this, a key held at the moment control is taken away would stay down, since later
      // input, its release included, is ignored.
      for (const auto& e : planner_.releaseAll()) post(e);
      lastInput_.reset();
    }
    pills_->update(pillText());
  });
}

void ScreenShare::stop(const std::string& sessionId) {
  onMain_([this, sessionId] {
    if (sessionId_ == sessionId) teardown();
  });
}

void ScreenShare::appWillTerminate() {
  // Done inline, as a posted task may not run before the process ends; off the main executor
  // nothing is done.
  if (main_.isCurrent()) teardown();
}

void ScreenShare::post(const ScreenSynth& event) {
  if (platform_.input) platform_.input->postToSystem(event);
}

// ---- phone input and meta ----

void ScreenShare::input(const std::string& text, const std::string& sid) {
  double now = clock_.uptime();
  // Cheap checks come first. The limiter is asked before parsing, so malformed messages are
  // subject to it as well.
  if (!control_ || paused()) return;
  if (!limiter_.allow(now)) return;
  if (!trusted()) return;
  auto parsed = ScreenInput::parse(text);
  if (!parsed) return;
  // Read again for each message, because a new text resizes the pills and a screen change moves
  // them.
  planner_.blocked = pills_->globalFrames();
  auto events = planner_.plan(*parsed);
  // Input that plans to nothing does not count as controlling and raises no activity event.
  if (events.empty()) return;
  for (const auto& e : events) post(e);
  // Must be worked out before lastInput_ is overwritten, or it would always be true and the pill
  // would not change at once.
  bool wasControlling = lastInput_ && now - *lastInput_ < ScreenWire::controllingWindow;
  lastInput_ = now;
  if (!wasControlling) pills_->update(pillText());
  // At most one activity event a second: inputs at 10.0, 10.4 and 11.0 report at 10.0 and 11.0,
  // provided the last report was at 9.0 or earlier.
  if (now - lastActivityEvent_ >= 1.0) {
    lastActivityEvent_ = now;
    emit(ScreenMediaEvent::activity(sid));
  }
}

void ScreenShare::meta(const std::string& text, const std::string& sid) {
  // Counts bytes, while the page cuts at 1024 UTF-16 units: 600 two-byte letters pass the page but
  // make 1200 bytes and are dropped here.
  if (text.size() > maxMetaBytes) return;
  auto value = parseJson(text);
  if (!value || !value->is_object()) return;
  auto t = jsonString(*value, "t");
  if (!t) return;
  if (*t == "select_display") {
    auto id = jsonString(*value, "id");
    if (!id) return;
    // Matched against the displays connected now; an id that is no longer there is ignored.
    for (const auto& d : displays())
      if (d.idText() == *id) return switchTo(d, sid);
  } else if (*t == "quality") {
    auto width = ScreenWire::integer(ScreenWire::member(*value, "max_width"));
    // An unchanged width is ignored too, as it would restart capture for nothing.
    if (!width || !ScreenWire::widthRange.contains(*width) || *width == maxWidth_ || !display_) return;
    maxWidth_ = *width;
    switchTo(*display_, sid);
  }
}

void ScreenShare::switchTo(const ScreenDisplay& display, const std::string& sid) {
  // Held keys and buttons are released while the planner still has the old display's bounds.
  if (!planner_.held.empty())
    for (const auto& e : planner_.releaseAll()) post(e);
  display_ = display;
  planner_.bounds = display.bounds;
  startCapture(display, anchor_.bind([this, sid, display](CaptureReport report) {
    if (sessionId_ != sid) return;
    // A newer switch took this capture's place: it ends quietly.
    if (report.superseded) return;
    // Only reports the end; the session's state stays until a teardown.
    if (!report.size) return emit(ScreenMediaEvent::systemEnded("error"));
    // The page resizes its canvas, forgets its last frame number so that the next fetch starts
    // from 0, and tells the phone about the display. No completion is needed.
    if (host_)
      host_->call("qv.resize(w, h, d); return true",
                  Json{{"w", report.size->width}, {"h", report.size->height}, {"d", display.json()}}, nullptr);
    emit(ScreenMediaEvent::display(sid, display.idText()));
  }));
}

// ---- sleep, lock, session switch, screens ----

void ScreenShare::setFlag(bool ScreenShare::*flag, bool value, const char* reason) {
  {
    // The lock covers only the write. The event handler called below may ask for paused() or
    // preflight(), which take the same lock.
    std::lock_guard guard(stateLock_);
    this->*flag = value;
  }
  // Waking or unlocking clears the flag but gives no control back; that takes a new setControl().
  if (!value) return;
  // Nothing may drive the computer while it sleeps or is locked, until the session ends.
  if (sessionId_ && control_) withdrawControl();
  if (reason) emit(ScreenMediaEvent::systemEnded(reason));
}

void ScreenShare::withdrawControl() {
  control_ = false;
  for (const auto& e : planner_.releaseAll()) post(e);
  lastInput_.reset();
  pills_->update(pillText());
}

void ScreenShare::screensChanged() {
  if (!sessionId_) return;
  // Rebuilt rather than updated, since screens may have come or gone.
  pills_->show(pillText());
  if (!display_) return;
  for (const auto& d : displays())
    if (d.id == display_->id) {
      // Takes over moved or resized bounds so that input lands in the right place; the running
      // capture is left as it is. If the display is gone, nothing changes here.
      display_ = d;
      planner_.bounds = d.bounds;
      return;
    }
}

// ---- displays, names, layout ----

std::vector<ScreenDisplay> ScreenShare::displays() const {
  std::vector<ScreenDisplay> out;
  if (!platform_.screens) return out;
  auto screens = platform_.screens->screens();
  if (screens.empty()) return out;
  double primary = screens.front().frame.height();
  for (size_t i = 0; i < screens.size(); ++i) {
    const auto& s = screens[i];
    // Screens without an id, or with an id already listed, are skipped, so an id finds a single
    // entry.
    if (!s.displayID) continue;
    bool seen = false;
    for (const auto& d : out) seen = seen || d.id == *s.displayID;
    if (seen) continue;
    ScreenDisplay d;
    d.id = *s.displayID;
    d.name = s.localizedName.empty() ? "Display" : s.localizedName;
    d.bounds = ScreenGeometry::globalRect(s.frame, primary);
    // A missing or zero scale counts as 1, as the capture size is computed from it.
    d.scale = s.backingScale > 0 ? s.backingScale : 1.0;
    d.main = i == 0;
    out.push_back(d);
  }
  return out;
}

std::string ScreenShare::cleanName(const std::string& name) {
  std::string kept;
  // Characters are dropped before the cut, so they do not use up the 40 graphemes; a name made
  // only of control characters becomes "Your phone".
  for (char32_t cp : codePoints(name))
    if (!dropped(cp)) appendCodePoint(kept, cp);
  std::string cut = graphemePrefix(joinWords(kept), maxNameChars);
  return cut.empty() ? "Your phone" : cut;
}

std::optional<ScreenKeyLayout> ScreenShare::layoutMap() const {
  if (!platform_.keyboard) return std::nullopt;
  ScreenKeyLayout map;
  // The pass without shift comes first and emplace keeps the first entry, so a character typed
  // both ways, such as a space, is stored without shift.
  for (bool shift : {false, true}) {
    for (uint16_t code = 0; code <= 127; ++code) {
      // These codes are left out, so a character they type must come from another key.
      if (code >= 65 && code <= 92) continue;
      std::string typed = platform_.keyboard->translate(code, shift);
      if (typed.size() != 1 || typed[0] < 0x20 || typed[0] > 0x7E) continue;
      map.emplace(typed, ScreenKeyEntry{code, shift});
    }
  }
  // Of the 95 printable ASCII characters at least 40 must be found; otherwise the planner gets no
  // layout instead of a sparse one.
  if (map.size() < minLayoutEntries) return std::nullopt;
  return map;
}

}  // namespace qv::share
