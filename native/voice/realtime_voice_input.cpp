/*
 * Queues spoken items in the order they were registered and settles each with a completion that
 * says how to treat it. With manual responses, speechStarted queues an item, committed and
 * transcribed fill it in, and drain settles what it can after each of these steps and after
 * speechStopped. Otherwise transcribed alone reports the text as automatic. IDs in completed_ take
 * no further transcript, while discardedBeforeCommit_ marks dropped items whose completion is
 * still owed.
 */
#include "native/voice/realtime_voice_input.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "native/base/text.h"

namespace qv {

namespace {

bool isBlank(std::string_view text) {
  for (char32_t cp : codePoints(text)) {
    if (!isWhiteSpace(cp)) return false;
  }
  return true;
}

// Words of a text: runs of user-perceived characters whose first code point is Alphabetic.
// Anything else (spaces, punctuation, apostrophes, hyphens, digits, emoji) separates words.
std::vector<icu::UnicodeString> letterWords(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> words;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the list stays empty, so no wake phrase can match.
  if (U_FAILURE(status)) return words;
  it->setText(text);
  icu::UnicodeString word;
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (u_hasBinaryProperty(text.char32At(start), UCHAR_ALPHABETIC)) {
      // The whole character is appended, so a combining mark stays with its letter.
      word.append(text, start, end - start);
    } else if (!word.isEmpty()) {
      words.push_back(word);
      word.remove();
    }
  }
  if (!word.isEmpty()) words.push_back(word);
  return words;
}

}  // namespace

// Only manual responses can wait for a wake phrase: with "quorvel", awaitWakePhrase has no effect.
RealtimeVoiceInput::RealtimeVoiceInput(std::string_view assistant, bool awaitWakePhrase)
    : manualResponses_(assistant == "tovik"), awaitingWake_(awaitWakePhrase && manualResponses_) {}

// "Hey, Lorrin!" gives the words hey and lorrin and matches, as does "heylorrin"; "hey there
// Lorrin" does not, since the two words must be adjacent.
bool RealtimeVoiceInput::matchesWake(std::string_view text) {
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  lowered.toLower(icu::Locale::getRoot());
  const auto words = letterWords(lowered);
  const icu::UnicodeString joined(u"heylorrin"), hey(u"hey"), lorrin(u"lorrin");
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == joined) return true;
    if (words[i] == hey && i + 1 < words.size() && words[i + 1] == lorrin) return true;
  }
  return false;
}

void RealtimeVoiceInput::remember(const std::string& id) {
  // A repeated ID keeps its first place in the order, so each ID is listed once and evicted once.
  if (!completed_.insert(id).second) return;
  completionOrder_.push_back(id);
  if (completionOrder_.size() > maximumRemembered) {
    const std::string oldest = std::move(completionOrder_.front());
    completionOrder_.pop_front();
    completed_.erase(oldest);
    discardedBeforeCommit_.erase(oldest);
  }
}

// Leaves pending_ untouched, so callers can loop over it while discarding and must remove the
// items themselves.
std::optional<RealtimeVoiceInput::Completion> RealtimeVoiceInput::discard(const AudioItem& item) {
  remember(item.id);
  if (!item.committed) {
    // Its deletion follows once the service confirms the audio or transcribes it.
    discardedBeforeCommit_.insert(item.id);
    return std::nullopt;
  }
  return Completion(item.id, "", Decision::ignore, false);
}

