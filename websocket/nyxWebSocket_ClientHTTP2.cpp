/*
 * Drives two frame engines, FIn for received octets and FOut for what is sent, and moves one
 * stream through a state machine that the frame handlers advance. Feed finds frame boundaries and
 * passes octets to FIn, whose handlers run inside that call; they answer through FOut or throw, so
 * a refusal by the server surfaces from Feed. The order is Start, Feed until the state is
 * h2wsConnectAllowed, WriteRequest, Feed until h2wsOpen, then WriteData and Feed freely. Both
 * engines write through OnWrite, which must be set before Start or the output is silently dropped.
 */
#include "websocket/nyxWebSocket_ClientHTTP2.h"

#include <algorithm>
#include <cstring>

#include "platform/Format.h"
#include "websocket/nyxWebSocket_Handshake.h"

namespace nyx {

namespace {

[[noreturn]] void Refuse(const String& aText) { throw TnyxWSException(aText); }

}  // namespace

String H2ErrorCodeName(uint32_t aCode) {
  if (aCode <= uint32_t(h2erHTTP_1_1_REQUIRED)) {
    const String name(EnumToName(Th2ErrorCodes(aCode)));
    return name.starts_with("h2er") ? name.substr(4) : name;
  }
  return "0x" + IntToHex(aCode, 2);
}

TnyxWSClientHTTP2Session::TnyxWSClientHTTP2Session() {
  // OnWrite is looked up at each write, so the owner may assign it after construction. The
  // handlers capture this, which is why the session cannot be copied.
  auto write = [this](TnyxHTTP2_Frame_Base&, TnyxHTTP2WriteParts aParts) {
    if (OnWrite) OnWrite(aParts);
  };
  FIn.OnWriteBytes = write;
  FOut.OnWriteBytes = write;
  // DATA goes to the tunnel frame by frame: nothing is gathered per stream.
  FIn.FragmentedData = h2fdOnlyFragmented;
  FIn.OnReadFrameSettings = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_Settings& f) { OnSettings(f); };
  FIn.OnReadFrameHeaders = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_Headers& f) { OnHeaders(f); };
  FIn.OnReadFrameData = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_Data& f) { OnData(f); };
  FIn.OnReadFrameGoAway = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_GoAway& f) { OnGoAway(f); };
  FIn.OnReadFramePing = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_Ping& f) {
    // Answering an ACK would make the two ends ping each other without end.
    if (f.ACK) return;
    auto& ack = FOut.Frame_Ping();
    ack.ACK = true;
    ack.PayLoad = f.PayLoad;
    ack.WriteBytes();
  };
  // Window updates arrive at the reading engine, but the DATA waiting for them is queued in the
  // writing one, so the increment is carried across.
  FIn.OnReadFrameWindowUpdate = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_WindowUpdate& f) {
    FOut.SetWriteDataFramesWindowSize(f.StreamIdentifier, f.WindowSizeIncrement);
  };
  FIn.OnReadFrameRSTStream = [this](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_RSTStream& f) {
    if (f.StreamIdentifier == FStream) Refuse(Format(RSWSErrorHTTP2Reset, {H2ErrorCodeName(f.ErrorCode)}));
  };
  FIn.OnReadFramePushPromise = [](TnyxHTTP2_Frame&, TnyxHTTP2_Frame_PushPromise&) {
    RaiseH2ConnectionError(h2erPROTOCOL_ERROR, "PUSH_PROMISE while push is disabled.");
  };
}

void TnyxWSClientHTTP2Session::Start() {
  const std::string_view preface = h2ClientPreface;
  const TIdByteSpan parts[] = {{reinterpret_cast<const uint8_t*>(preface.data()), preface.size()}};
  if (OnWrite) OnWrite(parts);
  auto& s = FOut.Frame_Settings();
  s.Clear();
  s.ACK = false;
  s.EnablePush = false;
  s.WriteBytes();
}

// A failing GOAWAY write is swallowed so that the caller sees aText, the real cause, and not the
// write error.
void TnyxWSClientHTTP2Session::Fail(Th2ErrorCodes aCode, const String& aText) {
  try {
    GoAway(aCode, aText);
  } catch (...) {
    // The connection ends either way.
  }
  Refuse(aText);
}

