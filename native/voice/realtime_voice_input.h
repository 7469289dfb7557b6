#pragma once
// Turns the service's events about the user's spoken input items into completions: what the
// engine does with each item (report it and let the service answer, delete it, wake up, or
// ask for an answer). Also recognises the wake phrase.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv {

class RealtimeVoiceInput {
 public:
  enum class Decision { automatic, ignore, wake, respond };

  struct Completion {
    Completion(std::string id, std::string text, Decision decision, bool finishesInput = false)
        : id(std::move(id)), text(std::move(text)), decision(decision), finishesInput(finishesInput) {}
    std::string id;
    std::string text;
    Decision decision;
    // Set on the item whose speech started last: the user's input is over.
    bool finishesInput = false;
    friend bool operator==(const Completion&, const Completion&) = default;
  };

  static constexpr size_t maximumPending = 32;
  static constexpr size_t maximumRemembered = 256;

  // Manual mode is the companion assistant's; automatic mode never waits for the wake phrase.
  explicit RealtimeVoiceInput(std::string_view assistant = "quorvel", bool awaitWakePhrase = false);

  static bool matchesWake(std::string_view text);

  std::vector<Completion> speechStarted(const std::string& id);
  std::vector<Completion> speechStopped(const std::string& id);
  std::vector<Completion> committed(const std::string& id);
  std::vector<Completion> transcribed(const std::string& id, const std::string& text);
  bool hasPendingAudio(const std::string& id) const;
  std::vector<Completion> acceptTypedQuestion();

  bool manualResponses() const { return manualResponses_; }
  bool awaitingWake() const { return awaitingWake_; }

 private:
  friend struct RealtimeVoiceInputTestAccess;

  struct AudioItem {
    AudioItem(std::string id, std::optional<std::string> transcript = std::nullopt, bool committed = false)
        : id(std::move(id)), transcript(std::move(transcript)), committed(committed) {}
    std::string id;
    std::optional<std::string> transcript;
    bool committed = false;
  };

  void remember(const std::string& id);
  std::optional<Completion> discard(const AudioItem& item);
  std::vector<Completion> registerItem(const std::string& id);
  std::vector<Completion> drain();
  AudioItem* pendingItem(const std::string& id);
  bool isLatest(const std::string& id) const { return latestID_ && *latestID_ == id; }

  bool manualResponses_;
  bool awaitingWake_;
  std::deque<AudioItem> pending_;  // in the order their speech started
  std::unordered_set<std::string> completed_;
  std::deque<std::string> completionOrder_;                // oldest first
  std::unordered_set<std::string> discardedBeforeCommit_;  // always a subset of completed_
  std::optional<std::string> latestID_;
  bool speechInProgress_ = false;
};

}  // namespace qv
