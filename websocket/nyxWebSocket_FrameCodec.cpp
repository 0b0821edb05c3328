/*
 * Bytes received from a peer become frame events in TnyxWSFrameReader, and TnyxWSMessageReader
 * pulls those events in a loop and gathers them into whole messages. The frame reader keeps two
 * sets of fields apart: those of the current frame, which a control frame overwrites, and those of
 * the open message, which survive it. Each payload piece is unmasked with the current frame's key,
 * so it must be dealt with before the frame reader is fed again. The writer half shares no state
 * with the readers: it builds a header and, if asked, a masked copy of the payload in its own
 * buffers.
 */
#include "websocket/nyxWebSocket_FrameCodec.h"

#include <algorithm>
#include <cstring>

#include "platform/Format.h"

namespace nyx {

bool IsValidWireCloseCode(uint32_t aCode) {
  // The same codes both ways: what we may send, a peer may send us.
  return IsSendableCloseCode(aCode);
}

// The wide signed parameter lets a number from an application be tested before it is narrowed:
// 66536 is refused here, but cut to 16 bits it would read as 1000.
bool IsSendableCloseCode(int64_t aCode) {
  // 1004-1006 and 1015 are reserved for local use and never sent (RFC 6455
  // section 7.4.1); 1012-1014 are registered (service restart, try again
  // later, bad gateway); 1016-2999 is left to later standards, 5000 up is
  // unused.
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1014) || (aCode >= 3000 && aCode <= 4999);
}

// ---- frame reader ---------------------------------------------------------------

void TnyxWSFrameReader::Reset() {
  // Settings are left as they are. The bytes in FHeader and FControl need no clearing, because the
  // zeroed lengths decide how much of them counts.
  FState = rsHeader;
  FHeaderLen = 0;
  FFrame = {};
  FRemaining = 0;
  FOffset = 0;
  FMessageOpCode = opNone;
  FMessageOpen = false;
  FMessageCompressed = false;
  FMessageBytes = 0;
  FControlLen = 0;
  FCloseCode = 0;
  FCloseReasonLen = 0;
  FErrorCode = 0;
  FErrorMessage = nullptr;
}

// The reason starts after the two code bytes in FControl. The length goes back to 0 at the first
// byte of the next frame, whatever its kind, so the reason must be read before more input is fed.
std::span<const uint8_t> TnyxWSFrameReader::CloseReason() const {
  return std::span<const uint8_t>(FControl.data() + 2, FCloseReasonLen);
}

// The key comes from FFrame, so this works only until the next frame's header is read. aOffset
// picks the key byte to start with: a piece at offset 5 starts with key byte 1, since the four key
// bytes repeat.
void TnyxWSFrameReader::UnmaskInto(std::span<const uint8_t> aPayload, uint64_t aOffset, uint8_t* aDest) const {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (aPayload.empty()) return;
  if (FFrame.Masked)
    MaskBytes(aPayload.data(), aDest, aPayload.size(), FFrame.Key, aOffset);
  else
    std::memcpy(aDest, aPayload.data(), aPayload.size());
}

// The code and text are stored as well as returned, so that later Feed calls can repeat the same
// error from the rsFailed state.
TnyxWSReadResult TnyxWSFrameReader::Fail(uint16_t aCode, const char* aMessage, size_t aConsumed) {
  FState = rsFailed;
  FErrorCode = aCode;
  FErrorMessage = aMessage;
  TnyxWSReadResult r;
  r.Kind = wsrError;
  r.Consumed = aConsumed;
  r.CloseCode = aCode;
  r.Message = aMessage;
  return r;
}

namespace {

// The header length once byte 1 is known: 2, the extended length, the key.
size_t HeaderLength(uint8_t aByte1) {
  // Byte 1 holds the mask bit on top and a 7-bit length code below. 0x85 gives 2 + 0 + 4 = 6
  // bytes, 0x7E gives 2 + 2 = 4, and 0xFF gives the maximum, 2 + 8 + 4 = 14.
  uint8_t code = aByte1 & 0x7F;
  size_t n = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0);
  return n + ((aByte1 & 0x80) ? 4 : 0);
}

