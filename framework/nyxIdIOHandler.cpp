/*
 * Moves bytes between a connection and its user, and keeps the registry of handler classes. Reads
 * by count, line or pattern look in FInputBuffer and call FillInputBuffer when it holds too
 * little; that step passes received blocks through FIntercept. Writes collect in FWriteBuffer
 * while one is open, and otherwise go to WriteDirectGather, which sends them in a loop or adds
 * them to a queue that still holds bytes. Open must come first, as it empties both buffers and
 * sets FOpened, on which the read step and Connected depend.
 */
#include "framework/nyxIdIOHandler.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "framework/nyxIdAntiFreezeBase.h"
#include "framework/nyxIdIOHandlerStack.h"
#include "platform/FirstUse.h"
#include "platform/Format.h"
#include "platform/Owned.h"

namespace nyx {

namespace {

// The registry: classes in registration order, and the default one.
struct Registry {
  std::mutex lock;
  std::vector<TIdIOHandlerClass> classes;
  TIdIOHandlerClass defaultClass;
};

// The built-in default is registered here, on first use, and not by a static
// initialiser in its own source: a static library's linker leaves that object
// out of a program that never names the class (a plain TIdTCPClient user).
Registry& GetRegistry() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // default class is entered a single time.
  static Registry* registry = [] {
    auto* r = new Registry;  // lives to the end of the process
    r->defaultClass = IOHandlerClassOf<TIdIOHandlerStack>();
    r->classes.push_back(r->defaultClass);
    return r;
  }();
  return *registry;
}


}  // namespace

// ---- class registry --------------------------------------------------------------

void TIdIOHandler::RegisterIOHandler(const TIdIOHandlerClass& cls) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Names identify classes. A second registration under the same name is ignored and the first
  // entry stays.
  for (const auto& c : r.classes)
    if (std::strcmp(c.Name, cls.Name) == 0) return;
  r.classes.push_back(cls);
}

void TIdIOHandler::SetDefaultClass(const TIdIOHandlerClass& cls) {
  {
    // The inner scope releases the lock before RegisterIOHandler takes it again; the mutex is not
    // recursive, so holding it across the call would deadlock.
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.defaultClass = cls;
  }
  RegisterIOHandler(cls);
}

TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* owner) {
  TIdIOHandlerClass cls;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The class is copied under the lock and used after it, so creating a handler does not hold up
    // the registry and may itself use it.
    cls = r.defaultClass;
  }
  Assert(bool(cls), "No default IOHandler class");
  return cls.Create(owner);
}

TIdIOHandler* TIdIOHandler::TryMake(bool (TIdIOHandlerClass::*inherits)() const, TComponent* owner) {
  TIdIOHandlerClass found;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Searched from the back, so the latest registered class that passes the test wins. The result
    // is null when none does.
    for (auto it = r.classes.rbegin(); it != r.classes.rend(); ++it)
      if (((*it).*inherits)()) {
        found = *it;
        break;
      }
  }
  (void)owner;  // made without an owner, as the original does
  return found ? found.Create(nullptr) : nullptr;
}

void TIdIOHandler::NoIOHandlerInstalled(const char* baseName) {
  EIdException::Toss(Format("No IOHandler of type %s is installed.", {baseName}));
}

// ---- object ----------------------------------------------------------------------

TIdIOHandler::TIdIOHandler(TComponent* owner) : TIdComponent(owner) {
  FInputBuffer = std::make_unique<TIdBuffer>([this](TObject*, int32_t n) { BufferRemoveNotify(n); });
  FDefStringEncoding = GetEncodingASCII();
}

// The scratch is made on first use, so it may still be null here, which delete accepts.
TIdIOHandler::~TIdIOHandler() { delete FWriteScratch.load(std::memory_order_acquire); }

TIdIOHandler::TWriteScratch& TIdIOHandler::WriteScratch() { return MadeOnFirstUse(FWriteScratch); }

// The names are allocated by the first caller that needs to change them; GetDestination and Host
// answer with an empty string until then without allocating.
TIdIOHandler::TNames& TIdIOHandler::Names() {
  if (!FNames) FNames = std::make_unique<TNames>();
  return *FNames;
}

String TIdIOHandler::GetDestination() const { return FNames ? FNames->Destination : String(); }

const String& TIdIOHandler::Host() const {
  static const String none;
  return FNames ? FNames->Host : none;
}

void TIdIOHandler::BeforeDestruction() {
  Close();
  TIdComponent::BeforeDestruction();
}

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* value) {
  if (value == FIntercept) return;
  // The free notification is moved from the old intercept to the new one. It is what makes
  // Notification clear FIntercept when the intercept is freed; without it the read and write steps
  // would call through a dangling pointer.
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = value;
  if (FIntercept) FIntercept->FreeNotification(this);
}

void TIdIOHandler::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component == FIntercept) FIntercept = nullptr;
  TIdComponent::Notification(component, operation);
}

void TIdIOHandler::SetDefStringEncoding(const IIdTextEncodingPtr& value) {
  // Null selects GetEncodingDefault, not the ASCII encoding the constructor starts with.
  FDefStringEncoding = value ? value : GetEncodingDefault();
}

IIdTextEncodingPtr TIdIOHandler::TextEncoding(const IIdTextEncodingPtr& given) const {
  return FirstAssignedEncoding(given, FDefStringEncoding, tekASCII);
}

// ---- life cycle ---------------------------------------------------------------------

void TIdIOHandler::Open() {
  // FOpened stays false until both buffers are empty, so bytes left from an earlier connection are
  // not taken for input of the new one.
  FOpened = false;
  FClosedGracefully = false;
  WriteBufferClear();
  FInputBuffer->Clear();
  FOpened = true;
}

void TIdIOHandler::Close() { CloseHandler(true); }

// The cleanup runs on scope exit, so the handler ends up closed even when the intercept's
// Disconnect throws. FInputBuffer is left alone: bytes received before the close can still be
// read.
void TIdIOHandler::CloseHandler(bool aIntercept) {
  // Runs on the reading thread too, while a writer may be between
  // WriteBufferOpen and WriteBufferClose: the buffer is only emptied, under
  // its lock, never freed here.
  auto finally = OnScopeExit([this] {
    FOpened = false;
    WriteBufferClear();
  });
  if (aIntercept && FIntercept) FIntercept->Disconnect();
}

