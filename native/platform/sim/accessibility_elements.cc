// The simulated Accessibility element trees. Every call fails with APIDisabled without trust,
// and with CannotComplete once the element's application is no longer running.
#include "vumo/platform/accessibility_elements.h"

#include <cmath>
#include <map>
#include <mutex>

#include "vumo/platform/accessibility.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/workspace.h"

namespace vumo::platform {
namespace {

// One simulated element: the pid that owns it, its attribute values, errors forced per attribute,
// actions with their effects, and how often each action was performed. The two setters erase an
// attribute from one map when they put it in the other, so an attribute sits in at most one of
// attributes and errors.
struct Node {
  int32_t pid = 0;
  std::map<std::string, AXValue> attributes;
  std::map<std::string, AXError> errors;
  std::map<std::string, std::function<AXError()>> actions;
  std::map<std::string, int> performed;
};

// The reset clears nodes and applications but not nextId, so ids handed out before a reset never
// come back and answer InvalidUIElement afterwards. applications maps a pid to its application
// element's id, so repeated requests get the same element.
struct State {
  std::mutex mutex;
  uint64_t nextId = 1;
  std::map<uint64_t, Node> nodes;
  std::map<int32_t, uint64_t> applications;
};

// Allocated once and never deleted, so the state stays usable for calls made while other statics
// are being destroyed.
State& state() {
  static auto* s = new State();
  return *s;
}

// nextId is left alone so that old handles cannot alias new nodes.
sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().nodes.clear();
  state().applications.clear();
});

// The caller must hold state().mutex; the new node has only its pid set.
AXUIElement newNode(int32_t pid) {
  uint64_t id = state().nextId++;
  state().nodes[id].pid = pid;
  return {id};
}

// The caller must hold state().mutex. It returns the pid's existing application element, or
// creates one on the first request.
AXUIElement applicationNode(int32_t pid) {
  auto it = state().applications.find(pid);
  if (it != state().applications.end()) return {it->second};
  AXUIElement element = newNode(pid);
  state().applications[pid] = element.id;
  return element;
}

// The element's node, or an error for an element that cannot answer.
AXError reachable(AXUIElement element, int32_t& pid) {
  // Trust is checked before the element lookup, so an untrusted caller gets APIDisabled even for
  // an element that does not exist.
  if (!axIsProcessTrusted()) return AXError::APIDisabled;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().nodes.find(element.id);
  // This covers ids never handed out and ids cleared by a reset.
  if (it == state().nodes.end()) return AXError::InvalidUIElement;
  pid = it->second.pid;
  return AXError::Success;
}

}  // namespace

AXValue AXValue::string(std::string text) {
  AXValue v;
  v.kind = Kind::String;
  v.text = std::move(text);
  return v;
}
AXValue AXValue::boolValue(bool value) {
  AXValue v;
  v.kind = Kind::Boolean;
  v.boolean = value;
  return v;
}
// integer and real both give Kind::Number; the variant's held type (int64_t or double) records
// which one was used.
AXValue AXValue::integer(int64_t value) {
  AXValue v;
  v.kind = Kind::Number;
  v.number = value;
  return v;
}
AXValue AXValue::real(double value) {
  AXValue v;
  v.kind = Kind::Number;
  v.number = value;
  return v;
}
AXValue AXValue::elementValue(AXUIElement element) {
  AXValue v;
  v.kind = Kind::Element;
  v.element = element;
  return v;
}
AXValue AXValue::arrayValue(std::vector<AXValue> values) {
  AXValue v;
  v.kind = Kind::Array;
  v.array = std::move(values);
  return v;
}
AXValue AXValue::url(std::optional<std::string> absoluteString) {
  AXValue v;
  v.kind = Kind::URL;
  v.absoluteString = std::move(absoluteString);
  return v;
}
AXValue AXValue::other() { return AXValue(); }

// Worked cases: integer(7) gives 7, real(3.0) gives 3, and real(3.5) gives nullopt.
// real(9223372036854775808.0), which is 2^63, gives nullopt because it is just past the largest
// int64, while -2^63 itself converts.
std::optional<int64_t> AXValue::exactInt64() const {
  if (kind != Kind::Number) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&number)) return *i;
  double d = std::get<double>(number);
  // Exact only for integral values inside the 64-bit range.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
      d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// A pid of zero or below gives no element. Any other pid gets the same element that