TnyxWSReadResult Result(TnyxWSReadKind aKind, size_t aConsumed) {
  TnyxWSReadResult r;
  r.Kind = aKind;
  r.Consumed = aConsumed;
  return r;
}

}  // namespace

// Returns at the first event, often with input left over, so the caller feeds the rest again until
// it gets wsrNeedMore. A data frame goes through rsHeader, rsPayload and rsFrameEnd, a control
// frame through rsHeader and rsControl.
TnyxWSReadResult TnyxWSFrameReader::Feed(std::span<const uint8_t> aInput) {
  size_t used = 0;
  for (;;) {
    switch (FState) {
      case rsFailed: {
        TnyxWSReadResult r = Result(wsrError, 0);
        r.CloseCode = FErrorCode;
        r.Message = FErrorMessage;
        return r;
      }

      // This event needs no input: after a payload piece that used up the span, the next call
      // reports the frame's end even for an empty span. The message closes here and not at the
      // header, so MessageOpen stays true while its last payload is handed out.
      case rsFrameEnd:
        FState = rsHeader;
        if (FFrame.Fin) FMessageOpen = false;
        return Result(wsrFrameEnd, used);

      case rsHeader: {
        // Reached again after byte 0, so both single-byte reads below are sure to have a byte.
        if (used == aInput.size()) return Result(wsrNeedMore, used);
        if (FHeaderLen == 0) {
          // Byte 0: opcode, its place in the message, RSV, FIN of control frames.
          const uint8_t b0 = aInput[used++];
          FHeader[FHeaderLen++] = b0;
          // The code and reason of an earlier close frame last only until another frame begins.
          FCloseCode = 0;
          FCloseReasonLen = 0;
          TOpcode op;
          if (!WireCodeToOpcode(b0 & 0x0F, op)) return Fail(cWSCloseProtocolError, RSWSInvalidOpcode, used);
          const bool control = TnyxWSFrameFormat::IsControlOpcode(op);
          // The data message's own state decides, not the previous frame's:
          // a ping between two fragments leaves the message open.
          if (op == opContinuation && !FMessageOpen)
            return Fail(cWSCloseProtocolError, RSWSContinuationWithoutMessage, used);
          if (op == opText && FMessageOpen) return Fail(cWSCloseProtocolError, RSWSTextInsideMessage, used);
          if (op == opBinary && FMessageOpen) return Fail(cWSCloseProtocolError, RSWSBinaryInsideMessage, used);
          if (const uint8_t rsv = b0 & 0x70) {
            // RSV1 marks a compressed message on its first frame only (RFC 7692
            // section 6); no extension here gives RSV2 or RSV3 a meaning.
            if (!Settings.ExtensionActive) return Fail(cWSCloseProtocolError, RSWSRSVWithoutExtension, used);
            if (rsv != 0x40 || (op != opText && op != opBinary))
              return Fail(cWSCloseProtocolError, RSWSInvalidRSV, used);
          }
          if (control && !(b0 & 0x80)) return Fail(cWSCloseProtocolError, RSWSControlFragmented, used);
          // Cleared only after byte 0 has passed every test, so after a refused byte Frame() still
          // describes the frame before it.
          FFrame = {};
          FFrame.Fin = (b0 & 0x80) != 0;
          FFrame.Rsv1 = (b0 & 0x40) != 0;
          FFrame.OpCode = op;
          continue;
        }
        if (FHeaderLen == 1) {
          const uint8_t b1 = aInput[used++];
          FHeader[FHeaderLen++] = b1;
          FFrame.Masked = (b1 & 0x80) != 0;
          if (!FFrame.Masked && Settings.RequireMask) return Fail(cWSCloseProtocolError, RSWSNotMasked, used);
          if (FFrame.Masked && Settings.RefuseMask) return Fail(cWSCloseProtocolError, RSWSMasked, used);
          // Length codes 126 and 127 are refused too, so a control payload never has an extended
          // length and always fits the 125 bytes of FControl.
          if (TnyxWSFrameFormat::IsControlOpcode(FFrame.OpCode) && (b1 & 0x7F) > cWSMaxControlPayload)
            return Fail(cWSCloseProtocolError, RSWSControlTooLong, used);
        }
        // FHeader[1] is kept from an earlier call if the header arrives in pieces. With 8 bytes
        // needed, 2 held and 3 at hand, take is 3 and FHeaderLen 5, and the next call goes on from
        // there.
        const size_t need = HeaderLength(FHeader[1]);
        const size_t take = std::min(need - FHeaderLen, aInput.size() - used);
        std::memcpy(FHeader.data() + FHeaderLen, aInput.data() + used, take);
        FHeaderLen = uint8_t(FHeaderLen + take);
        used += take;
        if (FHeaderLen < need) return Result(wsrNeedMore, used);

        // The whole header is here.
        const uint8_t code = FHeader[1] & 0x7F;
        size_t pos = 2;
        uint64_t length = code;
        if (code == 126) {
          // Network byte order, high byte first: 0x01 0x00 is 256.
          length = (uint64_t(FHeader[2]) << 8) | FHeader[3];
          pos = 4;
        } else if (code == 127) {
          length = 0;
          for (size_t i = 0; i < 8; ++i) length = (length << 8) | FHeader[2 + i];
          pos = 10;
          // RFC 6455 section 5.2: the most significant bit must be 0.
          if (length >> 63) return Fail(cWSCloseProtocolError, RSWSInvalidLength, used);
        }
        if (FFrame.Masked) std::memcpy(FFrame.Key.data(), FHeader.data() + pos, 4);
        FFrame.Length = length;
        // The next header starts from byte 0 again, and AtFrameBoundary depends on this count too.
        FHeaderLen = 0;
        FRemaining = length;
        FOffset = 0;

        // Control frames leave here before any message field is touched, which lets a ping come
        // between two fragments.
        if (TnyxWSFrameFormat::IsControlOpcode(FFrame.OpCode)) {
          FControlLen = 0;
          FState = rsControl;
          continue;
        }
        // Every size from the network has its limit: the frame, and the
        // message its fragments add up to.
        const uint64_t before = FFrame.OpCode == opContinuation ? FMessageBytes : 0;
        // For a compressed message this counts bytes as received; the inflated size is bounded
        // separately by the limit passed to the inflater. With a limit of 100 and 80 bytes already
        // counted, a continuation of 30 is refused from its header, before any payload is taken.
        if (length > Settings.MaxMessageSize || before + length > Settings.MaxMessageSize)
          return Fail(cWSCloseTooBig, RSWSTooBig, used);
        if (FFrame.OpCode != opContinuation) {
          FMessageOpCode = FFrame.OpCode;
          FMessageCompressed = FFrame.Rsv1;
          FMessageOpen = true;
        }
        FMessageBytes = before + length;
        // A zero length, in any of the three forms, is a complete empty frame.
        FState = length ? rsPayload : rsFrameEnd;
        return Result(wsrFrameStart, used);
      }

      case rsPayload: {
        if (used == aInput.size()) return Result(wsrNeedMore, used);
        // At least 1 here, since neither the input nor FRemaining is empty. A 10-byte payload
        // arriving as 4 and 6 bytes gives two events, with offsets 0 and 4.
        const size_t n = size_t(std::min<uint64_t>(FRemaining, aInput.size() - used));
        TnyxWSReadResult r = Result(wsrPayload, used + n);
        r.Payload = aInput.subspan(used, n);
        r.PayloadOffset = FOffset;
        FOffset += n;
        FRemaining -= n;
        if (FRemaining == 0) FState = rsFrameEnd;
        return r;
      }

      case rsControl: {
        const size_t n = size_t(std::min<uint64_t>(FRemaining, aInput.size() - used));
        // FControlLen is both the place to write and the mask offset, so it may grow only after
        // this call. An empty control frame passes through with n = 0 and completes without
        // further input.
        UnmaskInto(aInput.subspan(used, n), FControlLen, FControl.data() + FControlLen);
        FControlLen = uint8_t(FControlLen + n);
        FRemaining -= n;
        used += n;
        if (FRemaining) return Result(wsrNeedMore, used);
        // Set before ControlComplete, which may go on to set rsFailed; the other order would wipe
        // out that failure.
        FState = rsHeader;
        return ControlComplete(used);
      }
    }
  }
}

