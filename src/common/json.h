// JSON the way the Go-era programs wrote and read it.
//
// Writing: records whose key order is fixed are nlohmann::ordered_json (Go
// structs keep field order); nlohmann::json sorts its keys by bytes, which is
// what Go does for maps. The encoders below print exactly what Go's
// encoding/json prints: '<', '>', '&' as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, \b and \f by name as Go does since 1.22, each
// invalid UTF-8 byte as \ufffd, numbers in Go's form (3, not 3.0; 1e+21 and
// 1e-7), and they never throw. NaN and infinities, which Go refuses to
// encode, come out as null.
//
// Reading: unknown keys are ignored; a missing key or a JSON null leaves the
// destination as it was (so a default-constructed record reads as empty, false
// or zero). A key matches exactly or, failing that, ignoring ASCII case, as
// Go's decoder also accepts. A value of the wrong type is an error, never an
// exception:
//   json: cannot decode "key": got string, want bool
//   json: cannot decode "key": number 300 out of range
// Nested values extend the name: "paths[2]", "tags.name"; the fields of a
// nested record are named on their own.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavo {

// Parses one JSON document; text after it (other than white space) is an
// error, as in Go. Invalid UTF-8 and unpaired \u surrogate escapes inside
// strings read as U+FFFD like Go's decoder; nesting deeper than 10000 is
// refused ("json: exceeded max depth"). Errors begin with "json: ".
Result<nlohmann::json> ParseJSON(std::string_view text);

// Go's json.MarshalIndent(v, "", "  "): two blanks per level, no line end
// after the last brace (callers add one where the file wants it).
std::string EncodeIndented(const nlohmann::ordered_json& value);
std::string EncodeIndented(const nlohmann::json& value);
// Go's json.Marshal.
std::string EncodeCompact(const nlohmann::ordered_json& value);
std::string EncodeCompact(const nlohmann::json& value);

// Go's name for the kind of a JSON value: "null", "bool", "number", "string",
// "array" or "object".
std::string_view JSONKind(const nlohmann::json& value);

// The value stored under key in obj, or nullptr when obj is not an object or
// has no such key. An exact match wins over a case-insensitive one.
const nlohmann::json* FindField(const nlohmann::json& obj, std::string_view key);

namespace detail {

Error jsonTypeError(std::string_view path, const nlohmann::json& got, std::string_view want);
Error jsonRangeError(std::string_view path, const nlohmann::json& got);
std::string jsonPath(std::string_view path, std::string_view child, bool index);

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class U, class C, class A>
struct IsMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
Error decodeValue(const nlohmann::json& v, T& out, std::string_view path);

}  // namespace detail

// Decodes one value into out; null leaves out as it was. Supported: bool,
// integers (range-checked; a fraction is an error), floating point,
// std::string, std::vector, std::map<std::string, ...>, std::optional (set
// when present and not null), nlohmann::json (taken as it is), and any record
// type R for which `tavo::Error DecodeJSON(const nlohmann::json&, R&)` is
// found by argument-dependent lookup (write it with FieldReader). `name` is
// used in error texts. On error, out may be partly filled.
template <class T>
Error DecodeValue(const nlohmann::json& v, T& out, std::string_view name) {
  return detail::decodeValue(v, out, name);
}

// Reads obj[key] into out (see DecodeValue). A missing key or an obj that is
// null leaves out as it was; an obj that is not an object is an error.
template <class T>
Error ReadField(const nlohmann::json& obj, std::string_view key, T& out) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return detail::jsonTypeError("", obj, "object");
  const nlohmann::json* v = FindField(obj, key);
  if (v == nullptr) return {};
  return detail::decodeValue(*v, out, key);
}

// Reads the fields of one record and keeps the first error (in reading order;
// Go reports the first in document order), going on with the rest as Go's
// decoder does:
//   FieldReader r(obj);
//   r.Read("clientId", c.ClientID).Read("backupPaths", c.BackupPaths);
//   return r.Err();
// obj must outlive the reader.
class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& obj) : obj_(obj) {
    if (!obj.is_null() && !obj.is_object()) err_ = detail::jsonTypeError("", obj, "object");
  }
  template <class T>
  FieldReader& Read(std::string_view key, T& out) {
    if (!obj_.is_object()) return *this;
    Error e = ReadField(obj_, key, out);
    if (e && !err_) err_ = std::move(e);
    return *this;
  }
  Error Err() const { return err_; }

 private:
  const nlohmann::json& obj_;
  Error err_;
};

// ParseJSON followed by DecodeValue: Go's json.Unmarshal(text, &out).
template <class T>
Error UnmarshalJSON(std::string_view text, T& out) {
  Result<nlohmann::json> doc = ParseJSON(text);
  if (!doc) return doc.error();
  return detail::decodeValue(*doc, out, "");
}

namespace detail {

template <class T>
Error decodeValue(const nlohmann::json& v, T& out, std::string_view path) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return jsonTypeError(path, v, "bool");
    out = v.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number()) return jsonTypeError(path, v, "integer");
    if (v.is_number_float()) return jsonTypeError(path, v, "integer");
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (!std::in_range<T>(u)) return jsonRangeError(path, v);
      out = static_cast<T>(u);
    } else {
      const auto i = v.get<std::int64_t>();
      if (!std::in_range<T>(i)) return jsonRangeError(path, v);
      out = static_cast<T>(i);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return jsonTypeError(path, v, "number");
    const double d = v.get<double>();
    if constexpr (sizeof(T) < sizeof(double)) {
      if (d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest()) {
        return jsonRangeError(path, v);
      }
    }
    out = static_cast<T>(d);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return jsonTypeError(path, v, "string");
    out = v.get_ref<const std::string&>();
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    Error e = decodeValue(v, inner, path);
    out = std::move(inner);
    return e;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return jsonTypeError(path, v, "array");
    T result;
    result.reserve(v.size());
    Error first;
    for (std::size_t i = 0; i < v.size(); ++i) {
      typename T::value_type elem{};
      Error e = decodeValue(v[i], elem, jsonPath(path, std::to_string(i), true));
      if (e && !first) first = std::move(e);
      result.push_back(std::move(elem));
    }
    out = std::move(result);
    return first;
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return jsonTypeError(path, v, "object");
    T result;
    Error first;
    for (const auto& [key, value] : v.items()) {
      typename T::mapped_type elem{};
      Error e = decodeValue(value, elem, jsonPath(path, key, false));
      if (e && !first) first = std::move(e);
      result.emplace(key, std::move(elem));
    }
    out = std::move(result);
    return first;
  } else if constexpr (requires {
                         { DecodeJSON(v, out) } -> std::same_as<Error>;
                       }) {
    // A record: its own DecodeJSON, found next to the type.
    if (!v.is_object()) return jsonTypeError(path, v, "object");
    return DecodeJSON(v, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type: write its DecodeJSON");
  }
}

}  // namespace detail

}  // namespace tavo