bool TIdIOHandler::Connected() {
  CheckForDisconnect(false, false);
  if (!FOpened) return false;
  // While FOpened is set, a connection the peer has closed still counts as connected until its
  // buffered input is used up: true with 10 bytes left, false with none.
  if ((FClosedGracefully || !FInputBuffer) && InputBufferIsEmpty()) return false;
  return true;
}

bool TIdIOHandler::Readable(int32_t msec) {
  (void)msec;
  // FillInputBuffer takes false as a time-out, so a handler that relies on this check must
  // override it.
  return false;
}

bool TIdIOHandler::CheckForDataOnSource(int32_t timeout) {
  // Taken before Connected, because the disconnect check inside it may bring in bytes. If the size
  // has grown afterwards, the data is already there and no further read is needed.
  int32_t before = FInputBuffer->Size();
  if (!Connected()) return false;
  if (FInputBuffer->Size() > before) return true;
  // Enough waits unread: leave the rest in the socket until it is consumed.
  if (FInputBuffer->Size() >= InputBufferLimit) return false;
  return FillInputBuffer(false, timeout, false) > 0;
}

// ---- the read step --------------------------------------------------------------------

int32_t TIdIOHandler::FillInputBuffer(bool raiseExceptionIfDisconnected, int32_t timeout,
                                      bool raiseExceptionOnTimeout) {
  // The result is the number of bytes added to the buffer, 0 when the connection is closed, and -1
  // on a time-out. The default time-out resolves to ReadTimeout, and a ReadTimeout of 0 means
  // waiting without limit, not returning at once.
  if (timeout == IdTimeoutDefault)
    timeout = (ReadTimeout == IdTimeoutDefault || ReadTimeout == 0) ? IdTimeoutInfinite : ReadTimeout;
  CheckForDisconnect(raiseExceptionIfDisconnected, false);
  if (!SourceIsAvailable()) {
    if (raiseExceptionIfDisconnected) EIdNotConnected::Toss(RSNotConnected);
    return 0;
  }
  // A wait without limit needs no readiness check: the read itself waits.
  // The anti-freeze still needs its slices.
  const bool antiFreeze = TIdAntiFreezeBase::ShouldUse();
  const bool waitInRead = timeout < 0 && !antiFreeze;
  // A source that bounds its own wait is read at once: one call instead of
  // a readiness check and a read. Given up for good once it says it cannot.
  bool readWithin = !antiFreeze;
  for (;;) {
    const bool open = FOpened && SourceIsAvailable();
    // Readable is skipped when the read does the waiting itself, either because there is no limit
    // or because the source bounds its own wait.
    if (!waitInRead && !(open && readWithin) && !Readable(timeout)) {
      if (raiseExceptionOnTimeout) EIdReadTimeout::Toss(RSReadTimeout);
      return -1;
    }
    int32_t count = 0;
    bool readFromSource = false;
    bool swallowed = false;
    if (FOpened && SourceIsAvailable()) {
      readFromSource = true;
      const int32_t want = std::max(RecvBufferSize, 1);
      // Through an intercept too: the block goes to it before it becomes
      // live, and what it gives back is written in its place.
      std::span<uint8_t> into = FInputBuffer->Prepare(want).first(size_t(want));
      const bool within = open && readWithin;
      count = within ? ReadDataFromSourceWithin(into, timeout) : ReadDataFromSource(into);
      if (within && count == cReadCannotWait) {
        readWithin = false;
        // Nothing was read, so the loop starts over with readWithin off. A limited wait now goes
        // through Readable first, then the plain read.
        continue;
      }
      if (within && count == cReadTimedOut) {
        if (raiseExceptionOnTimeout) EIdReadTimeout::Toss(RSReadTimeout);
        return -1;
      }
      if (count > 0 && FIntercept) {
        // A copy, because into is memory of the input buffer that is not yet live, and the
        // intercept may shorten or lengthen the block.
        TIdBytes block(into.begin(), into.begin() + count);
        FIntercept->Receive(block);
        FInputBuffer->Write(std::span<const uint8_t>(block));
        // An intercept that swallowed the block is not a closed peer:
        // read again instead of reporting 0.
        swallowed = block.empty();
        count = int32_t(block.size());
      } else if (count > 0) {
        // Prepare only reserved room for want bytes; Commit makes live the ones that arrived, for
        // example 300 of 32768.
        FInputBuffer->Commit(count);
      }
    } else if (FOpened) {
      if (raiseExceptionIfDisconnected) EIdClosedSocket::Toss("Disconnected.");
    } else {
      if (raiseExceptionIfDisconnected) EIdNotConnected::Toss(RSNotConnected);
    }
    if (swallowed) continue;
    if (count < 0) {
      // A socket time-out is reported like the other time-outs and leaves the connection open.
      // Other error codes close it below.
      int32_t code = CheckForSocketError(count);
      if (code == WSAETIMEDOUT) {
        if (raiseExceptionOnTimeout) EIdReadTimeout::Toss(RSReadTimeout);
        return -1;
      }
      FClosedGracefully = true;
      Close();
      // The error is raised only when no input is waiting, so that bytes which arrived before the
      // failure reach the reader first.
      if (InputBufferIsEmpty() && raiseExceptionIfDisconnected) RaiseSocketError(code);
      count = 0;
    }
    // A read of 0 bytes is the peer's orderly close. The mark must be set before
    // CheckForDisconnect, which is asked to act on it next.
    if (count == 0) FClosedGracefully = true;
    CheckForDisconnect(raiseExceptionIfDisconnected, false);
    if (count != 0) return count;
    // Nothing was read because the handler is not open: looping would spin.
    if (!readFromSource || !SourceIsAvailable()) return 0;
  }
}

// A positive count waits until that many bytes are buffered, a negative one until one read was
// made if the buffer is empty, and 0 does not wait. With 1 byte buffered and count 4, reading goes
// on until the size is at least 4.
void TIdIOHandler::WaitForInputBytes(int32_t count) {
  if (count > 0) {
    while (FInputBuffer->Size() < count) {
      // Leaves before the disconnect check when enough has arrived, so the last bytes of a
      // connection that has just closed are still delivered.
      if (FillInputBuffer(false, IdTimeoutDefault, true) > 0 && FInputBuffer->Size() >= count) break;
      CheckForDisconnect(true, true);
    }
  } else if (count < 0) {
    if (FInputBuffer->Size() == 0) {
      FillInputBuffer(false, IdTimeoutDefault, false);
      CheckForDisconnect(true, true);
    }
  }
}

