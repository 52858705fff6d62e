#pragma once

#include "json/fields.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::json {

// What an absent field does. Defaults are the default member initialisers of the struct.
enum class Presence {
  Required,         // absent: "missing field"; in an array its element must be there
  Default,          // absent key or missing trailing element: the default
  Optional,         // absent key: none; in an array the element must be there (null allowed)
  OptionalDefault,  // absent key, missing element or null: none
};

template <class T>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  std::expected<void, std::string> (*read)(const Value&, T&);
};

namespace detail {
template <auto Member>
struct MemberReader;

template <class T, class M, M T::*Member>
struct MemberReader<Member> {
  using Struct = T;
  static std::expected<void, std::string> read(const Value& v, T& out) {
    auto r = read_field<M>(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*Member = std::move(*r);
    return {};
  }
};
}  // namespace detail

// field<&SendRequest::target>("target", Presence::Optional): the field's kind is its member type.
template <auto Member>
constexpr FieldSpec<typename detail::MemberReader<Member>::Struct> field(
    std::string_view key, Presence presence = Presence::Required) {
  return {key, presence, &detail::MemberReader<Member>::read};
}

// One member of an object as a reader meets it.
struct Member {
  std::string_view key;
  const Value* value;
};

// The object form: members are read in the order given (byte order for command arguments, text
// order for the profile file); a key that is no field is skipped unseen; a field met twice is
// refused. Missing fields are known only at the end, so a wrong value is reported first.
template <class T>
std::expected<T, std::string> read_members(std::span<const Member> members,
                                           std::span<const FieldSpec<T>> fields) {
  T out{};
  std::uint64_t seen = 0;
  for (const Member& m : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != m.key) continue;
      if (seen & (std::uint64_t{1} << i)) return std::unexpected(duplicate_field(m.key));
      seen |= std::uint64_t{1} << i;
      if (auto r = fields[i].read(*m.value, out); !r) return std::unexpected(std::move(r.error()));
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::Required) {
      return std::unexpected(missing_field(fields[i].key));
    }
  }
  return out;
}

// What an array form with elements left over says.
enum class TooLong {
  FewerElementsInArray,  // "invalid length {array length}, expected fewer elements in array"
  ElementsInSequence,    // "invalid length {given}, expected {fields} elements in sequence"
};

// The array form: element i is field i. Running out at a field with a default is fine; at any
// other field it is "invalid length {i}, expected {array_text}".
template <class T>
std::expected<T, std::string> read_elements(std::span<const Value> elements,
                                            std::span<const FieldSpec<T>> fields,
                                            std::string_view array_text, TooLong too_long) {
  T out{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= elements.size()) {
      Presence p = fields[i].presence;
      if (p == Presence::Default || p == Presence::OptionalDefault) continue;
      return std::unexpected(invalid_length(i, array_text));
    }
    if (auto r = fields[i].read(elements[i], out); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (elements.size() > fields.size()) {
    if (too_long == TooLong::FewerElementsInArray) {
      return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
    }
    std::string expected = std::to_string(fields.size());
    expected += fields.size() == 1 ? " element in sequence" : " elements in sequence";
    return std::unexpected(invalid_length(elements.size(), expected));
  }
  return out;
}

// A struct from a parsed value: an object in the object form, an array in the array form,
// anything else "invalid type: {}, expected {type_text}".
template <class T>
std::expected<T, std::string> read_struct(const Value& v, std::span<const FieldSpec<T>> fields,
                                          std::string_view type_text, std::string_view array_text) {
  if (const Object* obj = v.as_object()) {
    std::vector<Member> members;
    members.reserve(obj->size());
    for (const auto& [k, val] : *obj) members.push_back({k, &val});
    return read_members<T>(members, fields);
  }
  if (const Array* arr = v.as_array()) {
    return read_elements<T>(*arr, fields, array_text, TooLong::FewerElementsInArray);
  }
  return std::unexpected(invalid_type(v, type_text));
}

}  // namespace tarnwick::json
