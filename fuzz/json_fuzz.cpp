// Fuzz target of the JSON model and the load-balancer messages built on it.
// The input is parsed (also under small bounds), written, and the written
// text parsed again must give the same tree and the same text. The escapers
// undo each other on any input, and the envelope and notice readers take the
// input as a message from the network.
#include <cstddef>
#include <cstdint>

#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "toolkit/nyxJSON.h"
#include "toolkit/nyxWebSocket_LoadBalancer.h"

using namespace nyx;

namespace {

bool SameTree(const TnyxJSON& a, const TnyxJSON& b) {
  if (a.GetCount() != b.GetCount() || a.GetIsArray() != b.GetIsArray()) return false;
  for (size_t i = 0; i < a.Nodes().size(); ++i) {
    const TnyxObjectJSON& x = *a.Nodes()[i];
    const TnyxObjectJSON& y = *b.Nodes()[i];
    if (x.GetJSONType() != y.GetJSONType() || x.Quoted() != y.Quoted() || !(x.Value() == y.Value())) return false;
    // Names in arrays are not written.
    if (!a.GetIsArray() && x.GetName() != y.GetName()) return false;
    if (bool(x.Child()) != bool(y.Child())) return false;
    if (x.Child() && !SameTree(*x.Child(), *y.Child())) return false;
  }
  return true;
}

void RoundTrip(std::string_view aText, size_t aMaxNodes, size_t aMaxString, int32_t aMaxDepth) {
  TnyxJSON first;
  first.MaxNodes = aMaxNodes;
  first.MaxStringLength = aMaxString;
  first.MaxDepth = aMaxDepth;
  first.Read(aText);
  const String written = first.GetText();
  TnyxJSON second;
  // What was written from a parse is whole: it reads completely.
  if (!second.Read(written)) __builtin_trap();
  if (!SameTree(first, second)) __builtin_trap();
  if (second.GetText() != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  RoundTrip(text, JSONDefaultMaxNodes, JSONDefaultMaxStringLength, JSONDefaultMaxDepth);
  RoundTrip(text, 8, 6, 3);

  if (TnyxJSON::UnescapeText(TnyxJSON::EscapeText(text)) != SanitizeUtf8(text)) __builtin_trap();
  const String unescaped = TnyxJSON::UnescapeText(text);
  if (IsValidUtf8(text) && !IsValidUtf8(unescaped)) __builtin_trap();

  TnyxWSLoadBalancerMessage message;
  // Each field on its own: two broken halves can join into valid UTF-8.
  if (message.Read(text) && IsValidUtf8(message.Guid) && IsValidUtf8(message.Channel) &&
      IsValidUtf8(message.Protocol) && IsValidUtf8(message.Include) && IsValidUtf8(message.Exclude)) {
    // What was read writes and reads back to the same fields (when it fits;
    // malformed UTF-8 would come back as U+FFFD).
    String again;
    try {
      message.Write(again);
      TnyxWSLoadBalancerMessage back;
      if (!back.Read(again) || back.Guid != message.Guid || back.Channel != message.Channel ||
          back.Protocol != message.Protocol ||
          back.Include != message.Include || back.Exclude != message.Exclude || back.Text != message.Text)
        __builtin_trap();
    } catch (const EnyxWSLoadBalancerError&) {
    }
  }
  TnyxWSLoadBalancerServerBinding binding;
  binding.Read(text);
  TnyxWSLoadBalancerClientConnection connection;
  connection.Read(text);
  TnyxWSLoadBalancerBinary binary;
  TMemoryStream stream;
  stream.WriteBuffer(aData, int64_t(aSize));
  const bool framed = binary.Read(stream);
  if (!framed && stream.Size() != int64_t(aSize)) __builtin_trap();
  if (framed && binary.Guid.size() + 10 + size_t(stream.Size()) != aSize) __builtin_trap();
  return 0;
}
