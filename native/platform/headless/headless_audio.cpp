/*
 * Keeps samples in memory under one mutex, so calls may come from different threads. Stopping
 * empties the queue but not the running total: play 3 samples, stop, play 2, and queued() holds 2
 * while playedCount() is 5.
 */
#include "native/platform/headless/headless_audio.h"

namespace qv {

void HeadlessAudioOutput::play(std::vector<int16_t> samples, int sampleRate) {
  std::lock_guard lock(mutex_);
  played_ += samples.size();
  rate_ = sampleRate;
  queued_.insert(queued_.end(), samples.begin(), samples.end());
}

void HeadlessAudioOutput::stop() {
  std::lock_guard lock(mutex_);
  queued_.clear();
  ++stops_;
}

std::vector<int16_t> HeadlessAudioOutput::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

size_t HeadlessAudioOutput::playedCount() const {
  std::lock_guard lock(mutex_);
  return played_;
}

int HeadlessAudioOutput::sampleRate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

int HeadlessAudioOutput::stopCount() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

}  // namespace qv
