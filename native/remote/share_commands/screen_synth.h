#pragma once
// The synthetic events the input planner makes and the sharing host posts: the platform's
// own event values under the names the sharing code uses.

#include "native/platform/synthetic_input.h"

namespace qv {

using ScreenEventType = SyntheticEventType;
using ScreenMouseButton = SyntheticMouseButton;
using ScreenEventFlags = SyntheticEventFlags;
namespace ScreenFlag = SyntheticFlag;
using ScreenSynth = SyntheticEvent;

}  // namespace qv
