/*
 * Checks a JSON feed for a newer build, then downloads, verifies and swaps in the application
 * bundle. A feed reply goes through release, which yields the Release a caller hands to run. From
 * there control moves from the main queue to the work queue for download and installation, and
 * back to main for the relaunch. Steps on the work queue hold the Shared state by shared_ptr and
 * don't touch busy_, which belongs to the main queue. The signature requirement is applied in turn
 * to the running app, the app in the mounted image and the staged copy.
 */
#include "native/updater/updater.h"

#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "native/base/ascii.h"
#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/openssl_owners.h"
#include "native/base/text.h"
#include "native/base/uri_components.h"
#include "native/base/uuid.h"
#include "native/net/http_client.h"
#include "native/platform/application.h"
#include "native/platform/code_signature.h"
#include "native/platform/disk_images.h"
#include "native/platform/process.h"
#include "native/platform/workspace.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotSigned = "Updates are available only in the signed download.";
constexpr const char* kCheckFailed = "Couldn't check for updates.";
constexpr const char* kDefaultMinimumSystem = "14.2";
// Bytes read per pass in sha256: one mebibyte keeps memory flat whatever the size of the image.
constexpr size_t kHashChunk = 1u << 20;

// Splits at every "." (empty pieces dropped); a piece that is not a decimal integer counts
// as 0; the first three numbers, padded with zeros.
SystemVersion dottedVersion(std::string_view text) {
  std::vector<int64_t> numbers;
  size_t start = 0;
  // After the last piece start is size + 1, which ends the loop. "14..2" gives 14, 2, 0, as the
  // empty middle is dropped.
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    std::string_view piece = text.substr(start, dot - start);
    if (!piece.empty()) {
      int64_t value = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // The whole piece must parse: in "14.2b" the second piece counts as 0, not 2, so the result
      // is 14, 0, 0.
      numbers.push_back(ec == std::errc() && end == piece.data() + piece.size() ? value : 0);
    }
    start = dot + 1;
  }
  numbers.resize(std::max<size_t>(numbers.size(), 3), 0);
  return {numbers[0], numbers[1], numbers[2]};
}

SystemVersion runningSystemVersion() {
  utsname name{};
  // A failed call reads as 0.0.0, which is below a minimum such as 14.2, so release then offers
  // nothing.
  if (::uname(&name) != 0) return {0, 0, 0};
  std::string_view release(name.release);
  // Kernel releases carry a suffix such as "-generic"; only the dotted numbers count.
  release = release.substr(0, release.find_first_not_of("0123456789."));
  return dottedVersion(release);
}

// "build": a number with an integral value that fits the signed 64-bit range.
std::optional<int64_t> integralNumber(const Json& value) {
  if (value.is_number_integer()) return asInt(value);
  if (!value.is_number_float()) return std::nullopt;
  // A build written as 42.0 is a float to the parser and still counts as 42; 42.5 fails the trunc
  // test.
  double d = value.get<double>();
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return std::nullopt;
  // The range test has to come first, since converting a double that int64_t cannot hold is
  // undefined behaviour.
  return static_cast<int64_t>(d);
}

// Looks only at the last path component, so "/v1.2/app" has no extension. A leading dot starts
// none either: ".dmg" gives an empty string, while "a.tar.dmg" gives "dmg".
std::string pathExtension(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(last.substr(dot + 1));
}

}  // namespace

UpdateHosts UpdateHosts::production() { return {"download.quorvel.com", std::nullopt}; }

// Lower case here pairs with the lower-cased host in allowedParts, which makes the lookup ignore
// case.
std::set<std::string> UpdateHosts::names() const {
  std::string host = ascii::toLower(downloadHost);
  return {host, "www." + host};
}

std::string UpdateHosts::feedUrl() const {
  std::string authority = downloadHost;
  if (port) authority.append(1, ':').append(std::to_string(*port));
  return "https://" + authority + "/downloads/mac/latest.json";
}

// What the work queue may still need once the Updater is gone. The services are references, so
// their owners must outlive the queued steps. availableOnce guards available, because check may
// come from any thread.
struct Updater::Shared {
  Shared(Services s, Settings t) : services(s), settings(std::move(t)) {}
  Services services;
  Settings settings;
  std::once_flag availableOnce;
  bool available = false;
};

Updater::Updater(Services services, Settings settings)
    : shared_(std::make_shared<Shared>(services, std::move(settings))) {
  // Both defaults are settled before any other method can run: later code reads the settings on
  // several threads without a lock and dereferences system without a test.
  if (shared_->settings.temporaryFolder.empty()) shared_->settings.temporaryFolder = fs::temp_directory_path();
  if (!shared_->settings.system) shared_->settings.system = runningSystemVersion();
  onMain_ = anchor_.hop(shared_->services.main);
}