// ---- count reads ------------------------------------------------------------------------

void TIdIOHandler::ReadBytes(TIdBytes& buffer, int32_t byteCount, bool append) {
  WaitForInputBytes(byteCount);
  FInputBuffer->ExtractToBytes(buffer, byteCount, append);
}

uint8_t TIdIOHandler::ReadByte() {
  WaitForInputBytes(1);
  return FInputBuffer->ExtractToUInt8();
}

uint16_t TIdIOHandler::ReadUInt16(bool convert) {
  WaitForInputBytes(2);
  return FInputBuffer->ExtractToUInt16(-1, convert);
}

uint32_t TIdIOHandler::ReadUInt32(bool convert) {
  WaitForInputBytes(4);
  return FInputBuffer->ExtractToUInt32(-1, convert);
}

uint64_t TIdIOHandler::ReadUInt64(bool convert) {
  WaitForInputBytes(8);
  return FInputBuffer->ExtractToUInt64(-1, convert);
}

String TIdIOHandler::ReadString(int32_t byteCount, const IIdTextEncodingPtr& encoding) {
  if (byteCount < 1) return String();
  WaitForInputBytes(byteCount);
  return FInputBuffer->ExtractToString(byteCount, TextEncoding(encoding));
}

char16_t TIdIOHandler::ReadChar(const IIdTextEncodingPtr& encoding) {
  IIdTextEncodingPtr enc = TextEncoding(encoding);
  // Bytes are taken one at a time so that none belonging to the next character leaves the buffer.
  // After each one the whole group is decoded again, and an empty result or U+FFFD means that more
  // is needed. In UTF-8, C3 is incomplete and C3 A9 gives one character. A character outside the
  // BMP decodes to two units, leaves the loop and raises.
  const int32_t maxBytes = std::max(enc->GetMaxByteCount(2), 1);
  TIdBytes bytes;
  for (int32_t i = 0; i < maxBytes; ++i) {
    bytes.push_back(ReadByte());
    TIdWideChars chars = enc->GetChars(bytes);
    if (chars.empty() || std::find(chars.begin(), chars.end(), u'\uFFFD') != chars.end()) continue;
    if (chars.size() == 1) return chars[0];
    break;
  }
  // Peer bytes reach this, so it raises rather than aborts.
  EAssertionFailed::Toss("ReadChar: the bytes do not decode to one character");
}

void TIdIOHandler::ReadStrings(TStrings& dest, int32_t readLinesCount, const IIdTextEncodingPtr& encoding) {
  // A negative count means that the peer sends the number of lines first, as a 32-bit integer, the
  // form Write(TStrings) produces with writeLinesCount set.
  if (readLinesCount < 0) readLinesCount = ReadInt32();
  dest.BeginUpdate();
  auto end = OnScopeExit([&dest] { dest.EndUpdate(); });
  for (int32_t i = 0; i < readLinesCount; ++i) dest.Add(ReadLn(encoding));
}

// ---- line reads ---------------------------------------------------------------------------

String TIdIOHandler::ReadLn(const IIdTextEncodingPtr& encoding) {
  return ReadLn("\n", IdTimeoutDefault, -1, encoding);
}

String TIdIOHandler::ReadLn(std::string_view terminator, const IIdTextEncodingPtr& encoding) {
  return ReadLn(terminator, IdTimeoutDefault, -1, encoding);
}

String TIdIOHandler::ReadLn(std::string_view terminator, int32_t timeout, int32_t maxLineLength,
                            const IIdTextEncodingPtr& encoding) {
  IIdTextEncodingPtr enc = TextEncoding(encoding);
  if (maxLineLength < 0) maxLineLength = MaxLineLength;
  if (terminator.empty()) terminator = "\n";
  // The span term may point into this array, so it has to live as long as the search does.
  TIdBytes termScratch;
  const TIdByteSpan term = TextBytes(terminator, enc, termScratch);
  const int32_t termLen = int32_t(term.size());
  // Both flags describe the latest call only. ReadLnSplit, ReadLnWait and CaptureLines read them
  // right after ReadLn returns, so they must be reset before any early exit.
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  const uint64_t start = GetTickCount64();
  int32_t searchFrom = 0;
  int32_t pos;
  for (;;) {
    pos = -1;
    const int32_t size = FInputBuffer->Size();
    if (size > 0) {
      // With 10 bytes searched and a two-byte terminator, the next search starts at 9, which still
      // finds a terminator whose first byte was the last one received.
      if (searchFrom < size) pos = FInputBuffer->IndexOf(term, searchFrom);
      // The next search covers only new bytes plus a possibly split terminator.
      searchFrom = std::max(size - termLen + 1, 0);
    }
    // With a limit of 100 and a one-byte terminator, a terminator at position 100 is accepted and
    // one at 101 is too far. Without a terminator, 100 buffered bytes still wait for more, since
    // the next byte may end the line, while 101 exceed the limit.
    if (maxLineLength > 0 && ((pos >= 0 && pos > maxLineLength) || (pos < 0 && searchFrom > maxLineLength))) {
      if (MaxLineAction == maException) EIdReadLnMaxLineLengthExceeded::Toss(RSMaxLineLengthExceeded);
      FReadLnSplit = true;
      // The rest of the long line stays in the buffer and is what the next ReadLn returns.
      return FInputBuffer->ExtractToString(maxLineLength, enc);
    }
    if (pos >= 0) break;
    CheckForDisconnect(true, true);
    FReadLnTimedOut = FillInputBuffer(true, timeout, false) == -1;
    // Each fill has its own full wait, so a peer that sends a byte now and then would stretch the
    // call. The time since start bounds the whole line; a negative time-out has no such bound.
    if (!FReadLnTimedOut && timeout >= 0 && GetTickCount64() - start >= uint64_t(timeout))
      FReadLnTimedOut = true;
    // The partial line is not taken out of the buffer, so a later call can finish it. Callers must
    // look at FReadLnTimedOut to tell this from an empty line.
    if (FReadLnTimedOut) return String();
  }
  int32_t lineLen = pos;
  // Only a lone LF as terminator lets a CR before it go. For "abc\r\n" pos is 4, lineLen becomes
  // 3, and Remove then drops 4 - 3 + 1 = 2 bytes, the CR and the LF.
  bool dropCR = termLen == 1 && term[0] == '\n' && pos > 0 && FInputBuffer->PeekByte(pos - 1) == '\r';
  if (dropCR) --lineLen;
  String line = FInputBuffer->ExtractToString(lineLen, enc);
  FInputBuffer->Remove(pos - lineLen + termLen);
  return line;
}

