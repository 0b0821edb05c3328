// TIdIOHandler: the abstract buffered I/O object of one connection. Raw
// reads append to the owned input buffer; reads of exact byte counts, lines,
// streams, discards and captures take from it, each bounded by a read
// time-out. Writes go to the raw target at once or collect in an optional
// write buffer that is flushed in one piece or in chunks of a threshold.
// Descendants supply the raw source and target (ReadDataFromSource,
// WriteDataToTarget, SourceIsAvailable, CheckForSocketError,
// RaiseSocketError, CheckForDisconnect, Readable).
//
// Time-outs are milliseconds: -1 the handler's ReadTimeout, -2 no limit,
// 0 a poll without waiting; a ReadTimeout of -1 or 0 means no limit.
//
// Threads: one thread reads; writers on other threads serialise their
// writes with their own lock around whole frames. A reader that closes the
// handler while a writer is inside WriteBufferOpen ... WriteBufferClose only
// empties the write buffer under the handler's write-buffer lock (the
// buffer stays valid); the writer's next send then fails as on any closed
// connection. The open and closed flags are atomic. The intercept is
// referenced, not owned. Raises EIdReadTimeout "Read timed
// out.", EIdConnClosedGracefully "Connection Closed Gracefully.",
// EIdNotConnected "Not Connected", EIdClosedSocket "Disconnected.", the
// line, capture and stream limits named below, and the descendant's socket
// errors.
//
// Sizes that come from the peer are bounded: a line by MaxLineLength, a
// header block's line count by MaxCapturedLines, and a stream length never
// pre-sizes the destination (it grows as bytes arrive). A capture that times
// out raises instead of reporting a complete block. Liveness checks
// (Connected, CheckForDataOnSource) stop reading from the source once
// InputBufferLimit bytes wait unread, so a peer that sends faster than the
// handler consumes is held back by TCP flow control instead of filling
// memory; reads that need more bytes still read.
//
// Received bytes go straight into the input buffer's tail. Span writes and
// gather writes (WriteGather) send without copying the bytes together: a
// header and a payload leave in one system call.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>

#include "framework/nyxIdBuffer.h"
#include "framework/nyxIdComponent.h"
#include "framework/nyxIdExceptionCore.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdIntercept.h"
#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdStack.h"
#include "platform/SmallLock.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdIOHandler, EIdException);
NYX_DECLARE_EXCEPTION(EIdIOHandlerRequiresLargeStream, EIdIOHandler);
NYX_DECLARE_EXCEPTION(EIdIOHandlerStreamDataTooLarge, EIdIOHandler);

enum TIdMaxLineAction : uint8_t { maException, maSplit };

inline constexpr const char* RSMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr const char* RSNotConnected = "Not Connected";

inline constexpr int32_t IdTimeoutDefault = -1;
inline constexpr int32_t IdMaxLineLengthDefault = 16 * 1024;
inline constexpr int32_t IdDefTimeout = 0;
inline constexpr int32_t GRecvBufferSizeDefault = 32 * 1024;
inline constexpr int32_t GSendBufferSizeDefault = 32 * 1024;
inline constexpr int32_t IdInputBufferLimitDefault = 1024 * 1024;

class TIdIOHandler;
class TnyxFw_IO_Link;
class TnyxFw_IOHandler_IO;

// A class reference for the I/O handler registry.
struct TIdIOHandlerClass {
  const char* Name = nullptr;
  std::function<TIdIOHandler*(TComponent* owner)> Create;
  // Raises a null pointer of the class, so "descends from" can be tested by
  // catching a pointer to the base.
  void (*ThrowNull)() = nullptr;
  explicit operator bool() const { return Create != nullptr; }
  template <class Base>
  bool InheritsFrom() const {
    try {
      ThrowNull();
    } catch (Base*) {
      return true;
    } catch (...) {
    }
    return false;
  }
};

template <class T>
TIdIOHandlerClass IOHandlerClassOf() {
  return {T::StaticClassName(), [](TComponent* owner) -> TIdIOHandler* { return new T(owner); },
          [] { throw static_cast<T*>(nullptr); }};
}

class TIdIOHandler : public TIdComponent {
  NYX_CLASSNAME(TIdIOHandler)
 public:
  explicit TIdIOHandler(TComponent* owner = nullptr);
  ~TIdIOHandler() override;
  void BeforeDestruction() override;