Updater::~Updater() = default;

// The clauses are joined by "and", so a bundle with the right identifier but another team fails as
// a whole.
std::string Updater::requirement() {
  return "anchor apple generic and identifier \"" + std::string(kBundleId) +
         "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         std::string(kTeamId) + "\"";
}

namespace {
// Read strictly: an address that needs repair, or names user information, is refused whole;
// the host must match as written, with no escapes and no address literal.
std::optional<UriComponents> allowedParts(std::string_view url, const UpdateHosts& hosts) {
  auto parts = UriComponents::parse(url);
  if (!parts || !parts->scheme || !ascii::equalsIgnoringCase(*parts->scheme, "https") || !parts->host ||
      parts->userInfo)
    return std::nullopt;
  // With no port configured, even an explicit :443 is refused.
  if (hosts.port ? parts->portNumber() != *hosts.port : parts->port.has_value()) return std::nullopt;
  // Membership is exact, not a suffix test: a deeper subdomain of a listed host is refused.
  if (!hosts.names().contains(ascii::toLower(*parts->host))) return std::nullopt;
  return parts;
}
}  // namespace

bool Updater::isAllowed(std::string_view url, const UpdateHosts& hosts) { return allowedParts(url, hosts).has_value(); }

int64_t Updater::buildNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  bool negative = false;
  // from_chars takes a minus but no plus, so the sign comes off here and only a minus is put back.
  // "+42" gives 42; "+-42" fails the digit test and gives 0.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  // Parse with the sign so that the lowest value fits.
  std::string signedText = negative ? "-" : "";
  signedText.append(s);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  return ec == std::errc() && end == signedText.data() + signedText.size() ? value : 0;
}