String TIdIOHandler::ReadLnSplit(bool& wasSplit, std::string_view terminator, int32_t timeout,
                                 int32_t maxLineLength, const IIdTextEncodingPtr& encoding) {
  // ReadLn takes the action from the member, so it is switched for this call and put back on every
  // exit, exceptions included.
  TIdMaxLineAction saved = MaxLineAction;
  MaxLineAction = maSplit;
  auto restore = OnScopeExit([this, saved] { MaxLineAction = saved; });
  String line = ReadLn(terminator, timeout, maxLineLength, encoding);
  wasSplit = FReadLnSplit;
  return line;
}

String TIdIOHandler::ReadLnRFC(bool& msgEnd, std::string_view lineTerminator, std::string_view delim,
                               const IIdTextEncodingPtr& encoding) {
  String line = ReadLn(lineTerminator, encoding);
  // The end mark is compared before the leading dot is taken off, so a stuffed line ".." becomes
  // "." and does not end the message.
  msgEnd = line == delim;
  if (!msgEnd && StartsStr("..", line)) line.erase(0, 1);
  return line;
}

String TIdIOHandler::ReadLnWait(int32_t failCount, const IIdTextEncodingPtr& encoding) {
  // Every blank line uses up one attempt. A time-out also gives an empty line, so it is told apart
  // by the flag and raised at once.
  for (int32_t attempts = 0; attempts < failCount; ++attempts) {
    String line = Trim(ReadLn(encoding));
    if (!line.empty()) return line;
    if (FReadLnTimedOut) EIdReadTimeout::Toss(RSReadTimeout);
  }
  EIdReadLnWaitMaxAttemptsExceeded::Toss("Max line read attempts exceeded.");
}

String TIdIOHandler::InputLn(const String& mask, bool echo, int32_t tabWidth, int32_t maxLineLength,
                             const IIdTextEncodingPtr& encoding) {
  IIdTextEncodingPtr enc = TextEncoding(encoding);
  if (maxLineLength < 0) maxLineLength = MaxLineLength;
  std::u16string line;
  auto echoText = [&](std::string_view text) {
    if (echo) Write(text, enc);
  };
  for (;;) {
    char16_t c = ReadChar(enc);
    if (c == u'\n') break;
    // Backspace is let through even at the maximum, or a full line could no longer be corrected.
    if (int32_t(line.size()) >= maxLineLength && c != 8) continue;  // past the maximum: dropped
    switch (c) {
      case 8:
        if (!line.empty()) {
          line.pop_back();
          // Steps back, overwrites the character with a blank and steps back again, which erases
          // it on a terminal.
          echoText("\b \b");
        }
        break;
      case 9:
        if (tabWidth > 0) {
          // Fills up to the next tab stop: with a width of 8 and 3 characters typed, 8 - 3 = 5
          // spaces are added. They are ordinary characters afterwards, so each needs its own
          // backspace.
          size_t n = size_t(tabWidth) - line.size() % size_t(tabWidth);
          line.append(n, u' ');
          echoText(String(n, ' '));
        } else {
          line.push_back(c);
          echoText("\t");
        }
        break;
      // CR and Escape are dropped; LF alone ends the input, so a line ended by CR LF works as
      // well.
      case 13:
      case 27:
        break;
      default: {
        line.push_back(c);
        if (!mask.empty()) {
          echoText(mask);
        } else {
          // The character goes through the encoding and back because echoText takes text; the echo
          // shows what the encoding can represent.
          TIdBytes b = enc->GetBytes(&c, 1);
          echoText(enc->GetString(b));
        }
      }
    }
  }
  while (!line.empty() && (line.back() == u'\r' || line.back() == u'\n')) line.pop_back();
  if (echo) WriteLn(enc);
  return GetEncodingUTF16LE()->GetString(reinterpret_cast<const uint8_t*>(line.data()),
                                         int32_t(line.size() * 2));
}

// ---- capturing --------------------------------------------------------------------------------

void TIdIOHandler::CaptureLines(TObject* dest, int32_t& lineCount, const IIdTextEncodingPtr& encoding,
                                bool usesDotTransparency, std::string_view delim) {
  auto* strings = dynamic_cast<TStrings*>(dest);
  auto* stream = dynamic_cast<TStream*>(dest);
  // Checked before BeginUpdate and BeginWork, so a wrong destination leaves no update or work
  // phase open.
  if (!strings && !stream) EIdObjectTypeNotSupported::Toss("Object type not supported.");
  IIdTextEncodingPtr enc = TextEncoding(encoding);
  lineCount = 0;
  if (strings) strings->BeginUpdate();
  BeginWork(wmRead);
  auto end = OnScopeExit([this, strings] {
    EndWork(wmRead);
    if (strings) strings->EndUpdate();
  });
  for (;;) {
    String line = ReadLn("\n", IdTimeoutDefault, -1, enc);
    // A time-out also returns "", which would pass for the end of a block
    // with an empty delimiter (a header block): a partial block is an error.
    if (FReadLnTimedOut) EIdReadTimeout::Toss(RSReadTimeout);
    // Must come before the dot is removed: with "." as delimiter, the stuffed line ".." would
    // otherwise end the block early.
    if (line == delim) break;
    if (MaxCapturedLines > 0 && lineCount > MaxCapturedLines)
      EIdMaxCaptureLineExceeded::Toss("Maximum number of line allowed exceeded");
    if (usesDotTransparency && StartsStr("..", line)) line.erase(0, 1);
    ++lineCount;
    if (strings) {
      strings->Add(line);
    } else {
      // Lines are written with CR LF whatever ending they arrived with.
      stream->WriteBytes(enc->GetBytes(line + "\r\n"));
    }
  }
}

