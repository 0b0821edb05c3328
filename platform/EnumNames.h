// Names of enumeration values, for the stored form of components (published
// properties hold enumerations by value name) and for logs.
//
// An enumeration gets its table with one of two macros, written in the
// namespace of the enumeration:
//   NYX_ENUM(TFoo, uint8_t, fooA, fooB, fooC)   declares the enumeration
//       (ordinals 0, 1, 2 ...) together with its name table;
//   NYX_ENUM_NAMES(TFoo, fooA, fooB)            names an enumeration declared
//       by hand (values may be sparse; the identifiers themselves are used).
// The names come from the identifiers by stringification, so a table can
// never disagree with the enumerators. Look-ups are found by argument-
// dependent lookup of NyxEnumInfo(E).
//
// EnumToName gives "" for a value without a name. Reading a name ignores
// ASCII case, as the original runtime's stored-form reader does;
// NameToEnum raises EConvertError "Invalid property value" for an unknown
// name. Everything here is constexpr and needs no lock.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/SysUtils.h"

namespace nyx {

namespace enum_detail {

constexpr size_t CountNames(std::string_view list) {
  size_t n = list.empty() ? 0 : 1;
  for (char c : list)
    if (c == ',') ++n;
  return n;
}

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <size_t N>
constexpr std::array<std::string_view, N> SplitNames(std::string_view list) {
  std::array<std::string_view, N> names{};
  size_t k = 0;
  while (k < N) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
    names[k++] = item;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

constexpr char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

constexpr bool SameAsciiText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

}  // namespace enum_detail

// Name table of one enumeration: its type name, and its values with their
// names in declaration order.
template <class E, size_t N>
struct TEnumInfo {
  std::string_view TypeName;
  std::array<std::string_view, N> Names;
  std::array<E, N> Values;

  constexpr TEnumInfo(std::string_view typeName, std::string_view list, const std::array<E, N>& values)
      : TypeName(typeName), Names(enum_detail::SplitNames<N>(list)), Values(values) {}
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { NyxEnumInfo(e); };

template <NamedEnum E>
inline constexpr auto EnumInfoOf = NyxEnumInfo(E{});

template <NamedEnum E>
constexpr std::string_view EnumTypeName() {
  return EnumInfoOf<E>.TypeName;
}

template <NamedEnum E>
constexpr size_t EnumCount() {
  return EnumInfoOf<E>.Names.size();
}

// The value at a position of the table (declaration order).
template <NamedEnum E>
constexpr E EnumValueAt(size_t index) {
  return EnumInfoOf<E>.Values[index];
}

template <NamedEnum E>
constexpr std::string_view EnumToName(E value) {
  const auto& info = EnumInfoOf<E>;
  for (size_t i = 0; i < info.Values.size(); ++i)
    if (info.Values[i] == value) return info.Names[i];
  return {};
}

template <NamedEnum E>
constexpr std::optional<E> TryNameToEnum(std::string_view name) {
  const auto& info = EnumInfoOf<E>;
  for (size_t i = 0; i < info.Names.size(); ++i)
    if (enum_detail::SameAsciiText(info.Names[i], name)) return info.Values[i];
  return std::nullopt;
}

template <NamedEnum E>
E NameToEnum(std::string_view name) {
  if (auto v = TryNameToEnum<E>(name)) return *v;
  throw EConvertError("Invalid property value");
}

}  // namespace nyx

#define NYX_ENUM_NAMES(Name, ...)                                                              \
  [[maybe_unused]] constexpr auto NyxEnumInfo(Name) {                                          \
    constexpr size_t nyxCount = ::nyx::enum_detail::CountNames(#__VA_ARGS__);                  \
    return ::nyx::TEnumInfo<Name, nyxCount>(#Name, #__VA_ARGS__,                               \
                                            std::array<Name, nyxCount>{__VA_ARGS__});          \
  }                                                                                            \
  static_assert(true, "")

#define NYX_ENUM(Name, Underlying, ...) \
  enum Name : Underlying { __VA_ARGS__ }; \
  NYX_ENUM_NAMES(Name, __VA_ARGS__)
