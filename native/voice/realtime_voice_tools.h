#pragma once
// The function calls the voice model may make, checked strictly and turned into the
// live-voice events the engine's owner carries out; and the instructions update.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "native/base/json_fwd.h"

namespace qv::RealtimeVoiceTools {

inline constexpr std::array<std::string_view, 4> names{"delegate_analysis", "delegate_agent", "propose_screen_action",
                                                       "point_to_ui"};

inline constexpr std::array<std::string_view, 9> agentKinds{
    "research", "chat", "file", "inventory", "summary", "duplicates", "coding", "connected_readonly", "apps"};

// Largest "arguments" text of a call, in UTF-8 bytes.
inline constexpr size_t maximumArgumentBytes = 20'000;
// Largest instructions text, in UTF-8 bytes.
inline constexpr size_t maximumInstructionBytes = 60'000;
// Calls handed to the owner and not yet answered. Each one starts a backend request or an
// agent run, so a response asking for more than this many at once is a runaway: the calls
// past it are answered with callLimitOutput at once.
inline constexpr size_t maximumOpenCalls = 16;

// Tool results the model gets back when a call is refused, character for character.
inline constexpr std::string_view unsupportedCallOutput =
    R"({"ok":false,"error":"This tool request was unsupported or invalid. No action was taken."})";
inline constexpr std::string_view invalidArgumentsOutput =
    R"({"ok":false,"error":"Invalid tool arguments. No action was taken."})";
inline constexpr std::string_view callLimitOutput =
    R"({"ok":false,"error":"Too many tool requests are open at once. No action was taken."})";

// The decoded arguments of a "response.function_call_arguments.done" server event when its
// "name" is a known tool and its "arguments" text is at most 20,000 bytes and a JSON object;
// none otherwise (answer with unsupportedCallOutput).
std::optional<Json> callArguments(const Json& serverEvent);

// The live-voice event for a call, or none when the arguments do not fit (answer with
// invalidArgumentsOutput). Never throws.
std::optional<Json> event(std::string_view name, std::string_view callID, const Json& arguments);

// A "session.update" replacing the instructions; none for an empty or oversized text.
std::optional<Json> instructionsUpdate(std::string_view text);

}  // namespace qv::RealtimeVoiceTools