// A close frame without payload is valid and leaves CloseCode at 0. One byte is an error, as the
// code takes two: 0x03 0xE8 is 1000.
TnyxWSReadResult TnyxWSFrameReader::ControlComplete(size_t aConsumed) {
  if (FFrame.OpCode == opClose && FControlLen > 0) {
    if (FControlLen == 1) return Fail(cWSCloseProtocolError, RSWSCloseLength, aConsumed);
    const uint16_t code = uint16_t((FControl[0] << 8) | FControl[1]);
    // Checked whatever follows the code: a reason does not make a
    // reserved code valid.
    if (!IsValidWireCloseCode(code)) return Fail(cWSCloseProtocolError, RSWSInvalidCloseCode, aConsumed);
    if (!IsWellFormedUTF8(std::span<const uint8_t>(FControl.data() + 2, FControlLen - 2u)))
      return Fail(cWSCloseInvalidData, RSWSInvalidUTF8, aConsumed);
    // Stored only once code and reason have both passed, so a refused close frame leaves CloseCode
    // at 0.
    FCloseCode = code;
    FCloseReasonLen = uint8_t(FControlLen - 2);
  }
  TnyxWSReadResult r = Result(wsrControl, aConsumed);
  r.Payload = std::span<const uint8_t>(FControl.data(), FControlLen);
  return r;
}

