/*
 * Drives the updater end to end over loopback TLS, with scripted signatures, disk images, process
 * launches and workspace in place of the real platform. The fixture writes a running bundle at
 * build 100 and an image holding build 200; a test then adjusts replies, bundles or failures and
 * calls check or run. Results are delivered on the main queue while the test thread blocks on a
 * future, so that queue has to stay alive and unblocked until the result is in. A run is judged by
 * its state or message, its progress texts, the calls recorded by the scripted services and what
 * is left on disk.
 */
#include "native/updater/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "native/base/asio_executor.h"
#include "native/base/file.h"
#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/platform/headless/headless_application.h"
#include "native/platform/headless/headless_workspace.h"
#include "native/platform/headless/recording_process_launcher.h"
#include "native/platform/headless/scripted_code_signature.h"
#include "native/platform/headless/scripted_disk_images.h"
#include "native/platform/linux_code_signature.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_on.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::HttpTestServer;
using Release = Updater::Release;
using std::chrono::seconds;

const std::string kImageBytes = "pretend disk image";
const std::string kImagePath = "/downloads/mac/Quorvel-2.0.dmg";

// A folder that can't be read gives an empty list, because the error code overload returns the end
// iterator instead of throwing. An empty result therefore doesn't prove that the folder exists.
// Directory order is unspecified, so the names are sorted to make them comparable.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Both fields empty is a valid outcome: the check succeeded and there is nothing newer to offer.
struct CheckOutcome {
  std::optional<Release> release;
  std::optional<std::string> message;
};
// The result callback fills either the state or the message, and adds the progress texts received
// up to that moment.
struct RunOutcome {
  std::optional<Updater::RunState> state;
  std::optional<std::string> message;
  std::vector<std::string> progress;
};

class UpdaterTest : public ::testing::Test {
 public:
  UpdaterTest() {
    fs::create_directories(tmp);
    ScriptedCodeSignature::makeBundle(running, "100", Updater::requirement());
    ScriptedCodeSignature::makeBundle(image / "Quorvel.app", "200", Updater::requirement());
    images.setContent(image);
    application.onTerminate([this] { terminated = true; });
    // The hash function takes a path, so the image bytes go through a real file. The temporary
    // stream closes at the end of this statement, before the hash is read. The file is removed
    // again because many tests expect this folder to be empty after a run.
    std::ofstream(tmp / "image.dmg", std::ios::binary) << kImageBytes;
    imageSha = *Updater::sha256(tmp / "image.dmg");
    fs::remove(tmp / "image.dmg");
    server.setReply(kImagePath, {200, {}, kImageBytes});
  }
  // The updater lives on the main queue, where its callbacks run: it goes there too.
  ~UpdaterTest() override { drop(); }
  // Does nothing when there is no updater, so make can call it before the first one exists.
  void drop() {
    if (updater) test::runOn(main.executor(), [this] { updater.reset(); });
  }

  // Reads the bundle path at the time of the call. A test that changes the path must build the
  // application again from fresh facts, or the application keeps the old one.
  HeadlessApplication::Facts facts(Environment environment = {}) {
    HeadlessApplication::Facts f;
    f.bundlePath = running;
    f.environment = std::move(environment);
    f.info["CFBundleVersion"] = "100";
    return f;
  }

  Updater& make(CodeSignature& verifier) {
    drop();
    updater = std::make_unique<Updater>(
        Updater::Services{application, verifier, images, processes, workspace, http, main.executor(), work.executor()},
        Updater::Settings{UpdateHosts{"127.0.0.1", server.port()}, tmp, SystemVersion{15, 0, 0}});
    return *updater;
  }
  Updater& make() { return make(signatures); }

  // Build 200 matches the bundle the constructor puts in the image, and the hash matches the bytes
  // served at the default path. With any other path the hash stays the same, which lets a test
  // serve different bytes against it.
  Release release(std::string path = kImagePath) const { return {"2.0", 200, server.url(path), imageSha, "14.2"}; }

