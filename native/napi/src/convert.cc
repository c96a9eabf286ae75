/*
 * Converts JavaScript values into C++ values through Node-API and reports each failed conversion
 * as a ConversionFailure instead of throwing. A failure carries a message naming the JavaScript
 * type that was found and the type that was wanted, plus the host's status. Each tryConvert
 * overload returns nullopt on success. throwConversion and the OptionObject methods turn a failure
 * into a thrown error whose code is the status name. OptionObject treats an undefined property as
 * absent and adds "on Type.field" to the message. defineStringEnum builds an object of string
 * constants on the exports.
 */
#include "vumo/napi/convert.h"

#include <vector>

namespace vumo::napi {
namespace {

// For example, converting null where uint32 is wanted gives "cannot convert a JavaScript null to
// uint32".
ConversionFailure failure(napi_env env, napi_value value, const char* wanted, napi_status status) {
  return {"cannot convert a JavaScript " + jsTypeName(env, value) + " to " + wanted, status};
}

}  // namespace

// Refines typeof for objects, so arrays read "array" and Buffers read "Buffer". If napi_typeof
// fails the result is "value". The statuses of the is-array and is-buffer checks are ignored;
// their flags start false, so a failed check falls through to "object".
std::string jsTypeName(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "value";
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "boolean";
    case napi_number:
      return "number";
    case napi_string:
      return "string";
    case napi_symbol:
      return "symbol";
    case napi_object: {
      bool isArray = false;
      napi_is_array(env, value, &isArray);
      if (isArray) return "array";
      bool isBuffer = false;
      napi_is_buffer(env, value, &isBuffer);
      return isBuffer ? "Buffer" : "object";
    }
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  // Reached only for a value type the switch does not list.
  return "value";
}

std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, std::string& out) {
  size_t length = 0;
  // With a null buffer, the host reports only the byte length, which excludes the terminator.
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return failure(env, value, "string", status);
  out.resize(length);
  // The buffer size of length + 1 leaves room for the terminator the host writes, and length is
  // updated to the number of bytes actually copied.
  status = napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
  if (status != napi_ok) return failure(env, value, "string", status);
  // Trims the string to the bytes that were copied.
  out.resize(length);
  return std::nullopt;
}

std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, uint32_t& out) {
  napi_status status = napi_get_value_uint32(env, value, &out);
  if (status != napi_ok) return failure(env, value, "uint32", status);
  return std::nullopt;
}

std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, int32_t& out) {
  napi_status status = napi_get_value_int32(env, value, &out);
  if (status != napi_ok) return failure(env, value, "int32", status);
  return std::nullopt;
}

std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, int64_t& out) {
  napi_status status = napi_get_value_int64(env, value, &out);
  if (status != napi_ok) return failure(env, value, "int64", status);
  return std::nullopt;
}

std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, double& out) {
  napi_status status = napi_get_value_double(env, value, &out);
  if (status != napi_ok) return failure(env, value, "double", status);
  return std::nullopt;
}

std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, bool& out) {
  napi_status status = napi_get_value_bool(env, value, &out);
  if (status != napi_ok) return failure(env, value, "boolean", status);
  return std::nullopt;
}

// Only Buffer objects are accepted. Any other value gets napi_invalid_arg, so the message reads
// "... to Buffer".
std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value, BufferView& out) {
  void* data = nullptr;
  size_t size = 0;
  bool isBuffer = false;
  napi_status status = napi_is_buffer(env, value, &isBuffer);
  if (status == napi_ok && !isBuffer) status = napi_invalid_arg;
  if (status == napi_ok) status = napi_get_buffer_info(env, value, &data, &size);
  if (status != napi_ok) return failure(env, value, "Buffer", status);
  out.data = static_cast<const uint8_t*>(data);
  out.size = size;
  return std::nullopt;
}

std::optional<ConversionFailure> tryConvert(napi_env env, napi_value value,
                                            std::vector<std::string>& out) {
  bool isArray = false;
  napi_status status = napi_is_array(env, value, &isArray);
  // A value that is not an array gets napi_array_expected, so the message names the type that was
  // found.
  if (status == napi_ok && !isArray) status = napi_array_expected;
  if (status != napi_ok) return failure(env, value, "array", status);
  uint32_t length = 0;
  status = napi_get_array_length(env, value, &length);
  // The length and element failures below carry a fixed message that does not name the value's
  // type.
  if (status != napi_ok) return ConversionFailure{"Failed to get Array length", status};
  // out is cleared first. After a failure it holds the elements converted before the failing
  // index.
  out.clear();
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi_get_element(env, value, i, &element);
    if (status != napi_ok) {
      return ConversionFailure{"Failed to get element with index `" + std::to_string(i) + "`",
                               status};
    }
    std::string text;
    if (auto elementFailure = tryConvert(env, element, text)) {
      // For example, ["a", 5] fails with "cannot convert a JavaScript number to string at index
      // 1".
      elementFailure->message += " at index " + std::to_string(i);
      return elementFailure;
    }
    out.push_back(std::move(text));
  }
  return std::nullopt;
}

void throwConversion(napi_env env, const ConversionFailure& failure) {
  throwError(env, failure.message, statusName(failure.status));
}

// A missing or undefined property comes back as null, which callers read as absent. A failing host
// call throws instead of returning.
napi_value OptionObject::get(const char* field) {
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env_, object_, field, &value);
  if (status != napi_ok) throwError(env_, "Failed to get property", statusName(status));
  napi_valuetype type;
  status = napi_typeof(env_, value, &type);
  if (status != napi_ok) throwError(env_, "Failed to get property", statusName(status));
  return type == napi_undefined ? nullptr : value;
}

// For example: "cannot convert a JavaScript string to uint32 on TestOptions.count".
void OptionObject::failField(const ConversionFailure& failure, const char* field) {
  throwError(env_, failure.message + " on " + typeName_ + "." + field, statusName(failure.status));
}

// Each member becomes a property whose key is member.key and whose value is the string
// member.value. With napi_default, every property is read-only, non-enumerable and
// non-configurable. The finished object is set on exports under name, and check throws on any
// failed step.
void defineStringEnum(Napi::Env env, Napi::Object exports, const char* name,
                      std::initializer_list<EnumMember> members) {
  napi_value object = nullptr;
  check(env, napi_create_object(env, &object), "Failed to create object");
  std::vector<napi_property_descriptor> properties;
  properties.reserve(members.size());
  for (const EnumMember& member : members) {
    napi_value value = nullptr;
    check(env, napi_create_string_utf8(env, member.value, NAPI_AUTO_LENGTH, &value),
          "Failed to create object");
    properties.push_back(
        {member.key, nullptr, nullptr, nullptr, nullptr, value, napi_default, nullptr});
  }
  check(env, napi_define_properties(env, object, properties.size(), properties.data()),
        "Failed to define properties");
  check(env, napi_set_named_property(env, exports, name, object), "Failed to define properties");
}

}  // namespace vumo::napi