  // ---- class registry (process-wide) ----
  static void RegisterIOHandler(const TIdIOHandlerClass& cls);
  static void SetDefaultClass(const TIdIOHandlerClass& cls);
  static TIdIOHandler* MakeDefaultIOHandler(TComponent* owner = nullptr);
  // The newest registered class that descends from Base, made without owner.
  template <class Base>
  static TIdIOHandler* TryMakeIOHandler(TComponent* owner = nullptr) {
    return TryMake(&TIdIOHandlerClass::InheritsFrom<Base>, owner);
  }
  // Raises EIdException "No IOHandler of type %s is installed." when none.
  template <class Base>
  static TIdIOHandler* MakeIOHandler(TComponent* owner = nullptr) {
    if (TIdIOHandler* h = TryMakeIOHandler<Base>(owner)) return h;
    NoIOHandlerInstalled(Base::StaticClassName());
  }

  // What the event engine serves of the handler, nullptr for a handler it
  // does not: asked on every run, so a virtual call and not a cast.
  virtual TnyxFw_IO_Link* EngineLink() { return nullptr; }
  virtual TnyxFw_IOHandler_IO* EngineIO() { return nullptr; }

  // ---- settings ----
  bool LargeStream = false;
  int32_t ConnectTimeout = IdDefTimeout;
  int32_t MaxCapturedLines = -1;
  TIdMaxLineAction MaxLineAction = maException;
  int32_t MaxLineLength = IdMaxLineLengthDefault;
  int32_t ReadTimeout = IdTimeoutDefault;
  int32_t RecvBufferSize = GRecvBufferSizeDefault;
  int32_t SendBufferSize = GSendBufferSizeDefault;
  // Unread input beyond which liveness checks stop reading the source.
  int32_t InputBufferLimit = IdInputBufferLimitDefault;

  virtual String GetDestination() const;
  virtual void SetDestination(const String& value) { Names().Destination = value; }
  // Empty on a handler nobody gave a host (every accepted connection's).
  const String& Host() const;
  virtual void SetHost(const String& value) { StoreHost(value); }
  int32_t Port() const { return FPort; }
  virtual void SetPort(int32_t value) { FPort = value; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdConnectionIntercept* value);
  const IIdTextEncodingPtr& DefStringEncoding() const { return FDefStringEncoding; }
  // nil stores the framework's default encoding.
  void SetDefStringEncoding(const IIdTextEncodingPtr& value);

  bool ClosedGracefully() const { return FClosedGracefully; }
  bool Opened() const { return FOpened; }
  bool ReadLnSplit() const { return FReadLnSplit; }
  bool ReadLnTimedout() const { return FReadLnTimedOut; }
  TIdBuffer* InputBuffer() const { return FInputBuffer.get(); }
  int32_t WriteBufferThreshold() const { return FWriteBufferThreshold; }

  // ---- life cycle ----
  virtual void Open();
  virtual void Close();
  virtual void CloseGracefully() { FClosedGracefully = true; }
  virtual void AfterAccept() {}
  virtual bool Connected();
  virtual bool Readable(int32_t msec = IdTimeoutDefault);
  virtual void CheckForDisconnect(bool raiseExceptionIfDisconnected = true, bool ignoreBuffer = false) = 0;
  virtual bool CheckForDataOnSource(int32_t timeout = 0);

  // ---- the read step ----
  // > 0 bytes appended, 0 peer closed or no source, -1 time-out (when not raising).
  int32_t FillInputBuffer(bool raiseExceptionIfDisconnected = true, int32_t timeout = IdTimeoutDefault,
                          bool raiseExceptionOnTimeout = true);
  void WaitForInputBytes(int32_t count);

  // ---- count reads ----
  virtual void ReadBytes(TIdBytes& buffer, int32_t byteCount, bool append = true);
  uint8_t ReadByte();
  uint16_t ReadUInt16(bool convert = true);
  int16_t ReadInt16(bool convert = true) { return int16_t(ReadUInt16(convert)); }
  uint16_t ReadWord(bool convert = true) { return ReadUInt16(convert); }
  int16_t ReadSmallInt(bool convert = true) { return ReadInt16(convert); }
  uint32_t ReadUInt32(bool convert = true);
  int32_t ReadInt32(bool convert = true) { return int32_t(ReadUInt32(convert)); }
  uint32_t ReadLongWord(bool convert = true) { return ReadUInt32(convert); }
  int32_t ReadLongInt(bool convert = true) { return ReadInt32(convert); }
  uint64_t ReadUInt64(bool convert = true);
  int64_t ReadInt64(bool convert = true) { return int64_t(ReadUInt64(convert)); }
  String ReadString(int32_t byteCount, const IIdTextEncodingPtr& encoding = nullptr);
  char16_t ReadChar(const IIdTextEncodingPtr& encoding = nullptr);
  void ReadStrings(TStrings& dest, int32_t readLinesCount = -1, const IIdTextEncodingPtr& encoding = nullptr);

