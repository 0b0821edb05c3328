// Format with the original runtime's specifiers:
//   "%" [index ":"] ["-"] [width] ["." precision] type
// with types d u e f g n m p s x and "%%"; width and precision may be "*".
// %d with a precision pads with zeros ("%.4d" of 7 is "0007"); %x writes
// upper-case digits, a negative value as its two's complement in the
// argument's own width (32 bits for int, 64 for int64_t); %s with a precision
// cuts the text; %f, %n and %m write 2 decimals by default; %e writes 15
// significant digits and a signed 3-digit exponent ("1.00000000000000E+003");
// %g the shortest form of up to 15 digits ("1E20"). Numbers use '.' and ','
// whatever the locale. %f %e %g %n %m also take integers. A bad specifier or a
// missing or mismatched argument raises EConvertError
// "Format '<format>' invalid or incompatible with argument".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/SysUtils.h"

namespace nyx {

// One argument of Format (the original's "array of const").
class TVarRec {
 public:
  using Value = std::variant<int64_t, uint64_t, double, String, const void*, bool>;

  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                      int> = 0>
  TVarRec(T v) : FValue(int64_t(v)), FWide(sizeof(T) > 4) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  TVarRec(T v) : FValue(uint64_t(v)), FWide(sizeof(T) > 4) {}
  // Enumerations format as their ordinal value.
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  TVarRec(T v) : FValue(int64_t(v)), FWide(sizeof(T) > 4) {}
  TVarRec(long double v) : FValue(double(v)) {}
  TVarRec(bool v) : FValue(v) {}
  TVarRec(char c) : FValue(String(1, c)) {}
  TVarRec(double v) : FValue(v) {}
  TVarRec(float v) : FValue(double(v)) {}
  TVarRec(const char* s) : FValue(String(s ? s : "")) {}
  TVarRec(std::string_view s) : FValue(String(s)) {}
  TVarRec(const String& s) : FValue(s) {}
  TVarRec(const void* p) : FValue(p) {}
  TVarRec(std::nullptr_t) : FValue(static_cast<const void*>(nullptr)) {}

  const Value& Get() const { return FValue; }
  // Whether an integer argument was 64 bits wide (for %x and %u of negatives).
  bool Wide() const { return FWide; }

 private:
  Value FValue;
  bool FWide = false;
};

// Decimal and thousand separators and the texts a locale would supply.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  String CurrencyString = "$";
  int CurrencyDecimals = 2;
  // The fixed English settings every text on the wire is written with.
  static const TFormatSettings& English();
};

String Format(std::string_view format, std::initializer_list<TVarRec> args);
String Format(std::string_view format, std::initializer_list<TVarRec> args,
              const TFormatSettings& settings);
// For argument lists built at run time.
String Format(std::string_view format, const std::vector<TVarRec>& args,
              const TFormatSettings& settings = TFormatSettings::English());

}  // namespace nyx
