/*
 * Plays the accessibility interface over a tree of elements held in memory. Setup calls such as
 * put, setActions and failAttribute change nodes directly, whereas attribute, action and position
 * queries first pass through begin, which records the request and applies trust, answer time and
 * element failure. Callers hold handles that name a node by number, so the node's data is looked
 * up afresh on each use. Optional hooks take over the effect of setting an attribute or performing
 * an action.
 */
#include "native/platform/headless/headless_accessibility.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

struct HeadlessRef final : AXElementRef {
  HeadlessRef(const void* owner, uint64_t node, int pid) : owner(owner), node(node), pid(pid) {}
  // Neither pid nor timeout takes part: two handles made separately for one node are equal, yet
  // each keeps its own timeout.
  bool sameElement(const AXElementRef& other) const override {
    auto* o = dynamic_cast<const HeadlessRef*>(&other);
    return o && o->owner == owner && o->node == node;
  }
  const void* owner;
  uint64_t node;
  int pid;
  double timeout = 0;
};

// Node numbers mean something only within the instance that gave them out, so a handle of another
// instance yields null even if its number exists here.
HeadlessRef* refOf(const AXElement& e, const void* owner) {
  auto* r = dynamic_cast<HeadlessRef*>(e.ref());
  return r && r->owner == owner ? r : nullptr;
}

}  // namespace

HeadlessAccessibility::HeadlessAccessibility() { nodes_[systemWideNode] = Node{}; }

bool HeadlessAccessibility::requestTrust() {
  ++trustRequests_;
  if (!trusted_ && grantsWhenAsked_) trusted_ = true;
  return trusted_;
}

AXElement HeadlessAccessibility::handle(uint64_t node, int pid) {
  return AXElement(std::make_shared<HeadlessRef>(this, node, pid));
}

uint64_t HeadlessAccessibility::nodeOf(const AXElement& element) const {
  const HeadlessRef* r = refOf(element, this);
  return r ? r->node : 0;
}

// Relies on no node being numbered 0, the number nodeOf gives for a foreign or empty element.
HeadlessAccessibility::Node* HeadlessAccessibility::find(const AXElement& element) {
  auto it = nodes_.find(nodeOf(element));
  return it == nodes_.end() ? nullptr : &it->second;
}

AXElement HeadlessAccessibility::applicationElement(int pid) {
  if (pid <= 0) return {};
  // The 0 is a placeholder until a node is made. Asking again for the same pid finds the same
  // node, but the handle returned is new and has no timeout of its own. The order of first asking
  // is kept for system-wide hit tests.
  auto [it, made] = applications_.try_emplace(pid, 0);
  if (made) {
    it->second = nextNode_++;
    nodes_[it->second].pid = pid;
    appOrder_.push_back(pid);
  }
  return handle(it->second, pid);
}

AXElement HeadlessAccessibility::systemWideElement() { return handle(systemWideNode, 0); }

// The node belongs to no tree until setChildren lists it under a parent, so hit tests from above
// do not reach it before that.
AXElement HeadlessAccessibility::makeElement(int pid) {
  uint64_t n = nextNode_++;
  nodes_[n].pid = pid;
  return handle(n, pid);
}

AXElement HeadlessAccessibility::makeElement(int pid, std::string_view role, std::string_view title) {
  AXElement e = makeElement(pid);
  put(e, AXAttribute::role, AXValue(std::string(role)));
  if (!title.empty()) put(e, AXAttribute::title, AXValue(std::string(title)));
  return e;
}

// No value means the attribute is taken away. This skips begin, so it works without trust and
// leaves no request behind.
void HeadlessAccessibility::put(const AXElement& element, std::string_view name, std::optional<AXValue> value) {
  Node* n = find(element);
  if (!n) return;
  if (value) {
    n->attributes.insert_or_assign(std::string(name), std::move(*value));
  } else if (auto it = n->attributes.find(name); it != n->attributes.end()) {
    n->attributes.erase(it);
  }
}

void HeadlessAccessibility::setChildren(const AXElement& element, std::vector<AXElement> children) {
  put(element, AXAttribute::children, AXValue(std::move(children)));
}

void HeadlessAccessibility::setSettable(const AXElement& element, std::string_view name, bool settable) {
  Node* n = find(element);
  if (!n) return;
  if (settable) {
    n->settable.emplace(name);
  } else if (auto it = n->settable.find(name); it != n->settable.end()) {
    n->settable.erase(it);
  }
}

