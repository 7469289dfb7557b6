/*
 * Stands in for an audio device with engines and players that move only when told to. Each engine
 * registers itself in a Shared record, through which feedMicrophone finds the running taps and
 * player() finds what to render. One mutex in that record guards the registry and the engines'
 * changing state, while each player has its own. Taps and completions are called with these locks
 * released, so they may call back in.
 */
#include "native/platform/headless/headless_audio_engine.h"

#include <algorithm>
#include <utility>

namespace qv {

void HeadlessAudioPlayer::scheduleBuffer(std::vector<float> samples, std::function<void()> playedBack) {
  std::lock_guard lock(mutex_);
  scheduled_.push_back({std::move(samples), 0, std::move(playedBack)});
}

void HeadlessAudioPlayer::play() {
  std::lock_guard lock(mutex_);
  playing_ = true;
}

void HeadlessAudioPlayer::stop() {
  // The queue is swapped out under the lock and its completions run after it is released. A
  // completion may therefore schedule again without deadlock, and what it adds is not dropped by
  // this stop.
  std::deque<Scheduled> dropped;
  {
    std::lock_guard lock(mutex_);
    playing_ = false;
    sampleTime_ = 0;
    dropped.swap(scheduled_);
  }
  for (auto& s : dropped)
    if (s.playedBack) s.playedBack();
}

bool HeadlessAudioPlayer::isPlaying() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

std::optional<int64_t> HeadlessAudioPlayer::sampleTime() const {
  std::lock_guard lock(mutex_);
  if (!playing_) return std::nullopt;
  return sampleTime_;
}

// Walks the queue from the front and collects the completions of used-up buffers, to run them once
// the lock is released. With buffers of 3 and 5 frames, render(4) takes 3 and then 1, completes
// the first buffer, and leaves 4 frames queued.
size_t HeadlessAudioPlayer::render(size_t frames) {
  std::vector<std::function<void()>> finished;
  size_t heard = 0;
  {
    std::lock_guard lock(mutex_);
    if (!playing_) return 0;
    // Time advances by the full request even when the queue runs dry, as silence takes time too:
    // render(10) with 4 frames queued adds 10 but returns 4.
    sampleTime_ += static_cast<int64_t>(frames);
    while (heard < frames && !scheduled_.empty()) {
      auto& front = scheduled_.front();
      size_t take = std::min(frames - heard, front.samples.size() - front.consumed);
      heard_.insert(heard_.end(), front.samples.begin() + static_cast<std::ptrdiff_t>(front.consumed),
                    front.samples.begin() + static_cast<std::ptrdiff_t>(front.consumed + take));
      front.consumed += take;
      heard += take;
      // An empty buffer has nothing to take and completes as soon as the loop reaches it, so it
      // cannot stall the loop.
      if (front.consumed == front.samples.size()) {
        finished.push_back(std::move(front.playedBack));
        scheduled_.pop_front();
      }
    }
  }
  for (auto& f : finished)
    if (f) f();
  return heard;
}

std::vector<float> HeadlessAudioPlayer::heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

size_t HeadlessAudioPlayer::queuedFrames() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& s : scheduled_) n += s.samples.size() - s.consumed;
  return n;
}