// ---- message reader -------------------------------------------------------------

void TnyxWSMessageReader::Reset() {
  // The buffers are emptied but keep their capacity. Frames.Settings, Inflater and the two option
  // flags stay as the caller set them.
  Frames.Reset();
  FData.clear();
  FText.clear();
  FInText = false;
  FChecked = 0;
  FUTF8.Reset();
  FDone = false;
  FErrorText.clear();
}

void TnyxWSMessageReader::ClearData() {
  // Bytes not yet checked go through the checker first, so the final test
  // still covers the whole message.
  if (Frames.MessageOpCode() == opText && FChecked < Gathered().size()) FUTF8.Write(Gathered().subspan(FChecked));
  // The checker itself is not reset, so a character split between fragments is still tested as
  // one: E2 82 may be dropped here and AC follow in the next fragment. FChecked counts into the
  // buffer and must go to 0 with it.
  FData.clear();
  FText.clear();
  FChecked = 0;
}

// Lets the UTF-8 check work the same way for either buffer.
std::span<const uint8_t> TnyxWSMessageReader::Gathered() const {
  if (FInText) return {reinterpret_cast<const uint8_t*>(FText.data()), FText.size()};
  return FData;
}

void TnyxWSMessageReader::ReleaseLargeStorage() {
  if (FData.capacity() > cWSKeptMessageStorage) {
    // Swapping with an empty temporary gives the block back, which clear() would not do. FChecked
    // goes to 0 because the bytes it counted are gone.
    TMappedBytes().swap(FData);
    FChecked = 0;
  }
  if (FScratch.capacity() > cWSKeptMessageStorage) TMappedBytes().swap(FScratch);
  if (FText.capacity() > cWSKeptMessageStorage) String().swap(FText);
}

void TnyxWSMessageReader::ReleaseStorage() {
  Reset();
  TMappedBytes().swap(FData);
  TMappedBytes().swap(FScratch);
  String().swap(FText);
}

TnyxWSMessageResult TnyxWSMessageReader::Fail(uint16_t aCode, String aText, size_t aConsumed) {
  FErrorText = std::move(aText);
  TnyxWSMessageResult r;
  r.Kind = wsmError;
  r.Consumed = aConsumed;
  r.CloseCode = aCode;
  return r;
}

namespace {

// Inflation failures as close codes: too big is 1009, bad data 1007.
template <class F>
bool Inflating(F&& aWork, String& aError, uint16_t& aCode) {
  // The size error is caught ahead of the general one so that it keeps its own close code.
  try {
    aWork();
    return true;
  } catch (const EDecompressionSizeError&) {
    aError = RSWSTooBig;
    aCode = cWSCloseTooBig;
  } catch (const Exception& e) {
    aError = Format(RSWSDeflateError, {e.Message()});
    aCode = cWSCloseInvalidData;
  }
  return false;
}

}  // namespace