void TIdIOHandler::Capture(TStream* dest, const IIdTextEncodingPtr& encoding) {
  int32_t n;
  CaptureLines(dest, n, encoding, true, ".");
}
void TIdIOHandler::Capture(TStream* dest, std::string_view delim, const IIdTextEncodingPtr& encoding,
                           bool usesDotTransparency) {
  int32_t n;
  CaptureLines(dest, n, encoding, usesDotTransparency, delim);
}
void TIdIOHandler::Capture(TStream* dest, int32_t& lineCount, std::string_view delim,
                           const IIdTextEncodingPtr& encoding, bool usesDotTransparency) {
  CaptureLines(dest, lineCount, encoding, usesDotTransparency, delim);
}
void TIdIOHandler::Capture(TStrings* dest, const IIdTextEncodingPtr& encoding) {
  int32_t n;
  CaptureLines(dest, n, encoding, true, ".");
}
void TIdIOHandler::Capture(TStrings* dest, std::string_view delim, const IIdTextEncodingPtr& encoding,
                           bool usesDotTransparency) {
  int32_t n;
  CaptureLines(dest, n, encoding, usesDotTransparency, delim);
}
void TIdIOHandler::Capture(TStrings* dest, int32_t& lineCount, std::string_view delim,
                           const IIdTextEncodingPtr& encoding, bool usesDotTransparency) {
  CaptureLines(dest, lineCount, encoding, usesDotTransparency, delim);
}

// ---- bulk reads ----------------------------------------------------------------------------------

void TIdIOHandler::MoveInputToStream(TStream* stream, int64_t& remaining, bool all) {
  // Takes what is buffered, but no more than remaining unless all is set, so bytes after the
  // counted block stay for the next read. With 500 buffered and 200 remaining, 200 move and 300
  // stay.
  int32_t n = FInputBuffer->Size();
  if (!all && remaining < n) n = int32_t(remaining);
  if (n <= 0) return;
  FInputBuffer->ExtractToStream(stream, n);
  if (!all) remaining -= n;
}

void TIdIOHandler::ReadStream(TStream* stream, int64_t byteCount, bool readUntilDisconnect) {
  // With -1 and no readUntilDisconnect, the length comes first on the wire, as 8 bytes with
  // LargeStream and 4 without. Both ends must agree on LargeStream, as Write for streams chooses
  // its prefix by the same setting.
  if (byteCount == -1 && !readUntilDisconnect)
    byteCount = LargeStream ? ReadInt64() : int64_t(ReadInt32());
  const bool untilDisconnect = byteCount < 0;
  // The count may come from the peer: the destination is not pre-sized to it,
  // it grows only as bytes arrive.
  if (stream && !untilDisconnect && stream->Position() > INT64_MAX - byteCount)
    EIdIOHandlerStreamDataTooLarge::Toss("Data is too large for stream");
  BeginWork(wmRead, untilDisconnect ? 0 : byteCount);
  auto end = OnScopeExit([this, stream] {
    EndWork(wmRead);
    if (stream) {
      try {
        // Cuts off old content behind the last byte received when the stream was longer before.
        // Errors are swallowed because this runs on scope exit, possibly while another exception
        // is on its way.
        if (stream->Size() > stream->Position()) stream->SetSize(stream->Position());
      } catch (...) {
      }
    }
  });
  int64_t remaining = byteCount;
  // Bytes already buffered go first, before any wait; they may be the whole block.
  MoveInputToStream(stream, remaining, untilDisconnect);
  while (untilDisconnect || remaining > 0) {
    // A counted read raises inside FillInputBuffer when the connection ends early, while reading
    // until disconnect gets 0 and stops normally.
    if (FillInputBuffer(!untilDisconnect, IdTimeoutDefault, true) < 1) {
      CheckForDisconnect(false, false);
      break;
    }
    MoveInputToStream(stream, remaining, untilDisconnect);
    TIdAntiFreezeBase::DoProcess();
  }
}

void TIdIOHandler::Discard(int64_t byteCount) {
  Assert(byteCount >= 0, "Discard: negative count");
  BeginWork(wmRead, byteCount);
  auto end = OnScopeExit([this] { EndWork(wmRead); });
  while (byteCount > 0) {
    TIdAntiFreezeBase::DoProcess();
    // Drops what is buffered, piece by piece, so a large count never needs that much memory: 10000
    // bytes with 4000 buffered remove 4000 and then wait for more.
    int32_t n = int32_t(std::min<int64_t>(FInputBuffer->Size(), byteCount));
    if (n > 0) {
      FInputBuffer->Remove(n);
      byteCount -= n;
      continue;
    }
    if (FillInputBuffer(false, IdTimeoutDefault, true) <= 0) CheckForDisconnect(true, true);
  }
}

void TIdIOHandler::DiscardAll() {
  FInputBuffer->Clear();
  // The loop has no exit of its own. EIdConnClosedGracefully from the disconnect check is the
  // expected end, and other failures clear the buffer and go on to the caller.
  try {
    for (;;) {
      if (FillInputBuffer(false, IdTimeoutDefault, true) <= 0) CheckForDisconnect(true, true);
      FInputBuffer->Clear();
    }
  } catch (const EIdConnClosedGracefully&) {
  } catch (...) {
    FInputBuffer->Clear();
    throw;
  }
}

String TIdIOHandler::AllData(const IIdTextEncodingPtr& encoding) {
  try {
    if (Connected()) {
      // A quiet 250 ms gives -1, which does not end the loop; only 0 for a closed connection or an
      // exception does. Failures are dropped so that what was gathered is still returned.
      while (FillInputBuffer(false, 250, false) != 0) {
      }
    }
  } catch (...) {
  }
  return InputBufferAsString(encoding);
}

String TIdIOHandler::WaitFor(std::string_view text, bool removeFromBuffer, bool inclusive,
                             const IIdTextEncodingPtr& encoding, int32_t timeout) {
  IIdTextEncodingPtr enc = TextEncoding(encoding);
  const TIdBytes pattern = enc->GetBytes(text);
  Assert(!pattern.empty(), "WaitFor: empty text");
  int32_t searchFrom = 0;
  for (;;) {
    const int32_t size = FInputBuffer->Size();
    int32_t pos = (size > 0 && searchFrom < size) ? FInputBuffer->IndexOf(pattern, searchFrom) : -1;
    if (pos >= 0) {
      // The text before the match leaves the buffer in every case; the two flags decide about the
      // match itself. With "abc>xyz" and ">", removing and inclusive gives "abc>" and leaves
      // "xyz", while neither gives "abc" and leaves ">xyz".
      if (removeFromBuffer && inclusive) return FInputBuffer->ExtractToString(pos + int32_t(pattern.size()), enc);
      String result = FInputBuffer->ExtractToString(pos, enc);
      if (removeFromBuffer) FInputBuffer->Remove(int32_t(pattern.size()));
      if (inclusive) result += text;
      return result;
    }
    // Steps back by the pattern length less one, so a match split between two reads is found: 10
    // bytes searched for a pattern of 3 continue at 8.
    searchFrom = std::max(size - int32_t(pattern.size()) + 1, 0);
    // Raises on a time-out and on a disconnect, so waiting does not go on after the connection has
    // ended.
    FillInputBuffer(true, timeout, true);
  }
}

