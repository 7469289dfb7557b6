#pragma once
// The fixed rules every screen action shares, and the record that carries one proposed action
// from its proposal to its execution, rejection, cancellation or expiry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/json_fwd.h"
#include "native/platform/accessibility.h"
#include "native/platform/geometry.h"

namespace qv {

class Clock;

namespace NativeScreenSafety {
// Bundles of applications that are never the target of a screen action.
const std::vector<std::string>& prohibited();
// The value a text field holds once `draft` replaces the range (location, length) of `current`,
// counted in UTF-16 code units; nothing when the draft or the range is not acceptable. A range
// edge that falls between the two halves of a surrogate pair is not acceptable.
std::optional<std::string> inserting(std::string_view draft, std::string_view current, int64_t location,
                                     int64_t length);
// Whether an approval at `now` for a proposal made at `created` (Unix seconds) is in time.
bool fresh(double created, double now, double lifetime = 30);
// Case- and diacritic-insensitive equality of two whole labels, without a locale.
bool labelsMatch(std::string_view a, std::string_view b);
}  // namespace NativeScreenSafety

// One proposed screen action and the snapshot its execution is checked against.
class NativeScreenProposal {
 public:
  struct Fields {
    std::string agentID;
    std::string runID;
    std::optional<std::string> callID;
    std::optional<std::string> session;  // the voice session's token
    int32_t pid = 0;
    std::string action;  // "click", "insert_draft" or "guide"
    std::string target;
    std::string text;
    AXElement element;
    AXElement window;
    Rect windowFrame;
    Rect elementFrame;
    std::string beforeValue;
    std::optional<std::string> expectedValue;
    std::optional<AXTextRange> beforeSelection;
    std::string windowSignature;
    std::string appName;
    std::string bundle;
  };

  // Makes a new upper-case UUID as the id and takes the clock's wall time as `created`.
  NativeScreenProposal(Fields fields, const Clock& clock);

  const std::string& id() const { return id_; }
  double created() const { return created_; }
  const Fields& fields() const { return fields_; }
  const std::string& action() const { return fields_.action; }
  const std::string& target() const { return fields_.target; }
  int32_t pid() const { return fields_.pid; }

  // Written by the session coordinator only; never set back to false.
  bool cancelled = false;
  bool executing = false;

  // The JSON form the pages show for approval; the snapshot never leaves the process.
  Json payload() const;

 private:
  std::string id_;
  double created_ = 0;
  Fields fields_;
};

}  // namespace qv