  // Writes four of the release's five values. The last one, "14.2", is not sent, yet a check is
  // expected to return a release equal to one that carries it.
  std::string feed(const Release& r) const {
    return dumpJson(Json{{"version", r.version}, {"build", r.build}, {"url", r.url}, {"sha256", r.sha256}});
  }

  // Call this from the test thread: on the main queue it would block the very callback it waits
  // for. A timeout only records a failure; get then goes on waiting, which keeps the promise
  // captured by reference alive until the callback has used it.
  CheckOutcome check() {
    std::promise<CheckOutcome> done;
    updater->check([&done, this](Result<std::optional<Release>, std::string> checked) {
      EXPECT_TRUE(main.executor().isCurrent());
      // The successful value is itself an optional, so the dereference removes only the outer
      // result and an empty release passes through as "nothing newer".
      done.set_value(checked ? CheckOutcome{*std::move(checked), std::nullopt}
                             : CheckOutcome{std::nullopt, checked.error()});
    });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
    return f.get();
  }

  // Starts a run from the test thread; the updater moves it onto the main queue.
  std::future<RunOutcome> start(Release r) {
    // This function returns before the callbacks run, so the promise and the progress list are
    // shared with them instead of living on its stack. Each run gets its own pair, which keeps two
    // overlapping runs apart.
    auto promise = std::make_shared<std::promise<RunOutcome>>();
    auto progress = std::make_shared<std::vector<std::string>>();
    updater->run(
        std::move(r), [progress](std::string text) { progress->push_back(std::move(text)); },
        [this, promise, progress](Updater::RunResult result) {
          EXPECT_TRUE(main.executor().isCurrent());
          // The progress list is copied on the main queue before the future becomes ready, so the
          // test thread reads a finished copy.
          promise->set_value(result ? RunOutcome{*result, std::nullopt, *progress}
                                    : RunOutcome{std::nullopt, result.error(), *progress});
        });
    return promise->get_future();
  }

  RunOutcome runUpdate(Release r) {
    auto f = start(std::move(r));
    EXPECT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
    return f.get();
  }

  // Runs a task on the main queue and waits for it, so what the main queue did is visible.
  void drainMain() {
    std::promise<void> p;
    // The queue is serial, so this task runs only after the ones posted before it.
    main.executor().post([&p] { p.set_value(); });
    p.get_future().wait();
  }

  // Declaration order matters from here on, since members are initialised top to bottom. The
  // server and the HTTP client both need the certificate authority, the application needs the
  // running path, and the updater comes last because it uses nearly everything above it.
  test::TestCa ca;
  HttpTestServer server{ca.issueLoopback()};
  test::TempDir dir;
  fs::path tmp = dir / "tmp";
  fs::path running = dir / "Applications" / "Quorvel.app";
  fs::path image = dir / "image";
  std::string imageSha;
  HeadlessApplication application{facts()};
  ScriptedCodeSignature signatures;
  ScriptedDiskImages images;
  RecordingProcessLauncher processes;
  HeadlessWorkspace workspace;
  // Atomic because the terminate handler sets it while the test thread polls it.
  std::atomic<bool> terminated{false};
  SerialQueue main{"test.main"};
  SerialQueue work{"test.work"};
  HttpClient http{TlsOptions{ca.certPem()}};
  std::unique_ptr<Updater> updater;
};

TEST_F(UpdaterTest, CheckOffersTheNewerReleaseWithAPlainJsonRequest) {
  make();
  Release offered = release();
  server.setReply("/downloads/mac/latest.json", {200, {}, feed(offered)});
  auto outcome = check();
  EXPECT_EQ(outcome.release, offered);
  EXPECT_EQ(outcome.message, std::nullopt);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_TRUE(requests[0].body.empty());

  // Build 100 equals the running build. That is not newer, so no release is offered, and it is not
  // an error either.
  server.setReply("/downloads/mac/latest.json", {200, {}, feed({"1.0", 100, offered.url, imageSha, "14.2"})});
  outcome = check();
  EXPECT_EQ(outcome.release, std::nullopt);
  EXPECT_EQ(outcome.message, std::nullopt);
}

