#pragma once
// TLS settings for the network clients. Peers are always verified against the system trust
// store and their host name; the only knob adds a CA, which is how tests trust their own.

#include <string>

namespace qv {

struct TlsOptions {
  // Extra trusted CA certificates (PEM, one or more), added to the system store.
  std::string extraCaPem;
};

}  // namespace qv