// Handles at most one frame per call, so the caller loops with the rest. With a 5-octet payload
// and 20 octets of input it takes 9 + 5 and returns 14; given only 4 octets it keeps them in
// FHead, returns 4 and completes the header on the next call.
size_t TnyxWSClientHTTP2Session::Feed(TIdByteSpan aInput) {
  size_t used = 0;
  if (FHeadHave < sizeof FHead) {
    const size_t take = std::min(sizeof FHead - FHeadHave, aInput.size());
    std::memcpy(FHead + FHeadHave, aInput.data(), take);
    FHeadHave += take;
    used = take;
    if (FHeadHave == sizeof FHead) {
      // RFC 9113 section 3.4: the server's preface is a SETTINGS frame.
      if (FState == h2wsWaitSettings && (FHead[3] != uint8_t(h2ftSETTINGS) || (FHead[4] & h2flACK)))
        Fail(h2erPROTOCOL_ERROR, RSWSErrorFrameType);
      FPayloadLeft = H2ReadUInt24(FHead);
    }
    // The engine gets header octets as they arrive; FHead is a copy used just to find the frame's
    // end.
    FeedEngine(aInput.first(take));
    if (FHeadHave < sizeof FHead) return used;
  }
  const size_t take = std::min(FPayloadLeft, aInput.size() - used);
  FPayloadLeft -= take;
  // An empty payload also lands here, with take at 0, and readies FHead for the next header.
  if (FPayloadLeft == 0) FHeadHave = 0;
  if (take) FeedEngine(aInput.subspan(used, take));
  return used + take;
}

void TnyxWSClientHTTP2Session::FeedEngine(TIdByteSpan aBytes) {
  try {
    FIn.ReadBytes(aBytes);
  } catch (const TnyxHTTP2Exception& e) {
    const String text = Format(RSWSErrorHTTP2Protocol, {H2ErrorCodeName(uint32_t(e.ErrorCode)), e.Message()});
    // A stream error costs just that stream; anything else falls through to Fail and ends the
    // connection.
    if (e.ErrorResponse == h2errRST_STREAM && e.StreamIdentifier != 0) {
      auto& rst = FOut.Frame_RSTStream();
      rst.StreamIdentifier = e.StreamIdentifier;
      rst.ErrorCode = uint32_t(e.ErrorCode);
      rst.WriteBytes();
      FOut.WriteDataFrames().DropStream(e.StreamIdentifier);
      // Another stream's fault leaves ours going.
      if (e.StreamIdentifier != FStream) return;
      // No DATA may follow our RST_STREAM, and this flag turns later WriteData calls into no-ops.
      FEndSent = true;
      Refuse(text);
    }
    Fail(e.ErrorCode, text);
  }
}

void TnyxWSClientHTTP2Session::OnSettings(TnyxHTTP2_Frame_Settings& aFrame) {
  if (aFrame.ACK) return;
  // Settings the server left out keep their earlier values. The new ones are applied before the
  // ACK, which tells the server they are in force.
  if (aFrame.Received(1)) FOut.HPACK().DynamicTableSizeLimit = aFrame.HeaderTableSize;
  if (aFrame.Received(4)) FOut.SetWriteDataFramesInitialWindowSize(aFrame.InitialWindowSize);
  if (aFrame.Received(5)) FOut.SetWriteMaxFrameSize(aFrame.MaxFrameSize);
  auto& ack = FOut.Frame_Settings();
  ack.ACK = true;
  ack.WriteBytes();
  // Later SETTINGS may change limits at any time, but the first alone moves the handshake on.
  if (FState != h2wsWaitSettings) return;
  // RFC 8441 section 3: no :protocol before the server allowed it.
  if (!aFrame.EnableConnectProtocol) Refuse(RSWSErrorFrameSettings);
  FState = h2wsConnectAllowed;
}

// The owner calls this once, in state h2wsConnectAllowed, which is not checked here. Field order
// is kept, so lines starting with ":" must come first, as HTTP/2 requires.
void TnyxWSClientHTTP2Session::WriteRequest(const TStrings& aLines) {
  TnyxHTTP2_HeaderFields fields;
  for (int i = 0; i < aLines.Count(); ++i) {
    const String& line = aLines[i];
    // Names hold neither "=" nor ":"; values may ("host:443", "bits=15").
    const size_t sep = line.find_first_of("=:", line.starts_with(":") ? 1 : 0);
    const String name = LowerCase(Trim(std::string_view(line).substr(0, sep)));
    const String value = sep == String::npos ? String() : Trim(std::string_view(line).substr(sep + 1));
    if (name.empty() || name == ":" || line.find_first_of(String("\r\n\0", 3)) != String::npos)
      Refuse(Format(RSWSErrorHTTP2RequestLine, {line.substr(0, line.find_first_of(String("\r\n\0", 3)))}));
    fields.push_back({name, value, false});
  }
  auto& h = FOut.Frame_Headers();
  h.Clear();
  h.ClearFlags();
  // Zero asks the engine for a new stream; the number it chose is read back after the write.
  h.StreamIdentifier = 0;
  h.Fields = std::move(fields);
  h.WriteBytes();
  FStream = h.StreamIdentifier;
  // The reader knows our stream from here, so that a reset or an answer
  // before any other frame finds it.
  FIn.Streams().AddStream(FStream, FIn.InitialReadWindowSize).StreamState = h2ssOpen;
  FState = h2wsWaitAnswer;
}