TEST_F(UpdaterTest, CheckFailuresAreOneMessage) {
  make();
  // This server's certificate comes from the same authority and its feed is valid, so the refusal
  // can't be blamed on TLS or content. Only the port differs from the allowed host.
  HttpTestServer elsewhere{ca.issueLoopback()};
  elsewhere.setReply("/latest.json", {200, {}, feed(release())});
  // The 404 carries a valid feed, so its status alone has to cause the failure. The others are
  // text that isn't JSON, JSON of the wrong type, an object with fields missing, and a redirect to
  // the other server.
  const HttpReply replies[] = {
      {404, {}, feed(release())},
      {200, {}, "not json"},
      {200, {}, "[]"},
      {200, {}, R"({"version": "2.0"})"},
      {302, {{"Location", elsewhere.url("/latest.json")}}, ""},
  };
  for (const auto& reply : replies) {
    server.setReply("/downloads/mac/latest.json", reply);
    auto outcome = check();
    EXPECT_EQ(outcome.release, std::nullopt);
    EXPECT_EQ(outcome.message, "Couldn't check for updates.") << reply.status << " " << reply.body;
  }
  EXPECT_EQ(elsewhere.requests().size(), 1u);  // the redirect was followed, then refused
}

TEST_F(UpdaterTest, LinuxVerifierKeepsUpdatingOff) {
  LinuxCodeSignature verifier;
  auto& u = make(verifier);
  EXPECT_FALSE(u.isAvailable());
  EXPECT_EQ(check().message, "Updates are available only in the signed download.");
  auto outcome = runUpdate(release());
  EXPECT_EQ(outcome.message, "Updates are available only in the signed download.");
  EXPECT_TRUE(outcome.progress.empty());
  // Neither the check nor the run may reach the network, the disk images or the temporary folder:
  // the refusal comes before any work.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(images.calls().empty());
  EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(UpdaterTest, SignedImageIsInstalledInOrderAndRelaunched) {
  make();
  auto outcome = runUpdate(release());
  EXPECT_EQ(outcome.state, Updater::RunState::restarting);
  EXPECT_EQ(outcome.message, std::nullopt);
  EXPECT_EQ(outcome.progress, (std::vector<std::string>{"Downloading…", "Installing…", "Restarting…"}));

  auto calls = images.calls();
  // The order is attach, copy, detach. The copy goes to a hidden name beside the running app, not
  // over it, and that name must be gone once the run ends.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with("attach " + (tmp / "Quorvel-update-").string())) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("copy ")) << calls[1];
  EXPECT_NE(calls[1].find(" " + (running.parent_path() / ".Quorvel-update-").string()), std::string::npos);
  EXPECT_TRUE(calls[2].starts_with("detach " + (tmp / "Quorvel-mount-").string())) << calls[2];

  EXPECT_EQ(signatures.infoValue(running, "CFBundleVersion"), "200");
  EXPECT_EQ(entries(running.parent_path()), std::vector<std::string>{"Quorvel.app"});
  EXPECT_TRUE(entries(tmp).empty());  // image and mount point gone

  ASSERT_EQ(processes.count(), 1u);
  auto launch = processes.at(0);
  EXPECT_EQ(launch.spec.executable, "/bin/sh");
  // The argument after the script becomes $0. The shell expands it inside quotes and never parses
  // the path as code, so spaces or quotes in it do no harm.
  EXPECT_EQ(launch.spec.arguments, (std::vector<std::string>{"-c", "sleep 2; /usr/bin/open \"$0\"", running.string()}));
  // Its output is left as it is, and it lives on after the application quits.
  EXPECT_FALSE(launch.spec.discardOutput);
  EXPECT_FALSE(launch.spec.endsWithLauncher);
  // The run may report its state before the application is told to terminate, so the flag is
  // polled for up to 30 seconds (3,000 sleeps of 10 ms).
  for (int i = 0; i < 3'000 && !terminated; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(terminated);
}

TEST_F(UpdaterTest, InstallWithoutRelaunchAndAFailedRelaunch) {
  application = HeadlessApplication(facts({{"QV_UPDATE_NORELAUNCH", ""}}));
  // The assignment replaced the object that held the fixture's handler, so it has to be registered
  // again.
  application.onTerminate([this] { terminated = true; });
  make();
  auto outcome = runUpdate(release());
  EXPECT_EQ(outcome.state, Updater::RunState::installed);
  EXPECT_EQ(processes.count(), 0u);

  // Installing again needs a newer image; this time the relaunch shell cannot start.
  application = HeadlessApplication(facts());
  application.onTerminate([this] { terminated = true; });
  // The release still names build 200, so this also shows that an image with a higher build than
  // the feed's is accepted.
  ScriptedCodeSignature::makeBundle(image / "Quorvel.app", "300", Updater::requirement());
  make();
  processes.failWith("no such file");
  outcome = runUpdate(release());
  EXPECT_EQ(outcome.state, std::nullopt);
  EXPECT_EQ(outcome.message, "The update is installed, but the app couldn't restart. Quit and open it again.");
  drainMain();
  // Draining covers what is already queued on the main queue; the pause gives a delayed
  // termination time to show itself before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(terminated);
}

TEST_F(UpdaterTest, RefusedInstallsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(UpdaterTest&)> arrange;
    const char* message;
  };
  // Three cases add A.app next to a good Quorvel.app and still expect a refusal, so they rely on
  // A.app being the one picked. Renaming to .APP shows that the extension is matched by case.
  // Build 150 is above the running 100 but below the 200 the release promises, so it is refused
  // too.
  const Case cases[] = {
      {"attach fails", [](UpdaterTest& t) { t.images.setContent(std::nullopt); }, "Couldn't open the update."},
      {"no app", [](UpdaterTest& t) { fs::rename(t.image / "Quorvel.app", t.image / "Quorvel.APP"); },
       "There's no app in the update."},
      {"unsigned app",
       [](UpdaterTest& t) { ScriptedCodeSignature::makeBundle(t.image / "A.app", "200", std::nullopt); },
       "The update didn't pass its signature check."},
      {"same build as running",
       [](UpdaterTest& t) { ScriptedCodeSignature::makeBundle(t.image / "A.app", "100", Updater::requirement()); },
       "The update didn't pass its signature check."},
      {"below the feed's build",
       [](UpdaterTest& t) { ScriptedCodeSignature::makeBundle(t.image / "A.app", "150", Updater::requirement()); },
       "The update didn't pass its signature check."},
      {"copy fails", [](UpdaterTest& t) { t.images.failCopies(true); }, "Couldn't copy the update."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave a renamed or an extra app behind, clear the image content or make copies
    // fail, so all of it is reset before the next arrangement.
    fs::remove_all(image);
    ScriptedCodeSignature::makeBundle(image / "Quorvel.app", "200", Updater::requirement());
    images.setContent(image);
    images.failCopies(false);
    c.arrange(*this);
    make();
    auto outcome = runUpdate(release());
    EXPECT_EQ(outcome.state, std::nullopt);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(entries(tmp).empty());
    // No hidden copy may remain beside the app, and the running bundle must still be build 100.
    EXPECT_EQ(entries(running.parent_path()), std::vector<std::string>{"Quorvel.app"});
    EXPECT_EQ(signatures.infoValue(running, "CFBundleVersion"), "100");
  }
}

TEST_F(UpdaterTest, TranslocatedAppOpensTheImageInstead) {
  // macOS runs a quarantined app from a randomised, read-only path with this component, where the
  // bundle can't be replaced in place.
  running = dir / "AppTranslocation" / "X" / "Quorvel.app";
  ScriptedCodeSignature::makeBundle(running, "100", Updater::requirement());
  // The application built by the fixture still holds the old path.
  application = HeadlessApplication(facts());
  make();
  auto outcome = runUpdate(release());
  EXPECT_EQ(outcome.state, Updater::RunState::opened);
  ASSERT_EQ(workspace.openedFiles().size(), 1u);
  EXPECT_TRUE(fs::exists(workspace.openedFiles()[0]));
  EXPECT_EQ(entries(tmp).size(), 1u);  // the image, which the system now shows
  EXPECT_EQ(signatures.infoValue(running, "CFBundleVersion"), "100");
}

TEST_F(UpdaterTest, DownloadRefusals) {
  make();
  HttpTestServer elsewhere{ca.issueLoopback()};
  // These are the right bytes and would pass the checksum, so only the redirect's target can cause
  // the refusal.
  elsewhere.setReply("/x.dmg", {200, {}, kImageBytes});
  server.setReply("/moved.dmg", {302, {{"Location", elsewhere.url("/x.dmg")}}, ""});
  // One extra byte lets the download complete but changes its hash.
  server.setReply("/changed.dmg", {200, {}, kImageBytes + "!"});

  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {"/missing.dmg", "The download didn't finish. Try again."},
      {"/moved.dmg", "The download didn't finish. Try again."},
      {"/changed.dmg", "The update didn't pass its checksum."},
  };
  for (const auto& c : cases) {
    auto outcome = runUpdate(release(c.path));
    EXPECT_EQ(outcome.message, c.message) << c.path;
    EXPECT_EQ(outcome.progress, std::vector<std::string>{"Downloading…"});
    EXPECT_TRUE(entries(tmp).empty()) << c.path;
  }
  EXPECT_TRUE(images.calls().empty());

  // Refused before anything starts: no progress, no request.
  size_t requests = server.requests().size();
  // The first link has the right port but the wrong scheme, the second falls back to the default
  // HTTPS port, and the third points to the other server's port.
  for (auto url : {"http://127.0.0.1:" + std::to_string(server.port()) + kImagePath, "https://127.0.0.1" + kImagePath,
                   elsewhere.url(kImagePath)}) {
    Release r = release();
    r.url = url;
    auto outcome = runUpdate(r);
    EXPECT_EQ(outcome.message, "This update link isn't from 127.0.0.1.") << url;
    EXPECT_TRUE(outcome.progress.empty());
  }
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(UpdaterTest, OneUpdateAtATime) {
  make();
  // Holding the reply back keeps the first run in its download while the second one is attempted.
  server.setReply(kImagePath, HttpReply::heldBack({200, {}, kImageBytes}));
  auto first = start(release());
  auto second = runUpdate(release());
  EXPECT_EQ(second.message, "Already updating.");
  EXPECT_TRUE(second.progress.empty());
  // The first is still downloading: its image is sent only now.
  for (int i = 0; i < 30'000 && server.heldReplies() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Normally called only once the server holds the reply, so that there is something to let go.
  server.release();
  ASSERT_EQ(first.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(first.get().state, Updater::RunState::restarting);

  // Once the first has reported, a new run is accepted (and refused later for its own reason).
  server.setReply(kImagePath, {200, {}, kImageBytes});
  // An unsigned app gives the new run a failure of its own, one that can't be confused with
  // "Already updating."
  ScriptedCodeSignature::makeBundle(image / "Quorvel.app", "200", std::nullopt);
  EXPECT_EQ(runUpdate(release()).message, "The update didn't pass its signature check.");
}

}  // namespace
}  // namespace qv