String TIdIOHandler::InputBufferAsString(const IIdTextEncodingPtr& encoding) {
  return FInputBuffer->ExtractToString(-1, TextEncoding(encoding));
}

void TIdIOHandler::InputBufferToStream(TStream* stream, int32_t byteCount) {
  FInputBuffer->ExtractToStream(stream, byteCount);
}

// ---- writing ---------------------------------------------------------------------------------------

TIdByteSpan TIdIOHandler::TextBytes(std::string_view text, const IIdTextEncodingPtr& encoding,
                                    TIdBytes& scratch) const {
  // The result points either into text or into scratch, so the caller must keep both alive and
  // unchanged until the bytes are written.
  if (text.empty()) return {};
  if (encoding->LeavesTextUnchanged(text)) return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  scratch = encoding->GetBytes(text);
  return scratch;
}

void TIdIOHandler::Write(const TIdBytes& buffer, int32_t length, int32_t offset) {
  int32_t n = ClampedBytesLength(buffer, length, offset);
  if (n < 1) return;
  Write(TIdByteSpan(buffer.data() + offset, size_t(n)));
}

void TIdIOHandler::Write(TIdByteSpan bytes) {
  if (bytes.empty()) return;
  WriteGather({bytes});
}

void TIdIOHandler::WriteGather(std::span<const TIdByteSpan> parts) {
  // An open write buffer takes the bytes and nothing is sent here until its threshold is reached;
  // without one they go out directly.
  if (!WriteToBuffer(parts)) WriteDirectGather(parts);
}

bool TIdIOHandler::WriteToBuffer(std::span<const TIdByteSpan> parts) {
  {
    std::lock_guard guard(FWriteBufferLock);
    if (!FWriteBuffer) return false;
    for (const TIdByteSpan& part : parts) FWriteBuffer->Write(part);
  }
  // With a threshold of 1000 and 2500 bytes buffered, two pieces leave and 500 stay; a threshold
  // of 0 or less collects without sending. The buffer is tested again in every round because it
  // can be emptied between the locks, and the flush runs unlocked because it takes the lock
  // itself.
  while (FWriteBufferThreshold > 0) {
    {
      std::lock_guard guard(FWriteBufferLock);
      if (!FWriteBuffer || FWriteBuffer->Size() < FWriteBufferThreshold) break;
    }
    WriteBufferFlush(FWriteBufferThreshold);
  }
  return true;
}

void TIdIOHandler::WriteDirect(const TIdBytes& buffer, int32_t length, int32_t offset) {
  int32_t n = ClampedBytesLength(buffer, length, offset);
  WriteDirect(TIdByteSpan(buffer.data() + offset, size_t(std::max(n, 0))));
}

void TIdIOHandler::WriteDirect(TIdByteSpan bytes) { WriteDirectGather({&bytes, 1}); }

