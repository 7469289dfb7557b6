#pragma once
// The JSON type by name only, for headers that take it by reference or pointer or declare
// functions that return it; code that builds, reads or copies a value includes json.h.

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace qv {

using Json = nlohmann::json;

// A JSON value a struct holds by value while its header sees only this file. It always holds
// one (null by default); copies share it, and it never changes. Reads as `const Json&`.
class JsonBox {
 public:
  JsonBox();
  JsonBox(Json value);
  const Json& operator*() const { return *value_; }
  const Json* operator->() const { return value_.get(); }
  operator const Json&() const { return *value_; }

 private:
  std::shared_ptr<const Json> value_;
};

}  // namespace qv