struct HeadlessAudio::Shared {
  mutable std::mutex mutex;
  AudioStreamFormat microphone{48'000, 1};
  std::optional<std::string> startError;
  // Plain pointers in the order the engines were made. The engine's constructor adds itself and
  // its destructor removes itself, both under the mutex, so no entry outlives its engine.
  std::vector<class HeadlessAudioEngine*> engines;
  size_t made = 0;
};

class HeadlessAudioEngine final : public AudioEngine {
 public:
  explicit HeadlessAudioEngine(std::shared_ptr<HeadlessAudio::Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    // The format is copied here and not changed later, so a later setMicrophone affects new
    // engines only, and inputFormat can read it without the lock.
    format_ = shared_->microphone;
    shared_->engines.push_back(this);
    ++shared_->made;
  }
  ~HeadlessAudioEngine() override {
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->engines, this);
  }
  bool setVoiceProcessingEnabled(bool) override { return true; }
  AudioStreamFormat inputFormat() const override { return format_; }
  void installInputTap(size_t frames, AudioTap tap) override {
    std::lock_guard lock(shared_->mutex);
    // At least 1, because feedMicrophone steps by this count and a step of 0 would never end.
    tapFrames_ = std::max<size_t>(1, frames);
    tap_ = std::make_shared<AudioTap>(std::move(tap));
  }
  void removeInputTap() override {
    std::lock_guard lock(shared_->mutex);
    tap_.reset();
  }
  std::shared_ptr<AudioPlayerNode> attachPlayer(double) override {
    std::lock_guard lock(shared_->mutex);
    player_ = std::make_shared<HeadlessAudioPlayer>();
    return player_;
  }
  std::optional<std::string> start() override {
    std::lock_guard lock(shared_->mutex);
    // Read at each start, not when the engine is made, so an error set later also stops engines
    // that already exist from starting.
    if (shared_->startError) return shared_->startError;
    running_ = true;
    return std::nullopt;
  }
  void stop() override {
    std::lock_guard lock(shared_->mutex);
    running_ = false;
  }

  // Under the shared lock.
  std::shared_ptr<AudioTap> runningTap() const { return running_ ? tap_ : nullptr; }
  size_t tapFrames() const { return tapFrames_; }
  const std::shared_ptr<HeadlessAudioPlayer>& player() const { return player_; }

 private:
  std::shared_ptr<HeadlessAudio::Shared> shared_;
  AudioStreamFormat format_;
  std::shared_ptr<AudioTap> tap_;
  size_t tapFrames_ = 0;
  std::shared_ptr<HeadlessAudioPlayer> player_;
  bool running_ = false;
};

HeadlessAudio::HeadlessAudio() : shared_(std::make_shared<Shared>()) {}
HeadlessAudio::~HeadlessAudio() = default;

std::unique_ptr<AudioEngine> HeadlessAudio::makeEngine() { return std::make_unique<HeadlessAudioEngine>(shared_); }

void HeadlessAudio::setMicrophone(AudioStreamFormat format) {
  std::lock_guard lock(shared_->mutex);
  shared_->microphone = format;
}

void HeadlessAudio::setStartError(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->startError = std::move(error);
}

// Copies the running taps under the lock, then calls them without it. The shared pointer keeps a
// tap alive if it is removed during the feed; it still gets the rest of these samples.
size_t HeadlessAudio::feedMicrophone(std::span<const float> samples) {
  struct Target {
    std::shared_ptr<AudioTap> tap;
    size_t frames;
    int channels;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto* e : shared_->engines)
      if (auto tap = e->runningTap()) targets.push_back({tap, e->tapFrames(), std::max(1, e->inputFormat().channels)});
  }
  size_t calls = 0;
  for (const auto& t : targets) {
    size_t channels = static_cast<size_t>(t.channels);
    // Counts whole frames, dropping an incomplete last one: 21 samples in 2 channels make 10
    // frames, which a tap asking for 4 gets as 4, 4 and 2, in three calls.
    size_t total = samples.size() / channels;
    for (size_t at = 0; at < total; at += t.frames) {
      size_t n = std::min(t.frames, total - at);
      (*t.tap)(samples.subspan(at * channels, n * channels), n);
      ++calls;
    }
  }
  return calls;
}

std::shared_ptr<HeadlessAudioPlayer> HeadlessAudio::player() const {
  std::lock_guard lock(shared_->mutex);
  // Goes from the newest engine to the oldest and skips those without a player.
  for (auto it = shared_->engines.rbegin(); it != shared_->engines.rend(); ++it)
    if ((*it)->player()) return (*it)->player();
  return nullptr;
}

size_t HeadlessAudio::runningTaps() const {
  std::lock_guard lock(shared_->mutex);
  size_t n = 0;
  for (auto* e : shared_->engines) n += e->runningTap() ? 1 : 0;
  return n;
}

size_t HeadlessAudio::enginesMade() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->made;
}

}  // namespace qv
