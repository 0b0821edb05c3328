/*
 * Answers requests for built-in script and page texts from a process-wide list of classes, and
 * fills connection details into such texts. GetResponseMessage splits the name list and asks
 * FindFileName for each class. It then creates a short-lived file object and joins the texts. The
 * list and its mutex are shared by registration and lookup, which hold the lock only while they
 * touch the list. FillBuiltInPlaceholders is independent of the registry.
 */
#include "websocket/nyxWebSocket_HTTPResponse.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/Owned.h"
#include "platform/Resources.h"

namespace nyx {

namespace {

struct TRegistry {
  std::mutex Lock;
  std::vector<TnyxWSHTTPResponseClass> Classes;
};

// Filled with the built-ins on first use, so no start-up code is needed.
TRegistry& Registry() {
  // A local static is initialised once even when threads race here. The object is never deleted,
  // so it stays usable while other statics are destroyed at exit.
  static TRegistry* registry = [] {
    auto* r = new TRegistry;
    r->Classes.push_back(HTTPResponseClassOf<TnyxWSProtocol_JS_Base>());
    r->Classes.push_back(HTTPResponseClassOf<TnyxWSProtocol_HTML_Base>());
    r->Classes.push_back(HTTPResponseClassOf<TnyxWSProtocol_JS_Flash>());
    r->Classes.push_back(HTTPResponseClassOf<TnyxWSProtocol_JS_EventSource>());
    return r;
  }();
  return *registry;
}

// The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being
// trimmed where char is signed.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

void TnyxWSHTTPResponse::RegisterFileName(const TnyxWSHTTPResponseClass& aClass) {
  // FindFileName calls GetFileName on each entry without a null test, so incomplete references
  // must stay out of the list.
  if (!aClass) return;
  TRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  r.Classes.push_back(aClass);
}

TnyxWSHTTPResponseClass TnyxWSHTTPResponse::FindFileName(const String& aFileName) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.Lock);
  // The result is a copy, so it stays valid when a later registration reallocates the vector.
  for (const auto& cls : r.Classes)
    if (SameText(cls.GetFileName(), aFileName)) return cls;
  return {};
}

String TnyxWSHTTPResponse::GetResponseMessage(const String& aFileNames) {
  String result;
  std::string_view rest(aFileNames);
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma the count is npos, which takes the whole remainder as the last name.
    const std::string_view name = TrimBlanks(rest.substr(0, comma));
    if (!name.empty()) {
      // Made and read outside the registry's lock: a file class may take time.
      if (TnyxWSHTTPResponseClass cls = FindFileName(String(name))) {
        TOwned<TnyxWSHTTPResponse_Base> file(cls.Create());
        const String text = file->GetText();
        if (!text.empty()) {
          result += text;
          result += "\r\n";
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return result;
}

String GetBuiltInResourceText(const char* aResourceName) {
  if (!FindResourceEntry(aResourceName)) return String();
  return GetResourceString(aResourceName);
}

String FillBuiltInPlaceholders(const String& aText, const String& aHost, bool aIPv6, int32_t aPort,
                               bool aSSL) {
  String host = aHost;
  if (aIPv6 && !(host.size() >= 2 && host.front() == '[' && host.back() == ']')) host = "[" + host + "]";
  const String port = std::to_string(aPort);
  const String ssl = aSSL ? "s" : "";
  const struct {
    std::string_view Key;
    const String& Value;
  } fields[] = {{"{%host%}", host}, {"{%port%}", port}, {"{%ssl%}", ssl}};

  String result;
  result.reserve(aText.size());
  const std::string_view text(aText);
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("{%", at);
    if (open == std::string_view::npos) break;
    result.append(text, at, open - at);
    bool filled = false;
    for (const auto& f : fields) {
      // Near the end of the text substr returns fewer characters, so a cut-off placeholder simply
      // does not match.
      if (SameText(text.substr(open, f.Key.size()), f.Key)) {
        result += f.Value;
        at = open + f.Key.size();
        filled = true;
        break;
      }
    }
    // Only the two opening characters are passed over, so "{%{%port%}" with port 80 becomes
    // "{%80".
    if (!filled) {
      result += "{%";
      at = open + 2;
    }
  }
  result.append(text, std::min(at, text.size()));
  return result;
}

}  // namespace nyx