  // ---- line reads ----
  String ReadLn(const IIdTextEncodingPtr& encoding = nullptr);
  String ReadLn(std::string_view terminator, const IIdTextEncodingPtr& encoding = nullptr);
  // The full form: an empty terminator is LF; a negative maximum is
  // MaxLineLength. A time-out returns "" with ReadLnTimedout set.
  virtual String ReadLn(std::string_view terminator, int32_t timeout, int32_t maxLineLength = -1,
                        const IIdTextEncodingPtr& encoding = nullptr);
  String ReadLnSplit(bool& wasSplit, std::string_view terminator = "\n", int32_t timeout = IdTimeoutDefault,
                     int32_t maxLineLength = -1, const IIdTextEncodingPtr& encoding = nullptr);
  String ReadLnRFC(bool& msgEnd, std::string_view lineTerminator, std::string_view delim = ".",
                   const IIdTextEncodingPtr& encoding = nullptr);
  String ReadLnRFC(bool& msgEnd, const IIdTextEncodingPtr& encoding = nullptr) {
    return ReadLnRFC(msgEnd, "\n", ".", encoding);
  }
  virtual String ReadLnWait(int32_t failCount = INT32_MAX, const IIdTextEncodingPtr& encoding = nullptr);
  virtual String InputLn(const String& mask = String(), bool echo = true, int32_t tabWidth = 8,
                         int32_t maxLineLength = -1, const IIdTextEncodingPtr& encoding = nullptr);

  // ---- capturing ----
  // dest is a TStrings or a TStream; lines up to one equal to delim.
  virtual void CaptureLines(TObject* dest, int32_t& lineCount, const IIdTextEncodingPtr& encoding,
                            bool usesDotTransparency, std::string_view delim);
  void Capture(TStream* dest, const IIdTextEncodingPtr& encoding = nullptr);
  void Capture(TStream* dest, std::string_view delim, const IIdTextEncodingPtr& encoding = nullptr,
               bool usesDotTransparency = true);
  void Capture(TStream* dest, int32_t& lineCount, std::string_view delim = ".",
               const IIdTextEncodingPtr& encoding = nullptr, bool usesDotTransparency = true);
  void Capture(TStrings* dest, const IIdTextEncodingPtr& encoding = nullptr);
  void Capture(TStrings* dest, std::string_view delim, const IIdTextEncodingPtr& encoding = nullptr,
               bool usesDotTransparency = true);
  void Capture(TStrings* dest, int32_t& lineCount, std::string_view delim = ".",
               const IIdTextEncodingPtr& encoding = nullptr, bool usesDotTransparency = true);

  // ---- bulk reads ----
  virtual void ReadStream(TStream* stream, int64_t byteCount = -1, bool readUntilDisconnect = false);
  void Discard(int64_t byteCount);
  void DiscardAll();
  virtual String AllData(const IIdTextEncodingPtr& encoding = nullptr);
  String WaitFor(std::string_view text, bool removeFromBuffer = true, bool inclusive = false,
                 const IIdTextEncodingPtr& encoding = nullptr, int32_t timeout = IdTimeoutDefault);
  String InputBufferAsString(const IIdTextEncodingPtr& encoding = nullptr);
  void InputBufferToStream(TStream* stream, int32_t byteCount = -1);
  bool InputBufferIsEmpty() const { return !FInputBuffer || FInputBuffer->Size() == 0; }

