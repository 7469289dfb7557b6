/*
 * Gives tests a look into the dictation classes through static functions that take the object by
 * const reference and store nothing. The subsystem's functions lead to its parts, whose own
 * structs then answer for them. The pointers handed out are borrowed: null while the part is
 * absent, and dangling once its owner drops it.
 */
#pragma once
// Test peers of dictation's parts: what each keeps to itself, read on the main queue as their
// own members do.

#include <string>

#include "native/dictation/dictation_coordinator.h"
#include "native/dictation/dictation_indicator.h"
#include "native/dictation/dictation_subsystem.h"
#include "native/dictation/on_device_dictation.h"
#include "native/dictation/page_dictation.h"

namespace qv {

struct DictationSubsystemTestAccess {
  // Present once attached.
  static PageDictation* pageDictation(const DictationSubsystem& s) { return s.page_.get(); }
  static DictationIndicator* dictationIndicator(const DictationSubsystem& s) { return s.indicator_.get(); }
  static OnDeviceDictation* dictation(const DictationSubsystem& s) { return s.dictation_.get(); }
};

struct DictationCoordinatorTestAccess {
  static bool escapeMonitorInstalled(const DictationCoordinator& c) { return c.dictationEscapeMonitor_.has_value(); }
  static bool limitArmed(const DictationCoordinator& c) { return c.dictationLimit_.active(); }
};

struct DictationIndicatorTestAccess {
  static const Panel* panel(const DictationIndicator& i) { return i.panel_.get(); }
  static const DictationIndicatorView* view(const DictationIndicator& i) { return i.view_.get(); }
};

struct PageDictationTestAccess {
  // A reference into the object, not a copy: it shows later changes and must not outlive `d`.
  static const std::string& currentTranscript(const PageDictation& d) { return d.currentTranscript_; }
};

struct OnDeviceDictationTestAccess {
  static bool permissionsKnown(const OnDeviceDictation& d) { return d.permissionsKnown(); }
};

}  // namespace qv
