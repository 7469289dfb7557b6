/*
 * Defines the link's fixed errors as shared constants, each a machine code with its sentence.
 * Equality compares both texts, so an error rebuilt with the same code but another wording does
 * not equal its constant.
 */
#include "native/remote/protocol/remote_link_error.h"

namespace qv {

const RemoteLinkError RemoteLinkError::signedOut{"signed_out", "Sign in to Quorvel on this Mac first."};
const RemoteLinkError RemoteLinkError::unavailable{"unavailable",
                                                   "Phone pairing is unavailable right now. Try again in a moment."};
const RemoteLinkError RemoteLinkError::attempts{
    "attempts", "Too many tries with a wrong code. Wait 10 minutes, then show a new code."};
const RemoteLinkError RemoteLinkError::notPending{"not_pending", "This request is no longer waiting. Show a new code."};
const RemoteLinkError RemoteLinkError::keychain{"keychain",
                                                "Could not save the paired phone in Mac Keychain. Please try again."};
const RemoteLinkError RemoteLinkError::rateLimited{"rate_limited",
                                                   "Too many new codes for now. Wait a few minutes, then try again."};
// The code differs from the member's name here, so matching on the text needs
// "signin_not_allowed".
const RemoteLinkError RemoteLinkError::notAllowed{"signin_not_allowed",
                                                  "This account can't pair a phone from this Mac."};

}  // namespace qv