// A target without gather writes gets the blocks joined, so they still
// leave in one write.
int32_t TIdIOHandler::WriteDataToTargetV(std::span<const TIdByteSpan> parts) {
  const TIdByteSpan* only = nullptr;
  size_t nonEmpty = 0;
  for (const TIdByteSpan& part : parts)
    if (!part.empty() && nonEmpty++ == 0) only = &part;
  if (nonEmpty == 0) return 0;
  // One block that holds bytes is sent as it is, without the copy into the scratch.
  if (nonEmpty == 1) return WriteDataToTarget(*only);
  TIdBytes& joined = WriteScratch().Gather;
  joined.clear();
  for (const TIdByteSpan& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return WriteDataToTarget(joined);
}

void TIdIOHandler::WriteQueued(std::span<const TIdOutboundPart> aParts) {
  std::shared_ptr<TIdOutbound> queue = WriteQueue(true);
  if (!queue) {
    constexpr size_t kInline = 8;
    // Up to 8 parts are listed on the stack, so the usual short write allocates nothing; longer
    // lists use the vector, and parts points at whichever holds them.
    TIdByteSpan inlineParts[kInline];
    std::vector<TIdByteSpan> manyParts;
    TIdByteSpan* parts = inlineParts;
    if (aParts.size() > kInline) {
      manyParts.resize(aParts.size());
      parts = manyParts.data();
    }
    for (size_t i = 0; i < aParts.size(); ++i) parts[i] = aParts[i].Bytes;
    WriteGather(std::span<const TIdByteSpan>(parts, aParts.size()));
    return;
  }
  CheckForDisconnect(true, true);
  if (const int32_t code = queue->Write(aParts)) RaiseSocketError(code);
  int64_t total = 0;
  for (const TIdOutboundPart& part : aParts) total += int64_t(part.Bytes.size());
  // Progress is reported once the queue has accepted the bytes, which can be before they reach the
  // peer.
  DoWork(wmWrite, total);
}

void TIdIOHandler::WriteDirectGather(std::span<const TIdByteSpan> parts) {
  CheckForDisconnect(true, true);
  // Bytes that wait in the queue go first: these join them.
  if (std::shared_ptr<TIdOutbound> queue = WriteQueue(false); queue && !queue->Empty()) {
    std::vector<TIdOutboundPart> queued;
    queued.reserve(parts.size());
    for (const TIdByteSpan& part : parts) queued.push_back({part, nullptr});
    if (const int32_t code = queue->Write(queued)) RaiseSocketError(code);
    return;
  }
  TIdBytes intercepted;
  TIdByteSpan single;
  if (FIntercept) {
    // The intercept sees, and may change, the whole block as one array.
    for (const TIdByteSpan& part : parts) intercepted.insert(intercepted.end(), part.begin(), part.end());
    FIntercept->Send(intercepted);
    // single refers to intercepted and parts to single, so both are declared outside this block to
    // outlive the sending loop.
    single = intercepted;
    parts = {&single, 1};
  }
  // The blocks still to send, advanced in place after partial sends; a long
  // list goes out a window at a time.
  constexpr size_t kWindow = 16;
  TIdByteSpan window[kWindow];
  size_t next = 0;
  size_t count = 0;
  // Moves unfinished blocks to the front in their order and fills the free places from parts.
  // Empty blocks are skipped, so count reaches 0 exactly when everything is sent.
  auto refill = [&] {
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
      if (!window[i].empty()) window[kept++] = window[i];
    count = kept;
    while (count < kWindow && next < parts.size()) {
      if (!parts[next].empty()) window[count++] = parts[next];
      ++next;
    }
  };
  refill();
  while (count > 0) {
    int32_t sent = WriteDataToTargetV({window, count});
    if (sent < 0) {
      int32_t code = CheckForSocketError(sent);
      // After a time-out the connection stays open; after other errors it is closed before the
      // error is raised.
      if (code != WSAETIMEDOUT) {
        FClosedGracefully = true;
        Close();
      }
      RaiseSocketError(code);
    }
    TIdAntiFreezeBase::DoProcess(false);
    // Sending nothing while bytes are waiting is taken as a closed peer, and the check that
    // follows is asked to raise for it. Without this the loop would repeat the same window.
    if (sent == 0) FClosedGracefully = true;
    CheckForDisconnect(true, false);
    DoWork(wmWrite, sent);
    // Spreads the bytes sent over the blocks: for blocks of 2 and 10 bytes with 5 sent, the first
    // is used up and the second loses 3 and keeps 7.
    for (size_t i = 0; i < count && sent > 0; ++i) {
      size_t take = std::min(window[i].size(), size_t(sent));
      window[i] = window[i].subspan(take);
      sent -= int32_t(take);
    }
    refill();
  }
}

void TIdIOHandler::Write(std::string_view out, const IIdTextEncodingPtr& encoding) {
  if (out.empty()) return;
  TIdBytes scratch;
  Write(TextBytes(out, TextEncoding(encoding), scratch));
}

void TIdIOHandler::WriteLn(std::string_view out, const IIdTextEncodingPtr& encoding) {
  static constexpr uint8_t kCRLF[] = {'\r', '\n'};
  IIdTextEncodingPtr enc = TextEncoding(encoding);
  TIdBytes scratch;
  // When the line end encodes to the same bytes, text and CR LF go out as two blocks without being
  // joined. Otherwise both are encoded together, since CR LF takes 4 bytes in UTF-16, for
  // instance.
  if (enc->LeavesTextUnchanged("\r\n")) {
    WriteGather({TextBytes(out, enc, scratch), TIdByteSpan(kCRLF)});
    return;
  }
  String line;
  line.reserve(out.size() + 2);
  line.append(out);
  line.append("\r\n");
  Write(TextBytes(line, enc, scratch));
}

void TIdIOHandler::WriteLnRFC(std::string_view out, const IIdTextEncodingPtr& encoding) {
  // Doubles a leading dot so that no text line looks like the final "."; ReadLnRFC takes it off
  // again.
  if (!out.empty() && out[0] == '.')
    WriteLn("." + String(out), encoding);
  else
    WriteLn(out, encoding);
}

void TIdIOHandler::WriteRFCStrings(const TStrings& strings, bool writeTerminator,
                                   const IIdTextEncodingPtr& encoding) {
  for (int i = 0; i < strings.Count(); ++i) WriteLnRFC(strings[i], encoding);
  if (writeTerminator) WriteLn(".", encoding);
}

void TIdIOHandler::Write(uint8_t value) { Write(TIdByteSpan(&value, 1)); }

void TIdIOHandler::Write(char16_t value, const IIdTextEncodingPtr& encoding) {
  Write(TextEncoding(encoding)->GetBytes(&value, 1));
}

namespace {
// With convert the highest byte goes first: 0x1234 is sent as 12 34, and without it as 34 12.
template <class T>
void PackValue(T value, bool convert, uint8_t* out) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    size_t shift = convert ? 8 * (sizeof(T) - 1 - i) : 8 * i;  // network order, else host (little-endian)
    out[i] = uint8_t(value >> shift);
  }
}
}  // namespace

void TIdIOHandler::Write(uint16_t value, bool convert) {
  uint8_t b[2];
  PackValue(value, convert, b);
  Write(TIdByteSpan(b, 2));
}

void TIdIOHandler::Write(uint32_t value, bool convert) {
  uint8_t b[4];
  PackValue(value, convert, b);
  Write(TIdByteSpan(b, 4));
}

void TIdIOHandler::Write(uint64_t value, bool convert) {
  uint8_t b[8];
  PackValue(value, convert, b);
  Write(TIdByteSpan(b, 8));
}

void TIdIOHandler::Write(const TStrings& value, bool writeLinesCount, const IIdTextEncodingPtr& encoding) {
  // Buffered so that the count and the lines leave together instead of in one send per line.
  WriteBuffered([&] {
    if (writeLinesCount) Write(int32_t(value.Count()));
    for (int i = 0; i < value.Count(); ++i) WriteLn(value[i], encoding);
  });
}

void TIdIOHandler::Write(TStream& stream, int64_t size, bool writeByteCount) {
  // A negative size means from the current position to the end, 0 means the whole stream from its
  // start, and a positive size means that many bytes from the current position.
  if (size < 0) {
    size = stream.Size() - stream.Position();
  } else if (size == 0) {
    stream.SetPosition(0);
    size = stream.Size();
  }
  if (writeByteCount) {
    if (LargeStream) {
      Write(int64_t(size));
    } else {
      // Tested before the prefix is written, so the peer has received nothing when this raises.
      if (size > INT32_MAX)
        EIdIOHandlerRequiresLargeStream::Toss("Set LargeStream to True to send streams greater than 2GB");
      Write(int32_t(size));
    }
  }
  BeginWork(wmWrite, size);
  auto end = OnScopeExit([this] { EndWork(wmWrite); });
  TIdBytes chunk;
  while (size > 0) {
    int64_t want = std::min<int64_t>(size, std::max(SendBufferSize, 1));
    chunk.resize(size_t(want));
    int64_t got = stream.Read(chunk.data(), want);
    // The stream ended before size bytes were read. The peer may already have been told the full
    // length, so ending quietly would leave it waiting.
    if (got <= 0) EIdNoDataToRead::Toss("No data to read.");
    Write(chunk, int32_t(got), 0);
    size -= got;
    // A body larger than the queue's bound waits for its reader.
    if (size > 0) AwaitOutputRoom();
  }
}