RealtimeVoiceInput::AudioItem* RealtimeVoiceInput::pendingItem(const std::string& id) {
  for (auto& item : pending_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

bool RealtimeVoiceInput::hasPendingAudio(const std::string& id) const {
  for (const auto& item : pending_) {
    if (item.id == id) return true;
  }
  return false;
}

std::vector<RealtimeVoiceInput::Completion> RealtimeVoiceInput::registerItem(const std::string& id) {
  if (id.empty() || completed_.contains(id) || hasPendingAudio(id)) return {};
  pending_.emplace_back(id);
  if (pending_.size() <= maximumPending) return {};
  // Moved out before the pop because discard still needs the ID and the committed flag.
  AudioItem oldest = std::move(pending_.front());
  pending_.pop_front();
  std::vector<Completion> out;
  if (auto c = discard(oldest)) out.push_back(std::move(*c));
  return out;
}

std::vector<RealtimeVoiceInput::Completion> RealtimeVoiceInput::speechStarted(const std::string& id) {
  // A late start for a settled ID must not set speechInProgress_, which would hold back the answer
  // to the latest item.
  if (!manualResponses_ || id.empty() || completed_.contains(id)) return {};
  auto out = registerItem(id);
  latestID_ = id;
  speechInProgress_ = true;
  return out;
}

std::vector<RealtimeVoiceInput::Completion> RealtimeVoiceInput::committed(const std::string& id) {
  if (!manualResponses_ || id.empty()) return {};
  // Comes before the completed_ test because discarded IDs are in both sets; erasing makes the
  // owed completion go out only once.
  if (discardedBeforeCommit_.erase(id)) return {Completion(id, "", Decision::ignore, false)};
  if (completed_.contains(id)) return {};
  if (AudioItem* item = pendingItem(id)) {
    item->committed = true;
    return drain();
  }
  // Audio whose speech never started here: nobody will answer it.
  remember(id);
  return {Completion(id, "", Decision::ignore, false)};
}

std::vector<RealtimeVoiceInput::Completion> RealtimeVoiceInput::transcribed(const std::string& id,
                                                                            const std::string& text) {
  if (id.empty()) return {};
  if (discardedBeforeCommit_.erase(id)) return {Completion(id, "", Decision::ignore, false)};
  if (completed_.contains(id)) return {};
  if (manualResponses_) {
    AudioItem* item = pendingItem(id);
    if (!item) return {};
    // The item may stay in pending_ after this, but a second transcript for it is now refused.
    remember(id);
    item->transcript = text;
    // A transcript counts as a commit, so dropping this item later yields its completion at once.
    item->committed = true;
    return drain();
  }
  remember(id);
  if (isBlank(text)) return {};
  return {Completion(id, text, Decision::automatic, false)};
}

std::vector<RealtimeVoiceInput::Completion> RealtimeVoiceInput::speechStopped(const std::string& id) {
  if (!manualResponses_ || id.empty()) return {};
  // A late stop for an earlier item must not end the speech of the latest one.
  if (isLatest(id)) speechInProgress_ = false;
  return drain();
}

std::vector<RealtimeVoiceInput::Completion> RealtimeVoiceInput::acceptTypedQuestion() {
  awaitingWake_ = false;
  std::vector<Completion> out;
  for (const auto& item : pending_) {
    if (auto c = discard(item)) out.push_back(std::move(*c));
  }
  pending_.clear();
  latestID_.reset();
  speechInProgress_ = false;
  return out;
}

std::vector<RealtimeVoiceInput::Completion> RealtimeVoiceInput::drain() {
  std::vector<Completion> out;

  // Until the wake phrase is heard, transcribed items are let go in speech order.
  while (awaitingWake_) {
    // An item without a transcript holds back those behind it, even when they are already
    // transcribed.
    if (pending_.empty() || !pending_.front().transcript) break;
    if (isLatest(pending_.front().id) && speechInProgress_) break;
    AudioItem item = std::move(pending_.front());
    pending_.pop_front();
    const bool last = isLatest(item.id);
    if (!matchesWake(*item.transcript)) {
      out.emplace_back(item.id, *item.transcript, Decision::ignore, last);
      continue;
    }
    awaitingWake_ = false;
    // If "hey lorrin" is followed by a transcribed "what time is it" whose speech has ended, the
    // first gets wake and the second gets respond below. Said as the latest item, the phrase
    // itself gets respond.
    out.emplace_back(item.id, *item.transcript, last ? Decision::respond : Decision::wake, last);
    break;
  }

  // Only the latest utterance is answered; the earlier ones of the exchange are dropped.
  if (awaitingWake_ || speechInProgress_ || !latestID_) return out;
  AudioItem* target = pendingItem(*latestID_);
  if (!target || !target->transcript) return out;
  // Copied because clearing pending_ destroys the item that target points to.
  const std::string targetID = target->id;
  const std::string transcript = *target->transcript;
  for (const auto& item : pending_) {
    if (item.id == targetID) continue;
    // With A committed, B not yet committed and C the latest, A is ignored now, B's completion
    // waits for its commit or transcript, and C is answered.
    if (auto c = discard(item)) out.push_back(std::move(*c));
  }
  pending_.clear();
  out.emplace_back(targetID, transcript, isBlank(transcript) ? Decision::ignore : Decision::respond, true);
  return out;
}

}  // namespace qv