// Takes one payload piece still as on the wire. It ends up in FData through the inflater, in
// FText, or in FData directly, and with ValidateUTF8 the new text is checked at once.
bool TnyxWSMessageReader::Append(std::span<const uint8_t> aWire, uint64_t aOffset, String& aError,
                                 uint16_t& aCode) {
  if (Frames.MessageCompressed()) {
    if (!Inflater) {
      aError = RSWSRSVWithoutExtension;
      aCode = cWSCloseProtocolError;
      return false;
    }
    // The inflater needs unmasked input, so the piece is unmasked here first. FScratch holds just
    // this one piece.
    FScratch.resize(aWire.size());
    Frames.UnmaskInto(aWire, aOffset, FScratch.data());
    if (!Inflating([&] { Inflater->Write(FScratch, FData, Frames.Settings.MaxMessageSize); }, aError, aCode))
      return false;
  } else if (FInText) {
    const size_t old = FText.size();
    // The buffer grows first, and data() is read afterwards, because resize may move the block.
    FText.resize(old + aWire.size());
    Frames.UnmaskInto(aWire, aOffset, reinterpret_cast<uint8_t*>(FText.data()) + old);
  } else {
    const size_t old = FData.size();
    FData.resize(old + aWire.size());
    Frames.UnmaskInto(aWire, aOffset, FData.data() + old);
  }
  if (ValidateUTF8 && Frames.MessageOpCode() == opText) {
    // Only bytes not seen before go to the checker: with 3 checked and 5 more appended, it gets
    // bytes 3 to 7. Failed() is asked here and not Finish(), since a piece may end in the middle
    // of a character.
    FUTF8.Write(Gathered().subspan(FChecked));
    FChecked = Gathered().size();
    if (FUTF8.Failed()) {
      aError = RSWSInvalidUTF8;
      aCode = cWSCloseInvalidData;
      return false;
    }
  }
  return true;
}

// The inflater is finished first because it can still add bytes to FData, and those must be in the
// UTF-8 test below.
bool TnyxWSMessageReader::FinishMessage(String& aError, uint16_t& aCode) {
  if (Frames.MessageCompressed() && Inflater &&
      !Inflating([&] { Inflater->Finish(FData, Frames.Settings.MaxMessageSize); }, aError, aCode))
    return false;
  if (Frames.MessageOpCode() == opText) {
    // Text is always well-formed UTF-8 when delivered; ValidateUTF8 only
    // makes the test run fragment by fragment.
    FUTF8.Write(Gathered().subspan(FChecked));
    FChecked = Gathered().size();
    // Only now is a character cut off at the end an error, as no further piece can complete it.
    if (!FUTF8.Finish()) {
      aError = RSWSInvalidUTF8;
      aCode = cWSCloseInvalidData;
      return false;
    }
  }
  return true;
}

TnyxWSMessageResult TnyxWSMessageReader::Feed(std::span<const uint8_t> aInput) {
  size_t used = 0;
  for (;;) {
    // The span may be empty by now; the call is still needed, since a frame's end is reported
    // without input.
    TnyxWSReadResult r = Frames.Feed(aInput.subspan(used));
    used += r.Consumed;
    String error;
    uint16_t code = 0;
    switch (r.Kind) {
      case wsrNeedMore: {
        TnyxWSMessageResult m;
        m.Consumed = used;
        return m;
      }
      case wsrError:
        return Fail(r.CloseCode, r.Message, used);
      case wsrFrameStart:
        // A continuation skips all this, so it adds to the bytes, the buffer choice and the
        // checker state of the message's first frame.
        if (Frames.Frame().OpCode != opContinuation) {
          // A new message: the last one's bytes go, their storage stays
          // unless a huge message left it large.
          if (FData.capacity() > cWSKeptMessageStorage) TMappedBytes().swap(FData);
          if (FText.capacity() > cWSKeptMessageStorage) String().swap(FText);
          FData.clear();
          FText.clear();
          // Text the caller takes whole is unmasked into the String it is
          // handed on in, with no copy between.
          FInText = TextAsString && Frames.Frame().OpCode == opText && !Frames.MessageCompressed();
          FChecked = 0;
          FUTF8.Reset();
        }
        continue;
      case wsrPayload:
        if (!Append(r.Payload, r.PayloadOffset, error, code)) return Fail(code, std::move(error), used);
        continue;
      case wsrFrameEnd: {
        TnyxWSMessageResult m;
        m.Consumed = used;
        // The message's opcode, not the frame's, which is opContinuation for later fragments.
        m.OpCode = Frames.MessageOpCode();
        if (!Frames.Frame().Fin) {
          m.Kind = wsmFragment;
          return m;
        }
        if (!FinishMessage(error, code)) return Fail(code, std::move(error), used);
        m.Kind = wsmMessage;
        return m;
      }
      case wsrControl: {
        TnyxWSMessageResult m;
        m.Kind = wsmControl;
        m.Consumed = used;
        // Here it is the frame's own opcode, since MessageOpCode still belongs to a data message
        // that may be open around this frame. The payload span points into the frame reader, and
        // the next control frame overwrites it.
        m.OpCode = Frames.Frame().OpCode;
        m.Payload = r.Payload;
        return m;
      }
    }
  }
}

