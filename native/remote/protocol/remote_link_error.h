#pragma once
// The phone link's error value: a stable machine code and the sentence shown to the user.
// The failing side of the Results the link's operations answer.

#include <string>
#include <utility>

namespace qv {

class RemoteLinkError {
 public:
  RemoteLinkError(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}

  const std::string& code() const { return code_; }
  // The user-facing description.
  const std::string& message() const { return message_; }

  friend bool operator==(const RemoteLinkError& a, const RemoteLinkError& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

  static const RemoteLinkError signedOut;
  static const RemoteLinkError unavailable;
  static const RemoteLinkError attempts;
  static const RemoteLinkError notPending;
  static const RemoteLinkError keychain;
  static const RemoteLinkError rateLimited;
  static const RemoteLinkError notAllowed;
  // A failure inside the crypto library; never shown, the link only learns it failed.
  static RemoteLinkError crypto(std::string what) { return {"crypto", std::move(what)}; }

 private:
  std::string code_;
  std::string message_;
};

}  // namespace qv
