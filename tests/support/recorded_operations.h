#pragma once
// Application operations recorded in place of their owners, kept with their arguments so
// a test compares what was performed, in order, by type and value.

#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "native/base/json.h"
#include "native/bridge/app_operations.h"
#include "tests/support/app_operations_test_access.h"

namespace qv {
namespace op {

// The operations that carry a page's document compare it by value.
inline bool sameDocument(const std::shared_ptr<const Json>& a, const std::shared_ptr<const Json>& b) {
  return a && b ? *a == *b : a == b;
}
inline bool operator==(const EnqueueToast& a, const EnqueueToast& b) {
  return sameDocument(a.toast, b.toast) && a.duration == b.duration;
}
inline bool operator==(const ReviewScreenProposal& a, const ReviewScreenProposal& b) {
  return sameDocument(a.proposal, b.proposal);
}
inline bool operator==(const RemoteAccountStored& a, const RemoteAccountStored& b) {
  return sameDocument(a.session, b.session);
}

}  // namespace op

namespace test {

class RecordedOperation {
 public:
  template <AppAct Op>
  RecordedOperation(Op arguments)  // NOLINT: implicit, so an expected list reads as the calls
      : name_(Op::name),
        type_(typeid(Op)),
        arguments_(std::make_shared<Op>(std::move(arguments))),
        equal_([](const void* a, const void* b) {
          if constexpr (std::is_empty_v<Op>)
            return true;
          else
            return *static_cast<const Op*>(a) == *static_cast<const Op*>(b);
        }) {}

  std::string_view name() const { return name_; }
  template <class Op>
  bool is() const {
    return type_ == typeid(Op);
  }
  // The arguments, when this is an `Op`.
  template <class Op>
  const Op* as() const {
    return is<Op>() ? static_cast<const Op*>(arguments_.get()) : nullptr;
  }

  friend bool operator==(const RecordedOperation& a, const RecordedOperation& b) {
    return a.type_ == b.type_ && a.equal_(a.arguments_.get(), b.arguments_.get());
  }
  friend void PrintTo(const RecordedOperation& operation, std::ostream* out) { *out << operation.name_; }

 private:
  std::string_view name_;
  std::type_index type_;
  std::shared_ptr<const void> arguments_;
  bool (*equal_)(const void*, const void*);
};

// Offers each of `Ops` that nobody offers yet, appending every call to `into`.
template <AppAct... Ops>
void recordOperations(AppOperations& operations, std::vector<RecordedOperation>& into) {
  auto record = [&]<class Op>(const Op*) {
    if (!AppOperationsTestAccess::isOffered<Op>(operations))
      operations.offer<Op>([&into](const Op& arguments) { into.emplace_back(arguments); });
  };
  (record(static_cast<const Ops*>(nullptr)), ...);
}

// A test performs or asks as a caller does, without declaring it: the assembled program's
// table takes no declarations after its launch check, and tests call after it.
template <AppAct Op>
bool perform(AppOperations& operations, const Op& arguments = {}) {
  return AppOperationsTestAccess::perform(operations, arguments);
}
template <AppQuestion Op>
std::optional<typename Op::Answer> ask(AppOperations& operations, const Op& arguments = {}) {
  return AppOperationsTestAccess::ask(operations, arguments);
}

}  // namespace test
}  // namespace qv