int64_t TIdIOHandler::WriteFile(const String& file, bool enableTransferFile) {
  (void)enableTransferFile;
  if (!FileExists(file)) EIdFileNotFound::Toss(Format("File \"%s\" not found", {file}));
  auto* stream = new TFileStream(file, fmOpenRead | fmShareDenyWrite);
  // Read before WritePaced, which takes over the stream and may have freed it by the time it
  // returns.
  const int64_t size = stream->Size();
  stream->SetPosition(0);
  WritePaced(stream, size);
  return size;
}

// ---- paced output ----

namespace {
// What a paced body reads and sends at a time: a few TLS records, and the
// memory a paused connection holds beside its queue.
constexpr int64_t kPacedPiece = int64_t(64) << 10;
}  // namespace

// What has to survive between two calls of PumpPacedOutput: the owned stream, the bytes still to
// send and a reused piece buffer.
struct TIdIOHandler::TPacedBody {
  TOwned<TStream> Stream;
  int64_t Left = -1;  // < 0: to the stream's end
  TIdBytes Piece;
};

// Defined here because deleting needs the complete type, which only this source has.
void TIdIOHandler::TPacedBodyDeleter::operator()(TPacedBody* aBody) const { delete aBody; }

void TIdIOHandler::WritePaced(TStream* aStream, int64_t aCount) {
  // Ownership is taken first, so the stream is freed on the early returns and on an exception too.
  // A count of 0 sends nothing here, unlike Write for streams, where 0 means the whole stream.
  TOwned<TStream> stream(aStream);
  if (!stream || aCount == 0) return;
  if (!KeepsPacedOutput()) {
    Write(*stream, aCount < 0 ? -1 : aCount);
    return;
  }
  // One body at a time: a server reads no further request while one is
  // paced, so nothing else may be written before its end.
  if (FPaced) EIdException::Toss("a paced body is still being sent");
  FPaced.reset(new TPacedBody{std::move(stream), aCount, {}});
  // Sends as much as the queue accepts now. If the body is not finished, FPaced stays set and
  // later calls of PumpPacedOutput go on from there.
  PumpPacedOutput();
}

// Returns true when no paced body is left and false when the queue is above its high-water mark,
// in which case the caller must call again later.
bool TIdIOHandler::PumpPacedOutput() {
  if (!FPaced) return true;
  TPacedBody& body = *FPaced;
  std::shared_ptr<TIdOutbound> queue;
  while (body.Left != 0) {
    // Made by the first write that queues.
    if (!queue) queue = PacingQueue();
    if (queue && queue->AboveHighWater()) return false;
    // A known length is cut to the piece size: 100000 bytes go as 65536 and 34464. With an unknown
    // length Left stays negative and the stream's end stops the loop.
    const int64_t want = body.Left < 0 ? kPacedPiece : std::min(body.Left, kPacedPiece);
    body.Piece.resize(size_t(want));
    const int64_t got = body.Stream->Read(body.Piece.data(), want);
    if (got <= 0) {
      if (body.Left < 0) break;
      // The body is dropped before the raise, so a stream that came up short does not block the
      // next WritePaced.
      FPaced.reset();
      EIdNoDataToRead::Toss("No data to read.");
    }
    Write(TIdByteSpan(body.Piece.data(), size_t(got)));
    if (body.Left > 0) body.Left -= got;
  }
  FPaced.reset();
  return true;
}

void TIdIOHandler::AwaitOutputRoom() {
  const std::shared_ptr<TIdOutbound> queue = PacingQueue();
  // Blocks the calling thread until the queue has room, whereas PumpPacedOutput returns and is
  // called again. Without a queue there is nothing to wait for.
  if (!queue || !queue->AboveHighWater()) return;
  if (const int32_t code = queue->WaitForRoom()) RaiseSocketError(code);
}

bool TIdIOHandler::OutputBusy() {
  if (FPaced) return true;
  const std::shared_ptr<TIdOutbound> queue = PacingQueue();
  return queue && queue->AboveHighWater();
}

// ---- write buffering ------------------------------------------------------------------------------

void TIdIOHandler::WriteBufferOpen(int32_t threshold) {
  std::lock_guard guard(FWriteBufferLock);
  // Opening again while a buffer is open discards its unsent bytes; WriteBuffered avoids this by
  // asking WriteBufferingActive first.
  if (FWriteBuffer)
    FWriteBuffer->Clear();
  else
    FWriteBuffer = std::make_unique<TIdBuffer>();
  FWriteBufferThreshold = threshold;
}

void TIdIOHandler::WriteBufferFlush(int32_t byteCount) {
  {
    std::lock_guard guard(FWriteBufferLock);
    if (!FWriteBuffer || FWriteBuffer->Size() == 0) return;
    if (byteCount < 0 || byteCount > FWriteBuffer->Size()) byteCount = FWriteBuffer->Size();
    // The bytes move to the scratch under the lock, so a concurrent clear cannot take them away
    // during the send. The scratch is shared by the handler's writes, so only one thread may write
    // at a time.
    FWriteBuffer->ExtractToBytes(WriteScratch().Flush, byteCount, false);
  }
  // Sent outside the lock: a close on the reading thread must not wait for
  // a send to a peer that stopped reading.
  WriteDirect(TIdByteSpan(WriteScratch().Flush.data(), size_t(byteCount)));
}

void TIdIOHandler::WriteBufferClose() {
  // The buffer is freed after the flush, and also when the flush throws, so later writes go out
  // directly again.
  auto free = OnScopeExit([this] {
    std::lock_guard guard(FWriteBufferLock);
    FWriteBuffer.reset();
  });
  WriteBufferFlush(-1);
}

void TIdIOHandler::WriteBufferClear() {
  std::lock_guard guard(FWriteBufferLock);
  if (FWriteBuffer) FWriteBuffer->Clear();
}

void TIdIOHandler::WriteBufferCancel() {
  // Emptied first, so the flush inside WriteBufferClose finds nothing to send and only the release
  // remains.
  WriteBufferClear();
  WriteBufferClose();
}

void TIdIOHandler::WriteBuffered(const std::function<void()>& AWrites) {
  // A nested call joins the buffer that is already open and leaves sending or cancelling to
  // whoever opened it. The outermost call sends everything at its end, or discards what is still
  // buffered if AWrites throws.
  const bool opened = !WriteBufferingActive();
  if (opened) WriteBufferOpen(-1);
  try {
    AWrites();
  } catch (...) {
    if (opened) WriteBufferCancel();
    throw;
  }
  if (opened) WriteBufferClose();
}

}  // namespace nyx
