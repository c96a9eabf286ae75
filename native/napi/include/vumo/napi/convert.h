// Conversion of JavaScript values into C++ values, option objects read field by field, and
// string-enum objects. A failed conversion carries the Node-API status that refused it; that
// status becomes the error's `code`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vumo/napi/errors.h"
#include "vumo/napi/napi_base.h"

namespace vumo::napi {

struct ConversionFailure {
  std::string message;
  napi_status status;
};

// "undefined", "null", "boolean", "number", "string", "symbol", "object", "function", ...
std::string jsTypeName(napi_env env, napi_value value);

// Bytes of a Buffer argument, borrowed for the duration of the call.
struct BufferView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// try_* functions report a failure instead of throwing; each is Node-API's own conversion
// (numbers modulo 2^32 for the 32-bit kinds, non-finite numbers give 0).
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, std::string& out);
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, uint32_t& out);
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, int32_t& out);
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, int64_t& out);
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, double& out);
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, bool& out);
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, BufferView& out);
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value,
                                            std::vector<std::string>& out);

[[noreturn]] void throwConversion(napi_env env, const ConversionFailure& failure);

// Converts or throws the conversion message with the failing status as `code`.
template <class T>
T convert(Napi::Value value) {
  T out{};
  if (auto failure = tryConvert(value.Env(), value, out)) throwConversion(value.Env(), *failure);
  return out;
}

// Argument `index` of a call (undefined when absent).
inline Napi::Value arg(const Napi::CallbackInfo& info, size_t index) { return info[index]; }

// A plain object whose named fields are read one by one, in the order the caller asks for them;
// the first failing field throws.
class OptionObject {
 public:
  OptionObject(Napi::Value object, std::string typeName)
      : env_(object.Env()), object_(object), typeName_(std::move(typeName)) {}

  template <class T>
  T required(const char* field) {
    napi_value value = get(field);
    if (value == nullptr)
      throwError(env_, std::string("Missing field `") + field + "`", "InvalidArg");
    return convertField<T>(value, field);
  }

  template <class T>
  std::optional<T> optional(const char* field) {
    napi_value value = get(field);
    if (value == nullptr) return std::nullopt;
    return convertField<T>(value, field);
  }

  // The raw value of a field, or nullptr when it is undefined.
  napi_value get(const char* field);

  const std::string& typeName() const { return typeName_; }

 private:
  template <class T>
  T convertField(napi_value value, const char* field) {
    T out{};
    if (auto failure = tryConvert(env_, value, out)) failField(*failure, field);
    return out;
  }
  [[noreturn]] void failField(const ConversionFailure& failure, const char* field);

  napi_env env_;
  napi_value object_;
  std::string typeName_;
};

// String-enum objects: members are read-only, non-enumerable, non-configurable strings.
struct EnumMember {
  const char* key;
  const char* value;
};
void defineStringEnum(Napi::Env env, Napi::Object exports, const char* name,
                      std::initializer_list<EnumMember> members);

// Reads an enum argument: the member's string value. Unknown strings and non-strings throw the
// enum errors.
template <class E>
E readEnum(Napi::Value value, const char* enumName,
           std::initializer_list<std::pair<const char*, E>> variants) {
  std::string text;
  if (auto failure = tryConvert(value.Env(), value, text)) {
    throwError(value.Env(),
               std::string("Failed to convert napi value into enum `") + enumName + "`. " +
                   failure->message,
               statusName(failure->status));
  }
  for (const auto& [name, variant] : variants) {
    if (text == name) return variant;
  }
  throwError(value.Env(),
             "value `" + text + "` does not match any variant of enum `" + enumName + "`",
             "InvalidArg");
}

}  // namespace vumo::napi