// ---- frame writer ---------------------------------------------------------------

uint8_t WSHeaderByte(TOpcode aOpCode, bool aFragment, bool aCompressed) {
  return TnyxWSFrameFormat::MakeHeaderByte(aOpCode, aFragment, aCompressed);
}

// The shortest length form is chosen: 125 fits in byte 1, 126 takes two more bytes (0x00 0x7E),
// and 65536 takes eight. A key adds 4, so the result is at most 14 and fits aOut.
size_t BuildWSFrameHeader(uint8_t aByte0, uint64_t aLength, const TnyxWSMaskKey* aKey,
                          std::array<uint8_t, cWSMaxFrameHeader>& aOut) {
  Assert((aLength >> 63) == 0, "A frame length must be below 2^63");
  const uint8_t maskBit = aKey ? 0x80 : 0x00;
  aOut[0] = aByte0;
  size_t n;
  if (aLength < 126) {
    aOut[1] = uint8_t(maskBit | aLength);
    n = 2;
  } else if (aLength <= 0xFFFF) {
    aOut[1] = uint8_t(maskBit | 126);
    aOut[2] = uint8_t(aLength >> 8);
    aOut[3] = uint8_t(aLength);
    n = 4;
  } else {
    aOut[1] = uint8_t(maskBit | 127);
    // High byte first, with shifts from 56 down to 0: 65536 is written as 00 00 00 00 00 01 00 00.
    for (size_t i = 0; i < 8; ++i) aOut[2 + i] = uint8_t(aLength >> (56 - 8 * i));
    n = 10;
  }
  if (aKey) {
    std::memcpy(aOut.data() + n, aKey->data(), 4);
    n += 4;
  }
  return n;
}

// Without a mask, the returned payload span is the caller's own memory, which must stay in place
// until the frame is written.
TnyxWSFrameWriter::TFrame TnyxWSFrameWriter::Build(uint8_t aByte0, std::span<const uint8_t> aPayload, bool aMasked) {
  if (aMasked) return Build(aByte0, aPayload, NewMaskKey());
  const size_t n = BuildWSFrameHeader(aByte0, aPayload.size(), nullptr, FHeader);
  return {std::span<const uint8_t>(FHeader.data(), n), aPayload};
}

TnyxWSFrameWriter::TFrame TnyxWSFrameWriter::Build(uint8_t aByte0, std::span<const uint8_t> aPayload,
                                                   const TnyxWSMaskKey& aKey) {
  const size_t n = BuildWSFrameHeader(aByte0, aPayload.size(), &aKey, FHeader);
  // A huge frame's buffer is not kept for the small ones after it.
  if (FMasked.capacity() > (size_t(1) << 20) && aPayload.size() <= (size_t(1) << 16)) TMappedBytes().swap(FMasked);
  // The caller's bytes are const and may be needed again, so the mask is applied to a copy. Both
  // returned spans point into the writer, which is why the next Build invalidates them.
  FMasked.resize(aPayload.size());
  if (!aPayload.empty()) MaskBytes(aPayload.data(), FMasked.data(), aPayload.size(), aKey, 0);
  return {std::span<const uint8_t>(FHeader.data(), n), std::span<const uint8_t>(FMasked)};
}

}  // namespace nyx