  // ---- writing ----
  // The byte form every write ends in: length -1 = to the end; a range past
  // the end is cut to the array.
  virtual void Write(const TIdBytes& buffer, int32_t length = -1, int32_t offset = 0);
  void WriteDirect(const TIdBytes& buffer, int32_t length = -1, int32_t offset = 0);
  // The same for bytes the caller keeps: nothing is copied when no write
  // buffering or intercept is in the way.
  virtual void Write(TIdByteSpan bytes);
  void WriteDirect(TIdByteSpan bytes);
  // Several blocks written as one: buffered together, or sent with one
  // gather write (as few system calls as the socket takes them in).
  virtual void WriteGather(std::span<const TIdByteSpan> parts);
  void WriteGather(std::initializer_list<TIdByteSpan> parts) {
    WriteGather(std::span<const TIdByteSpan>(parts.begin(), parts.size()));
  }
  void WriteDirectGather(std::span<const TIdByteSpan> parts);
  // Writes the blocks without waiting for the peer where the handler can (a
  // plain socket, no intercept, no open write buffer): what the socket does
  // not take now waits in its queue (TIdOutbound) and goes out as the peer
  // reads. Elsewhere the same as WriteGather. Raises the socket's failure,
  // the queue's included: WSAETIMEDOUT for a peer that stopped reading.
  void WriteQueued(std::span<const TIdOutboundPart> aParts);
  void WriteQueued(std::initializer_list<TIdOutboundPart> aParts) {
    WriteQueued(std::span<const TIdOutboundPart>(aParts.begin(), aParts.size()));
  }
  // Sends what waits, a batch's deferred bytes too, as far as the socket
  // takes it now; what still waits.
  size_t FlushOutbound() {
    auto queue = WriteQueue(false);
    if (!queue) return 0;
    queue->Flush();
    return queue->Queued();
  }
  virtual void Write(std::string_view out, const IIdTextEncodingPtr& encoding = nullptr);
  virtual void WriteLn(std::string_view out, const IIdTextEncodingPtr& encoding = nullptr);
  void WriteLn(const IIdTextEncodingPtr& encoding = nullptr) { WriteLn(std::string_view(), encoding); }
  virtual void WriteLnRFC(std::string_view out, const IIdTextEncodingPtr& encoding = nullptr);
  void WriteRFCStrings(const TStrings& strings, bool writeTerminator = true,
                       const IIdTextEncodingPtr& encoding = nullptr);
  void Write(uint8_t value);
  void Write(char16_t value, const IIdTextEncodingPtr& encoding = nullptr);
  void Write(int16_t value, bool convert = true) { Write(uint16_t(value), convert); }
  void Write(uint16_t value, bool convert = true);
  void Write(int32_t value, bool convert = true) { Write(uint32_t(value), convert); }
  void Write(uint32_t value, bool convert = true);
  void Write(int64_t value, bool convert = true) { Write(uint64_t(value), convert); }
  void Write(uint64_t value, bool convert = true);
  virtual void Write(const TStrings& value, bool writeLinesCount = false,
                     const IIdTextEncodingPtr& encoding = nullptr);
  // size < 0: from the position to the end; 0: the whole stream from its
  // start; > 0: that many bytes from the position.
  virtual void Write(TStream& stream, int64_t size = 0, bool writeByteCount = false);
  virtual int64_t WriteFile(const String& file, bool enableTransferFile = false);

  // ---- output paced by the peer ----
  // A producer that can wait never overfills the socket's queue: it pauses
  // above the queue's high-water mark (TIdOutbound::HighWater) and goes on
  // as the peer reads. WritePaced sends aCount bytes of aStream from its
  // position (< 0: to its end) and frees the stream: a handler whose writer
  // may block writes it now, waiting for room; an event engine's keeps it
  // and sends it a piece at a time as the queue drains (PumpPacedOutput),
  // so no engine thread waits for a slow reader.
  void WritePaced(TStream* aStream, int64_t aCount);
  // Waits while more than the queue's high-water mark waits (to its
  // low-water mark); raises the queue's failure, a stall included.
  virtual void AwaitOutputRoom();
  // A paced body waits, or the queue is above its high-water mark: the
  // connection's reader takes no further request or message meanwhile.
  bool OutputBusy();
  bool HasPacedOutput() const { return FPaced != nullptr; }
  // Sends more of the paced body while the queue stays below its
  // high-water mark; true once none of it is left.
  bool PumpPacedOutput();
  // The queue the socket's bytes wait in, plain or a TLS session's records.
  virtual std::shared_ptr<TIdOutbound> PacingQueue() { return nullptr; }

  // ---- write buffering ----
  virtual void WriteBufferOpen(int32_t threshold);
  void WriteBufferOpen() { WriteBufferOpen(-1); }
  virtual void WriteBufferFlush(int32_t byteCount);
  void WriteBufferFlush() { WriteBufferFlush(-1); }
  virtual void WriteBufferClose();
  virtual void WriteBufferClear();
  virtual void WriteBufferCancel();
  bool WriteBufferingActive() const {
    std::lock_guard guard(FWriteBufferLock);
    return FWriteBuffer != nullptr;
  }
  // Runs AWrites with the writes buffered and sent together at the end. With
  // buffering already on they go into the open buffer; a buffer opened here is
  // cancelled when AWrites raises.
  void WriteBuffered(const std::function<void()>& AWrites);