void HeadlessAccessibility::setActions(const AXElement& element, std::vector<std::string> actions) {
  if (Node* n = find(element)) n->actions = std::move(actions);
}

// The stored error makes reads return nothing even while a value is present, and is what
// setAttribute returns. Passing success lifts it.
void HeadlessAccessibility::failAttribute(const AXElement& element, std::string_view name, AXError error) {
  Node* n = find(element);
  if (!n) return;
  if (error == AXError::success) {
    if (auto it = n->failures.find(name); it != n->failures.end()) n->failures.erase(it);
  } else {
    n->failures.insert_or_assign(std::string(name), error);
  }
}

void HeadlessAccessibility::failElement(const AXElement& element, AXError error) {
  if (Node* n = find(element)) n->failure = error;
}

void HeadlessAccessibility::setAnswerTime(int pid, double seconds) { answerTimes_[pid] = std::max(0.0, seconds); }

double HeadlessAccessibility::messagingTimeout(const AXElement& element) const {
  if (nodeOf(element) == systemWideNode) return systemTimeout_;
  const HeadlessRef* r = refOf(element, this);
  return r ? r->timeout : 0;
}

AXError HeadlessAccessibility::setMessagingTimeout(const AXElement& element, double seconds) {
  HeadlessRef* r = refOf(element, this);
  if (!r || !nodes_.count(r->node)) return AXError::invalidElement;
  // Written as !(seconds >= 0) so that NaN is refused along with negatives. Zero is allowed and
  // brings back the fallback that begin uses.
  if (!(seconds >= 0) || !std::isfinite(seconds)) return AXError::illegalArgument;
  if (r->node == systemWideNode) {
    systemTimeout_ = seconds;
  } else {
    r->timeout = seconds;
  }
  return AXError::success;
}

// The request is recorded before any check, so refused ones are listed too. Then come unknown
// element, missing trust, timeout and the element's own failure, in that order; the first that
// applies decides the answer.
AXError HeadlessAccessibility::begin(const AXElement& element, std::string_view what, Node*& node) {
  node = find(element);
  const HeadlessRef* r = refOf(element, this);
  requests_.push_back({r ? r->pid : 0, std::string(what)});
  if (!node) return AXError::invalidElement;
  if (!trusted_) return AXError::apiDisabled;
  // The handle's own timeout wins, then the system-wide one, then the default. With 0 on the
  // handle, 2 system-wide and an answer time of 3, the sink is given 2 and the call cannot
  // complete; an answer time of exactly 2 still succeeds.
  double timeout = r->timeout > 0 ? r->timeout : systemTimeout_ > 0 ? systemTimeout_ : defaultMessagingTimeout;
  double answer = 0;
  if (auto it = answerTimes_.find(node->pid); it != answerTimes_.end()) answer = it->second;
  if (answer > timeout) {
    if (timeSink_) timeSink_(timeout);
    return AXError::cannotComplete;
  }
  if (timeSink_ && answer > 0) timeSink_(answer);
  return node->failure;
}

// Elements leave the store as new handles, so a timeout set on the handle that was put in does not
// travel with them. An element unknown here is passed on unchanged.
AXValue HeadlessAccessibility::exported(const AXValue& value) {
  auto fresh = [this](const AXElement& e) {
    uint64_t n = nodeOf(e);
    auto it = nodes_.find(n);
    return it == nodes_.end() ? e : handle(n, it->second.pid);
  };
  if (auto* e = std::get_if<AXElement>(&value)) return AXValue(fresh(*e));
  if (auto* list = std::get_if<std::vector<AXElement>>(&value)) {
    std::vector<AXElement> out;
    out.reserve(list->size());
    for (const auto& e : *list) out.push_back(fresh(e));
    return AXValue(std::move(out));
  }
  return value;
}

std::optional<AXValue> HeadlessAccessibility::copyAttribute(const AXElement& element, std::string_view name) {
  Node* n = nullptr;
  if (begin(element, name, n) != AXError::success) return std::nullopt;
  if (n->failures.find(name) != n->failures.end()) return std::nullopt;
  auto it = n->attributes.find(name);
  if (it == n->attributes.end()) return std::nullopt;
  return exported(it->second);
}

