// Accessibility elements of other applications: attributes read by name and actions performed
// by name. Elements are references into the system's element tree; they need no release.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vumo::platform {

// Accessibility errors, with the system's numbering.
enum class AXError : int32_t {
  Success = 0,
  Failure = -25200,
  IllegalArgument = -25201,
  InvalidUIElement = -25202,
  CannotComplete = -25204,
  AttributeUnsupported = -25205,
  ActionUnsupported = -25206,
  APIDisabled = -25211,
  NoValue = -25212,
};

struct AXUIElement {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const AXUIElement&) const = default;
};

// An attribute value, of the kinds the system hands out.
struct AXValue {
  enum class Kind { String, Boolean, Number, Element, Array, URL, Other };
  Kind kind = Kind::Other;
  std::string text;                           // String
  std::optional<std::string> absoluteString;  // URL: none when it has no absolute form
  bool boolean = false;                       // Boolean
  std::variant<int64_t, double> number;       // Number
  AXUIElement element;                        // Element
  std::vector<AXValue> array;                 // Array

  static AXValue string(std::string text);
  static AXValue boolValue(bool value);
  static AXValue integer(int64_t value);
  static AXValue real(double value);
  static AXValue elementValue(AXUIElement element);
  static AXValue arrayValue(std::vector<AXValue> values);
  static AXValue url(std::optional<std::string> absoluteString);
  static AXValue other();

  // The number as a 64-bit signed integer when it converts exactly.
  std::optional<int64_t> exactInt64() const;
};

// The element of the application `pid`; none when no element can be made for it.
std::optional<AXUIElement> axCreateApplication(int32_t pid);
// Success leaves the value in `value` (none when the attribute holds no value).
AXError axCopyAttributeValue(AXUIElement element, const std::string& attribute,
                             std::optional<AXValue>& value);
AXError axPerformAction(AXUIElement element, const std::string& action);

namespace sim {

// The application element of `pid`, for building its tree.
AXUIElement axApplicationElement(int32_t pid);
AXUIElement axCreateElement(int32_t pid, const std::string& role);
void axSetAttribute(AXUIElement element, const std::string& attribute, AXValue value);
// Reads of `attribute` fail with `error` (Success: succeed without a value).
void axSetAttributeError(AXUIElement element, const std::string& attribute, AXError error);
// Sets AXChildren to the elements in order.
void axSetChildren(AXUIElement parent, const std::vector<AXUIElement>& children);
// What performing `action` does; its result is the action's result.
void axSetAction(AXUIElement element, const std::string& action, std::function<AXError()> effect);
// How often `action` was performed on the element.
int axActionCount(AXUIElement element, const std::string& action);

}  // namespace sim
}  // namespace vumo::platform
