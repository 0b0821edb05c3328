// Built-in browser files: the texts the server answers by itself for
// "nyxWebSockets.js", "nyxWebSockets.html" and the fall-back scripts.
//
// Each file is a class derived from TnyxWSHTTPResponse_Base, with a class
// operation GetFileName (the served name) and a virtual GetText. The registry
// TnyxWSHTTPResponse holds class references in registration order; the
// built-in classes are put in when the registry is first used (no static
// initialiser, which a static library's linker could drop). Every operation
// is thread-safe: the list is read and appended under its own lock, and the
// file objects are made, read and freed outside it.
//
// The built-in texts are embedded resources; a class whose resource is not
// in the program (the Flash script is not shipped) yields an empty text, so
// its name counts as unknown.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/Objects.h"

namespace nyx {

class TnyxWSHTTPResponse_Base : public TObject {
  NYX_CLASSNAME(TnyxWSHTTPResponse_Base)
 public:
  // The served file name; empty in the base.
  static String GetFileName() { return String(); }
  // The file's text, before the placeholders are filled.
  virtual String GetText() { return String(); }
};

// A class reference of a built-in file: its name and a factory.
struct TnyxWSHTTPResponseClass {
  const char* Name = nullptr;
  String (*GetFileName)() = nullptr;
  std::function<TnyxWSHTTPResponse_Base*()> Create;
  explicit operator bool() const { return GetFileName != nullptr && Create != nullptr; }
};

template <class T>
TnyxWSHTTPResponseClass HTTPResponseClassOf() {
  return {T::StaticClassName(), &T::GetFileName, []() -> TnyxWSHTTPResponse_Base* { return new T(); }};
}

class TnyxWSHTTPResponse {
 public:
  // Appends a class; a class with a name already registered is appended too,
  // but GetResponseMessage takes the first one of a name.
  static void RegisterFileName(const TnyxWSHTTPResponseClass& aClass);
  template <class T>
  static void RegisterFileName() {
    RegisterFileName(HTTPResponseClassOf<T>());
  }

  // aFileNames is a comma list ("a.js,b.js"; blanks around a name are
  // ignored). For each name, in order, the first registered class whose
  // GetFileName equals it (ASCII case ignored) gives its text, followed by
  // CR LF. Unknown names and empty texts add nothing; no name found gives "".
  static String GetResponseMessage(const String& aFileNames);

  // The registered class of that name (ASCII case ignored), or an empty one.
  static TnyxWSHTTPResponseClass FindFileName(const String& aFileName);
};

// The text of an embedded resource, or "" when the program has none of
// that name (GetResourceString would raise).
String GetBuiltInResourceText(const char* aResourceName);

// A built-in file served from an embedded resource: Self gives the served
// name (cFileName) and the resource's name (cResourceName).
template <class Self>
class TnyxWSBuiltInFile : public TnyxWSHTTPResponse_Base {
 public:
  static String GetFileName() { return Self::cFileName; }
  String GetText() override { return GetBuiltInResourceText(Self::cResourceName); }
};

class TnyxWSProtocol_JS_Base : public TnyxWSBuiltInFile<TnyxWSProtocol_JS_Base> {
  NYX_CLASSNAME(TnyxWSProtocol_JS_Base)
  static constexpr const char* cFileName = "nyxWebSockets.js";
  static constexpr const char* cResourceName = "NYX_JS_NYXWEBSOCKETS";
};

class TnyxWSProtocol_HTML_Base : public TnyxWSBuiltInFile<TnyxWSProtocol_HTML_Base> {
  NYX_CLASSNAME(TnyxWSProtocol_HTML_Base)
  static constexpr const char* cFileName = "nyxWebSockets.html";
  static constexpr const char* cResourceName = "NYX_HTML_NYXWEBSOCKETS";
};

// Registered, but the Flash fall-back is not shipped: its text is empty.
class TnyxWSProtocol_JS_Flash : public TnyxWSBuiltInFile<TnyxWSProtocol_JS_Flash> {
  NYX_CLASSNAME(TnyxWSProtocol_JS_Flash)
  static constexpr const char* cFileName = "nyxWebSocketsFlash.js";
  static constexpr const char* cResourceName = "NYX_JS_NYXWEBSOCKETSFLASH";
};

class TnyxWSProtocol_JS_EventSource : public TnyxWSBuiltInFile<TnyxWSProtocol_JS_EventSource> {
  NYX_CLASSNAME(TnyxWSProtocol_JS_EventSource)
  static constexpr const char* cFileName = "nyxWebSocketsEventSource.js";
  static constexpr const char* cResourceName = "NYX_JS_NYXWEBSOCKETSEVENTSOURCE";
};

// Fills the placeholders of a built-in text in one pass, ASCII case ignored:
// "{%host%}" := aHost (in "[" "]" when aIPv6 and not bracketed yet),
// "{%port%}" := aPort in decimal, "{%ssl%}" := "s" when aSSL, else "".
// Replaced values are not searched again.
String FillBuiltInPlaceholders(const String& aText, const String& aHost, bool aIPv6, int32_t aPort,
                               bool aSSL);

}  // namespace nyx