bool HeadlessAccessibility::isAttributeSettable(const AXElement& element, std::string_view name) {
  Node* n = nullptr;
  if (begin(element, name, n) != AXError::success) return false;
  if (n->failures.find(name) != n->failures.end()) return false;
  return n->settable.find(name) != n->settable.end();
}

AXError HeadlessAccessibility::setAttribute(const AXElement& element, std::string_view name, const AXValue& value) {
  Node* n = nullptr;
  if (AXError e = begin(element, name, n); e != AXError::success) return e;
  if (auto f = n->failures.find(name); f != n->failures.end()) return f->second;
  if (n->settable.find(name) == n->settable.end()) return AXError::attributeUnsupported;
  // With a hook, nothing is stored here: the hook must put the value itself if later reads are to
  // see it.
  if (setHook_) return setHook_(element, name, value);
  n->attributes.insert_or_assign(std::string(name), value);
  return AXError::success;
}

std::optional<std::vector<std::string>> HeadlessAccessibility::actionNames(const AXElement& element) {
  Node* n = nullptr;
  if (begin(element, "", n) != AXError::success) return std::nullopt;
  // Actions that were never set read as an empty list; no value at all means that begin refused
  // the request.
  return n->actions.value_or(std::vector<std::string>{});
}

AXError HeadlessAccessibility::performAction(const AXElement& element, std::string_view action) {
  Node* n = nullptr;
  if (AXError e = begin(element, action, n); e != AXError::success) return e;
  if (!n->actions || std::find(n->actions->begin(), n->actions->end(), action) == n->actions->end()) {
    return AXError::actionUnsupported;
  }
  AXError result = actionHook_ ? actionHook_(element, action) : AXError::success;
  // Recorded whatever the hook answered, and after it ran, so actions the hook itself performs
  // come earlier in the list. Unsupported actions are not recorded.
  performed_.push_back({element, std::string(action)});
  return result;
}

// Finds the deepest match by trying children before settling for the element itself. Children are
// searched even when the parent has no frame or does not hold the point. With a parent at (0, 0)
// sized 100 x 100 and a child at (10, 10) sized 20 x 20, point (15, 15) gives the child, but (30,
// 15) gives the parent, as maximum edges are exclusive. The depth limit ends the walk if children
// form a loop.
std::optional<AXElement> HeadlessAccessibility::hitTest(const AXElement& element, Point p, int depth) {
  Node* n = find(element);
  if (!n || depth > 64) return std::nullopt;
  std::optional<AXElement> inside;
  auto pos = n->attributes.find(AXAttribute::position);
  auto size = n->attributes.find(AXAttribute::size);
  if (pos != n->attributes.end() && size != n->attributes.end()) {
    const Point* o = std::get_if<Point>(&pos->second);
    const Size* s = std::get_if<Size>(&size->second);
    if (o && s && Rect(*o, *s).contains(p)) inside = element;
  }
  // Children are listed front to back; the first that holds the point wins.
  if (auto c = n->attributes.find(AXAttribute::children); c != n->attributes.end()) {
    if (auto* list = std::get_if<std::vector<AXElement>>(&c->second)) {
      std::vector<AXElement> kids = *list;
      for (const auto& child : kids) {
        if (auto hit = hitTest(child, p, depth + 1)) return hit;
      }
    }
  }
  return inside;
}

std::optional<AXElement> HeadlessAccessibility::elementAtPosition(const AXElement& root, Point position) {
  Node* n = nullptr;
  // Only the root passes through begin; elements below it are read directly, so their failures and
  // answer times play no part.
  if (begin(root, "", n) != AXError::success) return std::nullopt;
  std::optional<AXElement> hit;
  if (nodeOf(root) == systemWideNode) {
    for (int pid : appOrder_) {
      if ((hit = hitTest(handle(applications_[pid], pid), position, 0))) break;
    }
  } else {
    hit = hitTest(root, position, 0);
  }
  if (!hit) return std::nullopt;
  return std::get<AXElement>(exported(AXValue(*hit)));
}

// Answers from the handle without begin: no trust is needed, no time passes and no request is
// recorded. The system-wide element has no process, hence no value.
std::optional<int> HeadlessAccessibility::pid(const AXElement& element) {
  const HeadlessRef* r = refOf(element, this);
  if (!r || r->node == systemWideNode || !nodes_.count(r->node)) return std::nullopt;
  return r->pid;
}

}  // namespace qv