// sim::axApplicationElement returns for it, whether or not the process runs.
std::optional<AXUIElement> axCreateApplication(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(state().mutex);
  return applicationNode(pid);
}

AXError axCopyAttributeValue(AXUIElement element, const std::string& attribute,
                             std::optional<AXValue>& value) {
  // The value is cleared first, so every error return leaves it empty.
  value.reset();
  int32_t pid = 0;
  if (AXError error = reachable(element, pid); error != AXError::Success) return error;
  // The running check comes after trust and existence, so an element of an application that has
  // quit answers CannotComplete rather than NoValue.
  if (!runningApplicationWithProcessIdentifier(pid)) return AXError::CannotComplete;
  std::lock_guard<std::mutex> lock(state().mutex);
  Node& node = state().nodes[element.id];
  // A forced error is returned as set. An attribute with neither a value nor a forced error gives
  // NoValue.
  if (auto e = node.errors.find(attribute); e != node.errors.end()) return e->second;
  auto it = node.attributes.find(attribute);
  if (it == node.attributes.end()) return AXError::NoValue;
  value = it->second;
  return AXError::Success;
}

AXError axPerformAction(AXUIElement element, const std::string& action) {
  int32_t pid = 0;
  if (AXError error = reachable(element, pid); error != AXError::Success) return error;
  if (!runningApplicationWithProcessIdentifier(pid)) return AXError::CannotComplete;
  std::function<AXError()> effect;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    Node& node = state().nodes[element.id];
    auto it = node.actions.find(action);
    if (it == node.actions.end()) return AXError::ActionUnsupported;
    // The count goes up before the effect runs, so it counts every attempt on a registered action,
    // including ones whose effect fails or throws.
    node.performed[action] += 1;
    // The effect is copied out so it can run after the lock is released. That lets an effect call
    // back into these functions without deadlocking on the mutex.
    effect = it->second;
  }
  // The application acts on its own, outside the tree's lock. One that cannot (it ran out of
  // memory) answers as an application that could not complete the action.
  try {
    // A registered but empty effect counts as success.
    return effect ? effect() : AXError::Success;
  } catch (...) {
    return AXError::CannotComplete;
  }
}

// Unlike axCreateApplication, this applies no pid check and needs no trust.
AXUIElement sim::axApplicationElement(int32_t pid) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return applicationNode(pid);
}

// Each call makes a new element, even for a pid and role used before.
AXUIElement sim::axCreateElement(int32_t pid, const std::string& role) {
  std::lock_guard<std::mutex> lock(state().mutex);
  AXUIElement element = newNode(pid);
  state().nodes[element.id].attributes["AXRole"] = AXValue::string(role);
  return element;
}

// Setting a value clears any forced error on that attribute. An unknown element is ignored.
void sim::axSetAttribute(AXUIElement element, const std::string& attribute, AXValue value) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().nodes.find(element.id);
  if (it == state().nodes.end()) return;
  it->second.errors.erase(attribute);
  it->second.attributes[attribute] = std::move(value);
}

// Forcing an error removes the stored value, so reads see the error until axSetAttribute is called
// again.
void sim::axSetAttributeError(AXUIElement element, const std::string& attribute, AXError error) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().nodes.find(element.id);
  if (it == state().nodes.end()) return;
  it->second.attributes.erase(attribute);
  it->second.errors[attribute] = error;
}

// The children are stored as an AXChildren array of element values in the given order, replacing
// any earlier list.
void sim::axSetChildren(AXUIElement parent, const std::vector<AXUIElement>& children) {
  std::vector<AXValue> values;
  for (AXUIElement child : children) values.push_back(AXValue::elementValue(child));
  axSetAttribute(parent, "AXChildren", AXValue::arrayValue(std::move(values)));
}

// This replaces any earlier effect for the action. An empty function registers the action with no
// effect, and performing it succeeds.
void sim::axSetAction(AXUIElement element, const std::string& action,
                      std::function<AXError()> effect) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().nodes.find(element.id);
  if (it == state().nodes.end()) return;
  it->second.actions[action] = std::move(effect);
}

// Returns 0 both for an unknown element and for an action never performed.
int sim::axActionCount(AXUIElement element, const std::string& action) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().nodes.find(element.id);
  if (it == state().nodes.end()) return 0;
  auto count = it->second.performed.find(action);
  return count == it->second.performed.end() ? 0 : count->second;
}

}  // namespace vumo::platform