// Each field is tested before the builds are compared, so a malformed feed is an error even when
// it would offer nothing newer.
Updater::FeedResult Updater::release(std::string_view feed, int64_t currentBuild, SystemVersion system,
                                     const UpdateHosts& hosts) {
  auto json = parseJson(feed);
  // A bare number or string counts as NotJson; an array is JSON of the wrong shape and becomes
  // ManifestError.
  if (!json || !(json->is_object() || json->is_array())) return Failure{FeedError::NotJson};
  const Failure broken{FeedError::ManifestError};
  if (!json->is_object()) return broken;

  auto version = jsonString(*json, "version");
  if (!version || version->empty() || graphemeCount(*version) > 32) return broken;

  auto buildIt = json->find("build");
  std::optional<int64_t> build = buildIt == json->end() ? std::nullopt : integralNumber(*buildIt);
  if (!build || *build < 1) return broken;

  auto url = jsonString(*json, "url");
  auto parts = url ? allowedParts(*url, hosts) : std::nullopt;
  if (!parts || ascii::toLower(pathExtension(parts->path)) != "dmg") return broken;

  auto digest = jsonString(*json, "sha256");
  if (!digest) return broken;
  // run compares this text with the output of sha256, which prints lower-case digits.
  std::string sha = ascii::toLower(*digest);
  if (sha.size() != 64 ||
      !std::all_of(sha.begin(), sha.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return broken;

  std::string minimum = jsonString(*json, "minimum_system_version").value_or(kDefaultMinimumSystem);

  // A success that holds no release. Versions compare number by number, so 14.10 is above 14.2,
  // and a system equal to the minimum is accepted.
  if (currentBuild >= *build || system < dottedVersion(minimum)) return std::optional<Release>();
  return std::optional(Release{*version, *build, *url, sha, minimum});
}

std::optional<std::string> Updater::sha256(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rbe");
  if (!f) return std::nullopt;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> chunk(kHashChunk);
  while (ok) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    if (n == 0) break;  // the end, or a failed read, which counts as the end
    ok = EVP_DigestUpdate(ctx.get(), chunk.data(), n) == 1;
  }
  // Closed before the result is judged, so the early return below leaks no handle.
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  std::string hex;
  // Two digits and the terminating zero that snprintf writes.
  char byte[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", md[i]);
    hex += byte;
  }
  return hex;
}

bool Updater::isAvailable() {
  Shared& s = *shared_;
  // The first caller runs the signature check and others wait for it; the answer then holds for
  // the life of this object.
  std::call_once(s.availableOnce, [&s] {
    s.available = s.services.signatures.satisfies(s.services.application.bundlePath(), requirement());
  });
  return s.available;
}

int64_t Updater::currentBuild() const {
  return buildNumber(shared_->services.application.infoValue("CFBundleVersion"));
}

void Updater::check(CheckDone done) {
  auto deliver = [onMain = onMain_, done = std::move(done)](Result<std::optional<Release>, std::string> checked) {
    onMain([done, checked = std::move(checked)]() mutable { done(std::move(checked)); });
  };
  if (!isAvailable()) {
    deliver(Failure{std::string(kNotSigned)});
    return;
  }
  HttpRequest request;
  request.url = shared_->settings.hosts.feedUrl();
  request.headers = {{"Accept", "application/json"}};
  request.timeout = 20;
  // Read now, so that the reply handler works from Shared and copied values and doesn't need this.
  int64_t build = currentBuild();
  std::shared_ptr<Shared> shared = shared_;
  shared_->services.http.send(std::move(request), shared_->services.work, [shared, build, deliver](HttpResult reply) {
    const auto& hosts = shared->settings.hosts;
    // finalUrl is tested, not the address asked for, so a reply that ends up at another host is
    // refused.
    if (!reply || reply->status != 200 || reply->finalUrl.empty() || !isAllowed(reply->finalUrl, hosts)) {
      deliver(Failure{std::string(kCheckFailed)});
      return;
    }
    auto result = release(reply->body, build, *shared->settings.system, hosts);
    if (result)
      deliver(*std::move(result));
    else
      deliver(Failure{std::string(kCheckFailed)});
  });
}

void Updater::run(Release release, Progress progress, RunDone done) {
  Executor& main = shared_->services.main;
  // busy_ has no lock, so a call from another thread starts over on the main queue before touching
  // it.
  if (!main.isCurrent()) {
    onMain_([this, release, progress, done] { run(release, progress, done); });
    return;
  }
  if (!isAvailable()) {
    done(Failure{kNotSigned});
    return;
  }
  const UpdateHosts& hosts = shared_->settings.hosts;
  // A Release can be built by any caller, not only by release(), so its address is tested before
  // anything is fetched.
  if (!isAllowed(release.url, hosts)) {
    done(Failure{"This update link isn't from " + hosts.downloadHost + "."});
    return;
  }
  if (busy_) {
    done(Failure{"Already updating."});
    return;
  }
  // Set only after the refusals above, which call done directly: a refused run must not clear the
  // flag of the one in progress.
  busy_ = true;
  // busy_ is cleared before done runs, so done may start another run. Each path from here must end
  // in finish, or later runs would be refused.
  Finish finish = anchor_.bindPost(main, [this, done](RunResult result) {
    busy_ = false;
    done(std::move(result));
  });
  progress("Downloading…");

  HttpRequest request;
  request.url = release.url;
  request.timeout = 1800;
  request.maxResponseBytes = kMaxImageBytes;
  std::shared_ptr<Shared> shared = shared_;
  shared_->services.http.send(
      std::move(request), shared_->services.work, [shared, release, progress, finish](HttpResult reply) {
        if (!reply || reply->status != 200 || reply->finalUrl.empty() ||
            !isAllowed(reply->finalUrl, shared->settings.hosts)) {
          finish(Failure{"The download didn't finish. Try again."});
          return;
        }
        fs::path dmg = shared->settings.temporaryFolder / ("Quorvel-update-" + Uuid::random().upper() + ".dmg");
        if (!atomicWrite(dmg, reply->body)) {
          finish(Failure{"Couldn't save the download."});
          return;
        }
        // Hashes the file on disk, not the body in memory, so a damaged write is caught too. An
        // unreadable file gives none, which equals no string and fails as well.
        if (sha256(dmg) != release.sha256) {
          std::error_code ec;
          fs::remove(dmg, ec);
          finish(Failure{"The update didn't pass its checksum."});
          return;
        }
        shared->services.work.post(
            [shared, dmg, release, progress, finish] { install(shared, dmg, release, progress, finish); });
      });
}

// Runs on the work queue and is static, so it cannot lean on the Updater. The running bundle stays
// untouched until the renames near the end, so a refusal before them leaves the installed app as
// it was.
void Updater::install(const std::shared_ptr<Shared>& shared, const fs::path& dmg, const Release& release,
                      const Progress& progress, const Finish& finish) {
  Services& sv = shared->services;
  sv.main.post([progress] { progress("Installing…"); });
  std::error_code ec;
  fs::path mount = shared->settings.temporaryFolder / ("Quorvel-mount-" + Uuid::random().upper());
  fs::create_directories(mount, ec);  // the attach decides

  // A refused update leaves nothing of ours behind: neither the image nor the mount point.
  auto fail = [&](const char* message) {
    fs::remove(dmg, ec);
    finish(Failure{message});
  };
  if (!sv.diskImages.attach(dmg, mount)) {
    fs::remove(mount, ec);
    fail("Couldn't open the update.");
    return;
  }
  // Only an empty folder is removed, so a detach that failed never reaches into the image.
  auto detach = [&] {
    sv.diskImages.detach(mount);
    fs::remove(mount, ec);
  };
  // Keeps the image file, unlike fail, because the system is about to open it.
  auto openImage = [&] {
    sv.main.post([&workspace = sv.workspace, dmg] { (void)workspace.openFile(dmg); });
    finish(RunState::opened);
  };

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(mount, ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting makes the choice repeatable when there are several
  // apps.
  std::sort(names.begin(), names.end());
  auto app = std::find_if(names.begin(), names.end(), [](const std::string& n) { return pathExtension(n) == "app"; });
  if (app == names.end()) {
    detach();
    fail("There's no app in the update.");
    return;
  }
  fs::path image = mount / *app;
  int64_t build = buildNumber(sv.signatures.infoValue(image, "CFBundleVersion"));
  int64_t current = buildNumber(sv.application.infoValue("CFBundleVersion"));
  // With 41 running and 42 on offer, an image holding 42 or 43 passes and 41 fails. An unreadable
  // version counts as 0 and fails against a feed release, whose build is at least 1.
  if (!sv.signatures.satisfies(image, requirement()) || build < release.build || build <= current) {
    detach();
    fail("The update didn't pass its signature check.");
    return;
  }

  fs::path running = sv.application.bundlePath();
  fs::path target = running.parent_path();
  // macOS can run a downloaded app from a translocated, read-only path, where a swap would miss
  // the real bundle; an unwritable parent folder rules out the renames too.
  if (running.string().find("/AppTranslocation/") != std::string::npos || ::access(target.c_str(), W_OK) != 0) {
    detach();
    openImage();
    return;
  }
  // Staged beside the running app so that the later rename stays on one volume; a rename straight
  // from the mounted image would cross volumes and fail.
  fs::path staged = target / (".Quorvel-update-" + Uuid::random().upper() + ".app");
  if (!sv.diskImages.copyBundle(image, staged) || !sv.signatures.satisfies(staged, requirement())) {
    detach();
    fs::remove_all(staged, ec);
    fail("Couldn't copy the update.");
    return;
  }
  detach();
  // A folder cannot be renamed over a full one: the running app steps aside first and comes
  // back when the staged copy cannot take its place.
  fs::path previous = target / (".Quorvel-previous-" + Uuid::random().upper() + ".app");
  fs::rename(running, previous, ec);
  bool replaced = !ec;
  if (replaced) {
    fs::rename(staged, running, ec);
    if (ec) {
      // This rename overwrites ec, so replaced is set by hand: a restore that works must not pass
      // for an installed update.
      fs::rename(previous, running, ec);
      replaced = false;
    }
  }
  if (!replaced) {
    fs::remove_all(staged, ec);
    openImage();
    return;
  }
  fs::remove_all(previous, ec);
  fs::remove(dmg, ec);
  // Only the variable's presence counts, not its value.
  if (sv.application.environment().contains("QV_UPDATE_NORELAUNCH")) {
    finish(RunState::installed);
    return;
  }
  sv.main.post([shared, progress, finish] { relaunch(*shared, progress, finish); });
}

// The new build now sits at the old path, so bundlePath() names what to open. If the launch fails
// nothing quits, and the old process runs on.
void Updater::relaunch(Shared& shared, const Progress& progress, const Finish& finish) {
  progress("Restarting…");
  // The app's path reaches the shell only as $0, never as script text. The shell keeps the
  // application's output and outlives it: it opens the new build after the quit.
  ProcessSpec spec{"/bin/sh",
                   {"-c", "sleep 2; /usr/bin/open \"$0\"", shared.services.application.bundlePath().string()},
                   shared.services.application.environment(),
                   false};
  spec.endsWithLauncher = false;
  if (!shared.services.processes.launch(spec)) {
    finish(Failure{"The update is installed, but the app couldn't restart. Quit and open it again."});
    return;
  }
  finish(RunState::restarting);
  // The delay gives the posted finish time to reach done. The shell's two seconds began at the
  // launch, which leaves the quit about 1.7 seconds before the app is opened again.
  shared.services.main.postAfter(0.3, [&application = shared.services.application] { application.terminate(); });
}

}  // namespace qv
