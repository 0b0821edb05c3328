// Runtime base: text type, the root exception class and the string and number
// routines the framework is written against, with the original runtime's
// semantics and message texts.
//
// Text is UTF-8 in a std::string. Positions are 0-based byte offsets.
// Case-insensitive routines fold ASCII letters only, so results never depend
// on the user's locale.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nyx {

using String = std::string;
using TIdBytes = std::vector<uint8_t>;
// Bytes the caller keeps, passed without copying.
using TIdByteSpan = std::span<const uint8_t>;
using TIdWideChars = std::u16string;

// Declares the class name that ClassName() reports for a class derived from
// TObject or Exception.
#define NYX_CLASSNAME(Name)                                           \
 public:                                                              \
  static constexpr const char* StaticClassName() { return #Name; }    \
  ::nyx::String ClassName() const override { return #Name; }

// Root of every exception the system raises. Message() is the exception's
// own text, unchanged; what() is the whole story on one line, for a reader:
// the message, the details added to it (the address, the system's name for
// the error) and, after ": " (or " " after a full stop), the inner
// exception's what(), so a cause the framework wrapped is never lost.
// Without details or an inner exception what() is the message itself.
class Exception : public std::exception {
 public:
  explicit Exception(String message = {}) : FMessage(std::move(message)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return FText.empty() ? FMessage.c_str() : FText.c_str(); }
  const String& Message() const { return FMessage; }
  void SetMessage(String message) {
    FMessage = std::move(message);
    Refresh();
  }
  virtual String ClassName() const { return "Exception"; }
  static constexpr const char* StaticClassName() { return "Exception"; }

  // The exception that was being handled when this one was raised, if any.
  std::exception_ptr InnerException() const { return FInner; }
  void SetInnerException(std::exception_ptr inner) {
    FInner = std::move(inner);
    Refresh();
  }

  // Adds to what() (never to Message()) what the message leaves out: the
  // address or file involved, the system's error. Details are kept in the
  // order they are added, blank-separated.
  void AddDetail(const String& detail);
  const String& Detail() const { return FDetail; }

 private:
  void Refresh();

  String FMessage;
  String FDetail;
  String FText;  // what() when it differs from the message
  std::exception_ptr FInner;
};

// An exception's text for a terminal or a log: what() of a std::exception
// (for the library's exceptions that holds the causes), one line. The
// exception_ptr form is for catch (...) blocks.
String ExceptionText(const std::exception& e);
String ExceptionText(const std::exception_ptr& e);

// Declares an exception class with its parent: constructors, ClassName() and
// Toss(), which raises the class it is named on.
#define NYX_DECLARE_EXCEPTION(Name, Parent)                                       \
  class Name : public Parent {                                                    \
   public:                                                                        \
    using Parent::Parent;                                                         \
    Name() : Parent(::nyx::String()) {}                                           \
    static constexpr const char* StaticClassName() { return #Name; }              \
    ::nyx::String ClassName() const override { return #Name; }                    \
    [[noreturn]] static void Toss(const ::nyx::String& message) { throw Name(message); } \
  }

NYX_DECLARE_EXCEPTION(EConvertError, Exception);
NYX_DECLARE_EXCEPTION(EAssertionFailed, Exception);
NYX_DECLARE_EXCEPTION(EArgumentException, Exception);
NYX_DECLARE_EXCEPTION(EListError, Exception);
NYX_DECLARE_EXCEPTION(EStringListError, Exception);
NYX_DECLARE_EXCEPTION(EInvalidOperation, Exception);
// The silent abort: ends an operation without an error report.
NYX_DECLARE_EXCEPTION(EAbort, Exception);
inline constexpr const char* SOperationAborted = "Operation aborted";
[[noreturn]] inline void Abort() { throw EAbort(SOperationAborted); }

// An operating-system failure; ErrorCode is the errno (or Winsock) number.
class EOSError : public Exception {
 public:
  using Exception::Exception;
  EOSError() : Exception(::nyx::String()) {}
  EOSError(String message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  static constexpr const char* StaticClassName() { return "EOSError"; }
  ::nyx::String ClassName() const override { return "EOSError"; }
  [[noreturn]] static void Toss(const ::nyx::String& message) { throw EOSError(message); }
  int ErrorCode = 0;
};

// A reference to an exception class: what a caller holds when it raises a
// class chosen elsewhere ("class of exception").
struct TExceptionClass {
  const char* Name = nullptr;
  void (*Thrower)(const String& message) = nullptr;
  explicit operator bool() const { return Thrower != nullptr; }
  [[noreturn]] void Toss(const String& message) const {
    Thrower(message);
    throw Exception(message);  // not reached
  }
};
template <class E>
TExceptionClass ExceptionClassOf() {
  return {E::StaticClassName(), &E::Toss};
}

// Checks a precondition. Network data can reach many of them, so a failed one
// raises instead of aborting.
inline void Assert(bool condition, const char* what = "Assertion failure") {
  if (!condition) throw EAssertionFailed(what);
}

// ---- integers ----------------------------------------------------------------
String IntToStr(int64_t value);
String UIntToStr(uint64_t value);
String IntToHex(uint64_t value, int digits);
// Accepts optional blanks in front, a sign, and "$", "x" or "0x" (any case)
// for hexadecimal, nothing after the digits; raises EConvertError
// "'<text>' is not a valid integer value". Hexadecimal may use the whole
// unsigned width: "$FFFFFFFF" is -1 for StrToInt.
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
int32_t StrToIntDef(std::string_view text, int32_t def);
int64_t StrToInt64Def(std::string_view text, int64_t def);
bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);
bool TryStrToUInt64(std::string_view text, uint64_t& value);
// Floats use '.' whatever the locale. FloatToStr writes up to 15
// significant digits, scientific ("1E20", "1.5E-7") below 1E-4 and from
// 1E15 up, "INF", "-INF" and "NAN" for the special values.
String FloatToStr(double value);
// The general form with up to precision (1..17) significant digits and the
// given decimal separator; what FloatToStr and Format's %g write.
String FloatToGeneralText(double value, int precision, char decimalSeparator);
bool TryStrToFloat(std::string_view text, double& value);
double StrToFloat(std::string_view text);
String BoolToStr(bool value, bool useBoolStrs = false);

// ---- text ---------------------------------------------------------------------
// Trim removes every character up to and including the blank (U+0020).
String Trim(std::string_view s);
// Trim without a copy: the view of s less its blanks at both ends. Inline:
// header look-ups trim every name and value they read.
inline std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= ' ') ++b;
  while (e > b && uint8_t(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}
String TrimLeft(std::string_view s);
String TrimRight(std::string_view s);
String UpperCase(std::string_view s);
String LowerCase(std::string_view s);
// Ordinal compare: <0, 0, >0.
int CompareStr(std::string_view a, std::string_view b);
// Case-insensitive (ASCII) compare: <0, 0, >0.
int CompareText(std::string_view a, std::string_view b);
// Inline: names of different lengths, most of those compared, cost no call.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CompareText(a, b) == 0 without its ordering: equal bytes, or the same
  // letter in the other case (they differ in the 0x20 bit alone).
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    const unsigned char lower = x | 0x20;
    if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}
bool SameStr(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
bool StartsStr(std::string_view prefix, std::string_view s);
bool EndsStr(std::string_view suffix, std::string_view s);
// 0-based position of sub in s from start, or npos (Pos: exact, PosText:
// ignoring ASCII case). An empty sub is never found.
size_t Pos(std::string_view sub, std::string_view s, size_t start = 0);
size_t PosText(std::string_view sub, std::string_view s, size_t start = 0);
// 0-based position of the last character of s that is one of delimiters, or npos.
size_t LastDelimiter(std::string_view delimiters, std::string_view s);
// ASCII only; inline: the case-blind comparisons call them per character.
inline char UpCase(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline char LoCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

enum TReplaceFlag : uint8_t { rfReplaceAll = 1, rfIgnoreCase = 2 };
String StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                     unsigned flags);
String StringOfChar(char c, int count);
String QuotedStr(std::string_view s, char quote = '\'');
// Removes the quotes of a quoted text and undoubles inner quotes; a text that
// does not start and end with the quote comes back unchanged.
String DequotedStr(std::string_view s, char quote = '\'');
bool IsDelimiter(std::string_view delimiters, std::string_view s, size_t index);
std::vector<String> SplitString(std::string_view s, std::string_view delimiters);

// Fills sub-strings the way the original Copy does: clamps start and count.
String Copy(std::string_view s, int64_t index0, int64_t count = INT64_MAX);

// ---- system ---------------------------------------------------------------------
String SysErrorMessage(int errorCode);
// Raise EOSError "System Error.  Code: <n>.\r\n<text>" (without a number: errno).
[[noreturn]] void RaiseLastOSError(int errorCode);
[[noreturn]] void RaiseLastOSError();
uint64_t GetTickCount64();
void Sleep(uint32_t milliseconds);
// Fills buf with bytes from the kernel's cryptographic random source.
void SecureRandomBytes(void* buf, size_t len);
// The runtime's pseudo-random generator, for what the programs pick at random.
void Randomize();
int32_t Random(int32_t range);  // [0, range)
double Random();                // [0, 1)

}  // namespace nyx
