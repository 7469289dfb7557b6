#pragma once
// The phone's desktop-sharing commands in typed form, and their strict parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native/base/json_fwd.h"

namespace qv {

// Parameters of "screen.start".
struct ScreenStart {
  std::string sessionId;
  bool control = false;
  std::optional<std::string> displayId;  // decimal display id; none lets the Mac choose
  int64_t maxWidth = 0;

  friend bool operator==(const ScreenStart&, const ScreenStart&) = default;
};

class ScreenCommand {
 public:
  struct Start {
    ScreenStart start;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Answer {
    std::string sessionId;
    int64_t gen = 0;
    std::string sdp;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Restart {
    std::string sessionId;
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  struct Keepalive {
    std::string sessionId;
    friend bool operator==(const Keepalive&, const Keepalive&) = default;
  };
  struct Stop {
    std::string sessionId;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  using Value = std::variant<Start, Answer, Restart, Keepalive, Stop>;

  static ScreenCommand start(ScreenStart s) { return ScreenCommand(Start{std::move(s)}); }
  static ScreenCommand answer(std::string sessionId, int64_t gen, std::string sdp) {
    return ScreenCommand(Answer{std::move(sessionId), gen, std::move(sdp)});
  }
  static ScreenCommand restart(std::string sessionId) { return ScreenCommand(Restart{std::move(sessionId)}); }
  static ScreenCommand keepalive(std::string sessionId) { return ScreenCommand(Keepalive{std::move(sessionId)}); }
  static ScreenCommand stop(std::string sessionId) { return ScreenCommand(Stop{std::move(sessionId)}); }

  // The command for a type and body, or none when the type is not a desktop-sharing
  // command or the body breaks any rule: an unexpected key, a missing one, a wrong JSON
  // type or a value out of range refuses the whole command.
  [[nodiscard]] static std::optional<ScreenCommand> parse(std::string_view type, const Json& body);

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  const std::string& sessionId() const;

  friend bool operator==(const ScreenCommand&, const ScreenCommand&) = default;

 private:
  explicit ScreenCommand(Value v) : value_(std::move(v)) {}
  Value value_;
};

}  // namespace qv