void TnyxWSClientHTTP2Session::OnHeaders(TnyxHTTP2_Frame_Headers& aFrame) {
  if (aFrame.StreamIdentifier != FStream || FState < h2wsWaitAnswer)
    RaiseH2ConnectionError(h2erPROTOCOL_ERROR, "HEADERS on a stream we did not open.");
  if (FState == h2wsOpen) {
    // Trailers: only the end of the stream matters.
    if (aFrame.EndStream) FStreamEnded = true;
    return;
  }
  const String status = aFrame.FieldValue(":status");
  // An interim answer (1xx) is followed by the real one.
  if (status.size() == 3 && status[0] == '1' && !aFrame.EndStream) return;
  // A 1xx answer that ends the stream is refused here too, since no real answer can follow it.
  if (status != "200") Refuse(String(RSWSErrorFrameHeaders) + " [" + status + "]");
  FAnswer = aFrame.Fields;
  FState = h2wsOpen;
  if (aFrame.EndStream) Refuse(RSWSErrorHTTP2StreamEnded);
}

void TnyxWSClientHTTP2Session::OnData(TnyxHTTP2_Frame_Data& aFrame) {
  if (FState != h2wsOpen) Fail(h2erPROTOCOL_ERROR, RSWSErrorFrameType);
  FTunnel.insert(FTunnel.end(), aFrame.Data.begin(), aFrame.Data.end());
  if (aFrame.EndStream) FStreamEnded = true;
}

void TnyxWSClientHTTP2Session::OnGoAway(TnyxHTTP2_Frame_GoAway& aFrame) {
  // A graceful GOAWAY that covers our open stream lets it finish.
  if (FState == h2wsOpen && aFrame.ErrorCode == uint32_t(h2erNO_ERROR) && aFrame.LastStreamid >= FStream) return;
  String what = H2ErrorCodeName(aFrame.ErrorCode);
  if (!aFrame.AdditionalDebugData.empty()) what += " \"" + aFrame.AdditionalDebugData.substr(0, 200) + "\"";
  // The server is gone: nothing more goes to it.
  FGoAwaySent = true;
  Refuse(Format(RSWSErrorHTTP2GoAway, {what}));
}

// Repeated fields are joined, so "a" and "b" give "a, b". Absent and empty both return "", which
// AnswerHas tells apart. Names are compared exactly, so pass them in lower case.
String TnyxWSClientHTTP2Session::AnswerValue(std::string_view aName) const {
  String value;
  for (const auto& f : FAnswer)
    if (f.Name == aName) value += (value.empty() ? "" : ", ") + f.Value;
  return value;
}

bool TnyxWSClientHTTP2Session::AnswerHas(std::string_view aName) const {
  return std::any_of(FAnswer.begin(), FAnswer.end(), [&](const auto& f) { return f.Name == aName; });
}

void TnyxWSClientHTTP2Session::WriteData(TIdByteSpan aHeader, TIdByteSpan aPayload, bool aEndStream) {
  if (FState != h2wsOpen || FEndSent) return;
  auto& d = FOut.Frame_Data();
  d.Clear();
  d.ClearFlags();
  d.StreamIdentifier = FStream;
  d.Data.reserve(aHeader.size() + aPayload.size());
  d.Data.assign(aHeader.begin(), aHeader.end());
  d.Data.insert(d.Data.end(), aPayload.begin(), aPayload.end());
  d.EndStream = aEndStream;
  // Refused before it joins the queue: the caller's message is not sent.
  const size_t waiting = FOut.WriteDataFrames().QueuedBytes();
  // At the default 64 MiB limit, 60 MiB waiting plus a 5 MiB frame is refused, as is a single
  // larger frame on an empty queue.
  if (waiting + d.Data.size() > MaxQueuedBytes) Refuse(Format(RSWSErrorHTTP2Window, {int64_t(waiting)}));
  // Set after the limit check, so a refused last frame leaves our side open.
  FEndSent = aEndStream;
  d.WriteBytes();
  // Large payloads are not kept in the template between writes.
  if (d.Data.capacity() > (size_t(1) << 20)) TIdBytes().swap(d.Data);
}

void TnyxWSClientHTTP2Session::GoAway(Th2ErrorCodes aCode, const String& aDebug) {
  if (FGoAwaySent) return;
  // Set before the write, so a GOAWAY that fails is not tried again.
  FGoAwaySent = true;
  auto& g = FOut.Frame_GoAway();
  g.LastStreamid = 0;
  g.ErrorCode = uint32_t(aCode);
  g.AdditionalDebugData = aDebug.substr(0, 200);
  g.WriteBytes();
}

}  // namespace nyx
