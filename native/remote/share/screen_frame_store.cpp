/*
 * Keeps the latest JPEG and answers the page's long-poll requests for it. A request names the last
 * frame number it has seen; it is answered at once if a higher one exists, and otherwise waits in
 * a map until put() triggers a flush or its timer fires. Two regimes protect the state: the mutex
 * covers the frame and the open flag, which other threads touch through put(), while the waiting
 * map is confined to the main executor and has no lock.
 */
#include "native/remote/share/screen_frame_store.h"

#include <charconv>

#include "native/base/uri_components.h"

namespace qv::share {

void ScreenFrameStore::reset(bool open) {
  {
    std::lock_guard guard(lock_);
    latest_.reset();
    open_ = open;
  }
  // The waiting map may be touched on main only, so from another thread the clearing is posted and
  // happens after reset() has returned.
  if (main_.isCurrent()) {
    waiting_.clear();
  } else {
    main_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->waiting_.clear();
    });
  }
}

void ScreenFrameStore::put(std::string jpeg) {
  {
    std::lock_guard guard(lock_);
    if (!open_) return;
    // Numbering begins at 1 and restarts after a reset, so a request with after=0 is satisfied by
    // whichever frame is there.
    int64_t n = latest_ ? latest_->n + 1 : 1;
    // The bytes sit behind a shared pointer, so current() copies a pointer under the lock and not
    // the picture, and a reader keeps its frame when a newer one replaces it.
    latest_ = Frame{n, std::make_shared<const std::string>(std::move(jpeg))};
  }
  // Weakly: a frame put as the owner lets go must not keep the store alive.
  main_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

std::optional<ScreenFrameStore::Frame> ScreenFrameStore::current() const {
  std::lock_guard guard(lock_);
  return latest_;
}

// With frame 5 current, a request waiting with after=4 is answered and one with after=5 stays. Due
// tasks are taken out of the map before any is answered, so a task that calls back into the store
// cannot disturb the iteration.
void ScreenFrameStore::flush() {
  auto frame = current();
  if (!frame) return;
  std::vector<std::shared_ptr<URLSchemeTask>> due;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.after < frame->n) {
      due.push_back(std::move(it->second.task));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& task : due) respond(*task, frame, 200);
}

void ScreenFrameStore::startURLSchemeTask(WebView&, std::shared_ptr<URLSchemeTask> task) { request(std::move(task)); }

void ScreenFrameStore::stopURLSchemeTask(WebView&, const std::shared_ptr<URLSchemeTask>& task) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->second.task == task) {
      waiting_.erase(it);
      return;
    }
  }
}

void ScreenFrameStore::request(std::shared_ptr<URLSchemeTask> task) {
  const std::string& url = task->requestURL();
  if (hostOf(url) != "frame") return respond(*task, std::nullopt, 404);
  int64_t after = afterOf(url);
  auto frame = current();
  if (frame && after < frame->n) return respond(*task, frame, 200);
  // Ids are not reused, so a timer that outlives its request finds no entry instead of cutting
  // short a later one.
  uint64_t id = nextId_++;
  waiting_[id] = {after, std::move(task)};
  std::weak_ptr<ScreenFrameStore> weak = shared_from_this();
  main_.postAfter(holdSeconds, [weak, id] {
    if (auto self = weak.lock()) self->timeout(id);
  });
}

// Answers with whatever is current, even if it is not newer than asked: after=7 with frame 7 still
// current gets frame 7 again, and X-Frame lets the page see that.
void ScreenFrameStore::timeout(uint64_t id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  auto task = std::move(it->second.task);
  waiting_.erase(it);
  respond(*task, current(), 200);
}

// A frame means 200 with the picture, whatever status was passed. Without one, 200 turns into an
// empty 204, and another status such as 404 is sent as it is.
void ScreenFrameStore::respond(URLSchemeTask& task, const std::optional<Frame>& frame, int status) {
  std::map<std::string, std::string> headers{{"Cache-Control", "no-store"},
                                             {"X-Frame", frame ? std::to_string(frame->n) : "0"}};
  if (frame) {
    headers["Content-Type"] = "image/jpeg";
    task.didReceiveResponse(200, std::move(headers));
    task.didReceiveData(*frame->data);
  } else {
    task.didReceiveResponse(status == 200 ? 204 : status, std::move(headers));
  }
  task.didFinish();
}

std::optional<std::string> ScreenFrameStore::hostOf(const std::string& url) {
  auto parts = UriComponents::parse(url);
  // Only a bare name is ours: "frame" behind user information or with a port is not.
  if (!parts || !parts->host || parts->host->empty() || parts->userInfo || parts->port) return std::nullopt;
  return parts->host;
}

int64_t ScreenFrameStore::afterOf(const std::string& url) {
  auto parts = UriComponents::parse(url);
  auto items = parts ? parts->queryItems() : std::nullopt;
  if (!items) return 0;
  for (const auto& [name, value] : *items) {
    if (name != "after") continue;
    const char* first = value.data();
    const char* last = value.data() + value.size();
    // from_chars takes a minus sign but no plus, so a leading plus is skipped by hand. "+7" gives
    // 7, while "+-7" is refused here, as from_chars would otherwise read it as -7.
    if (first != last && *first == '+' && ++first != last && *first == '-') return 0;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // Trailing characters, as in "12x", an empty value and a number beyond int64_t all count as 0.
    // The first "after" item decides, and later ones are not tried.
    if (ec != std::errc() || ptr != last || first == last) return 0;
    return v;
  }
  return 0;
}

}  // namespace qv::share
