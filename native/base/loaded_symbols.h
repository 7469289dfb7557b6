#pragma once
// Functions of a library opened at run time (dlopen), looked up by name. The declarations
// in the library's own header give the exact types: `decltype(&::name)`.

#include <dlfcn.h>

namespace qv {

// Sets `fn` to the symbol `name` of `library`; false when the library has none.
template <class F>
bool bindSymbol(void* library, const char* name, F*& fn) {
  fn = reinterpret_cast<F*>(::dlsym(library, name));
  return fn != nullptr;
}

}  // namespace qv