 protected:
  // Close's work; the intercepts are told only with aIntercept.
  void CloseHandler(bool aIntercept);
  // ---- the raw source and target ----
  // Reads at most buffer.size() bytes: > 0 read, 0 peer closed, < 0 failure.
  virtual int32_t ReadDataFromSource(std::span<uint8_t> buffer) = 0;
  // The same as its own wait, with no readiness check first: what arrives
  // within timeout ms (0: only what is there, IdTimeoutInfinite: no limit).
  // cReadTimedOut when nothing came in time; cReadCannotWait when this source
  // cannot wait so (the read step asks Readable first). A class that reads
  // other than its base does overrides this as well.
  static constexpr int32_t cReadTimedOut = -1;
  static constexpr int32_t cReadCannotWait = -2;
  virtual int32_t ReadDataFromSourceWithin(std::span<uint8_t> /*buffer*/, int32_t /*timeout*/) {
    return cReadCannotWait;
  }
  // Sends some of the bytes; returns the count sent or < 0.
  virtual int32_t WriteDataToTarget(TIdByteSpan bytes) = 0;
  // Sends some of the blocks, in order, as one write where the target can;
  // returns the count sent or < 0. By default the blocks joined and sent
  // with WriteDataToTarget.
  virtual int32_t WriteDataToTargetV(std::span<const TIdByteSpan> parts);
  virtual bool SourceIsAvailable() = 0;
  // The queue of bytes waiting for the peer: made with aMake, for writes
  // that may queue; null where writes go the blocking way.
  virtual std::shared_ptr<TIdOutbound> WriteQueue(bool /*aMake*/) { return nullptr; }
  // An event engine's handler keeps a paced body instead of waiting.
  virtual bool KeepsPacedOutput() const { return false; }
  // Returns a result that is not a failure unchanged; for a failure the
  // error code when it is tolerated, else raises.
  virtual int32_t CheckForSocketError(int32_t result) = 0;
  [[noreturn]] virtual void RaiseSocketError(int32_t errorCode) = 0;

  void Notification(TComponent* component, TOperation operation) override;
  IIdTextEncodingPtr TextEncoding(const IIdTextEncodingPtr& given) const;
  void BufferRemoveNotify(int32_t byteCount) { DoWork(wmRead, byteCount); }

  std::atomic<bool> FClosedGracefully{false};
  void StoreHost(const String& value) { Names().Host = value; }
  int32_t FPort = 0;
  std::unique_ptr<TIdBuffer> FInputBuffer;
  TIdConnectionIntercept* FIntercept = nullptr;
  std::atomic<bool> FOpened{false};
  bool FReadLnSplit = false;
  bool FReadLnTimedOut = false;
  std::unique_ptr<TIdBuffer> FWriteBuffer;  // under FWriteBufferLock
  mutable TSmallLock FWriteBufferLock;
  int32_t FWriteBufferThreshold = 0;
  IIdTextEncodingPtr FDefStringEncoding;

 private:
  struct TPacedBody;
  struct TPacedBodyDeleter {
    void operator()(TPacedBody* aBody) const;
  };
  std::unique_ptr<TPacedBody, TPacedBodyDeleter> FPaced;
  static TIdIOHandler* TryMake(bool (TIdIOHandlerClass::*inherits)() const, TComponent* owner);
  [[noreturn]] static void NoIOHandlerInstalled(const char* baseName);
  void MoveInputToStream(TStream* stream, int64_t& remaining, bool all);
  // Appends to an open write buffer and sends what the threshold lets go;
  // false when buffering is off.
  bool WriteToBuffer(std::span<const TIdByteSpan> parts);
  // Text as the bytes to send: the text itself when the encoding leaves it
  // unchanged, else encoded into scratch.
  TIdByteSpan TextBytes(std::string_view text, const IIdTextEncodingPtr& encoding, TIdBytes& scratch) const;

  // Made by the first write that needs one (an engine connection never
  // does): one write-buffer flush, and blocks joined for a target without
  // gather writes; reused.
  struct TWriteScratch {
    TIdBytes Flush;
    TIdBytes Gather;
  };
  TWriteScratch& WriteScratch();
  // A client's destination and host, made when one is set (by the thread
  // that sets the handler up, before it connects).
  struct TNames {
    String Destination;
    String Host;
  };
  TNames& Names();
  std::unique_ptr<TNames> FNames;
  std::atomic<TWriteScratch*> FWriteScratch{nullptr};
};

}  // namespace nyx
