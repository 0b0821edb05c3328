/*
 * Holds what the socket stack can do without knowing the platform binding: the life of the one
 * shared stack object, address tests, the checksum, and the turning of error codes into
 * exceptions. IncUsage and DecUsage create and free that object under one lock through the
 * registered factory, while StackInstance() hands out the bare pointer. A failed socket result
 * goes through CheckForSocketError to the virtual RaiseSocketError, which joins the message table
 * with the name from SocketErrorName. The address helpers build on the virtual look-up and
 * address-list calls, so an implementation supplies only those.
 */
#include "framework/nyxIdStack.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/nyxIdIPAddresses.h"
#include "framework/nyxIdText.h"
#include "platform/Format.h"

namespace nyx {

// ---- TIdPacketInfo, local addresses -------------------------------------------------

void TIdPacketInfo::Reset() { *this = TIdPacketInfo(); }

// The reference stays good until Clear or the end of the list: entries are held by pointer, so a
// later Add that grows the vector does not move them.
TIdStackLocalAddress& TIdStackLocalAddressList::Addresses(int32_t index) const {
  Assert(index >= 0 && index < Count(), "TIdStackLocalAddressList: index out of range");
  return *FItems[size_t(index)];
}

TIdStackLocalAddress* TIdStackLocalAddressList::Add(std::unique_ptr<TIdStackLocalAddress> item) {
  Assert(item != nullptr, "TIdStackLocalAddressList.Add: no item");
  FItems.push_back(std::move(item));
  return FItems.back().get();
}

// Compares the text exactly and gives the first match. Two spellings of one IPv6 address, such as
// "::1" and "0:0:0:0:0:0:0:1", do not match, so pass the form the list was filled with.
int32_t TIdStackLocalAddressList::IndexOfIP(const String& address) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i]->IPAddress() == address) return int32_t(i);
  return -1;
}

int32_t TIdStackLocalAddressList::IndexOfIP(const String& address, TIdIPVersion version) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i]->IPVersion() == version && FItems[i]->IPAddress() == address) return int32_t(i);
  return -1;
}

// ---- socket lists -------------------------------------------------------------------

bool TIdSocketList::Select(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* exceptList,
                           int32_t timeout) {
  if (!GSocketListClass.Select) return false;
  return GSocketListClass.Select(readList, writeList, exceptList, timeout);
}

TIdSocketList* TIdSocketList::CreateSocketList() {
  if (!GSocketListClass.Create) throw EIdStackError("Socket List Class is undefined.");
  return GSocketListClass.Create();
}

// ---- the singleton --------------------------------------------------------------------

namespace {
// Both are written only under GStackCriticalSection(). StackInstance() reads the pointer without
// that lock, which works only because a caller's own usage count keeps the object from being freed
// meanwhile.
TIdStack* gStackInstance = nullptr;
uint32_t gUsageCount = 0;
}  // namespace

TIdStack* StackInstance() { return gStackInstance; }

// A local static is initialised once even when threads race for it, and on first use, so the lock
// is ready for a caller that runs before the globals of this file are set up.
TIdCriticalSection& GStackCriticalSection() {
  // Never freed: components may give their count back during process end.
  static TIdCriticalSection* lock = new TIdCriticalSection;
  return *lock;
}

void TIdStack::IncUsage() {
  std::lock_guard guard(GStackCriticalSection());
  if (gUsageCount == 0) {
    if (gStackInstance) throw EIdStackError("Stack already created.");
    if (!GStackClass) throw EIdStackError("Stack Class is undefined.");
    gStackInstance = GStackClass();
  }
  // Counted last: when a check above or the factory throws, the count is still 0 and the pointer
  // still null, so the next IncUsage starts afresh.
  ++gUsageCount;
}

void TIdStack::DecUsage() {
  std::lock_guard guard(GStackCriticalSection());
  // Without this an extra DecUsage would wrap the unsigned count to 4294967295, and the next
  // IncUsage would not create a stack.
  if (gUsageCount == 0) return;
  if (--gUsageCount == 0) {
    // The pointer is cleared before the object is freed, so StackInstance() gives null, not a
    // half-destroyed stack, while the destructor runs. The lock is held throughout, so no IncUsage
    // can create a new stack until the old one is gone.
    TIdStack* old = gStackInstance;
    gStackInstance = nullptr;
    TObject::Free(old);
  }
}

uint32_t TIdStack::UsageCount() {
  std::lock_guard guard(GStackCriticalSection());
  return gUsageCount;
}

TIdStack::~TIdStack() = default;

// ---- bodies of the interface ----------------------------------------------------------

void TIdStack::HostToNetwork(TIdIPv6Address& address) {
  // Swaps the bytes inside each 16-bit group through the uint16_t overload; the order of the
  // groups stays as it is.
  for (uint16_t& w : address) w = HostToNetwork(w);
}

void TIdStack::NetworkToHost(TIdIPv6Address& address) {
  for (uint16_t& w : address) w = NetworkToHost(w);
}

namespace {

struct TErrorText {
  int32_t Code;
  const char* Text;
};

constexpr TErrorText kErrorTexts[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Buffer fault."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

// Winsock codes back to the system's names; the resolver's codes name the
// getaddrinfo result that gives them.
struct TErrnoName {
  int32_t Code;
  int Errno;
};
constexpr TErrnoName kErrnoNames[] = {
    {10004, EINTR},        {10013, EACCES},         {10014, EFAULT},         {10022, EINVAL},
    {10024, EMFILE},       {10035, EWOULDBLOCK},    {10036, EINPROGRESS},    {10037, EALREADY},
    {10038, ENOTSOCK},     {10039, EDESTADDRREQ},   {10040, EMSGSIZE},       {10041, EPROTOTYPE},
    {10042, ENOPROTOOPT},  {10043, EPROTONOSUPPORT}, {10044, ESOCKTNOSUPPORT}, {10045, EOPNOTSUPP},
    {10046, EPFNOSUPPORT}, {10047, EAFNOSUPPORT},   {10048, EADDRINUSE},     {10049, EADDRNOTAVAIL},
    {10050, ENETDOWN},     {10051, ENETUNREACH},    {10052, ENETRESET},      {10053, ECONNABORTED},
    {10054, ECONNRESET},   {10055, ENOBUFS},        {10056, EISCONN},        {10057, ENOTCONN},
    {10058, ESHUTDOWN},    {10059, ETOOMANYREFS},   {10060, ETIMEDOUT},      {10061, ECONNREFUSED},
    {10062, ELOOP},        {10063, ENAMETOOLONG},   {10064, EHOSTDOWN},      {10065, EHOSTUNREACH},
    {10066, ENOTEMPTY},
};
struct TResolverName {
  int32_t Code;
  const char* Name;
  int Eai;
};
constexpr TResolverName kResolverNames[] = {
    {11001, "EAI_NONAME", EAI_NONAME},
    {11002, "EAI_AGAIN", EAI_AGAIN},
    {11003, "EAI_FAIL", EAI_FAIL},
    {11004, "EAI_NODATA", EAI_NODATA},
    {10109, "EAI_SERVICE", EAI_SERVICE},
};

// The error with its what() detail.
template <class E>
[[noreturn]] void ThrowSocketError(int32_t code, const String& message) {
  // The object is built and thrown as E itself, so a handler for the derived class still matches.
  // The name goes in as a detail, which leaves the message text as it was passed.
  E error(code, message);
  error.AddDetail(SocketErrorName(code));
  throw error;
}

}  // namespace

String SocketErrorName(int32_t code) {
  // Where the message has a text already the name is what it lacks.
  const bool ownText = std::any_of(std::begin(kErrorTexts), std::end(kErrorTexts),
                                   [code](const TErrorText& t) { return t.Code == code && *t.Text; });
  for (const TErrnoName& n : kErrnoNames) {
    if (n.Code != code) continue;
    // strerrorname_np gives null for a number it does not know, and a String must not be built
    // from null.
    const char* name = strerrorname_np(n.Errno);
    if (!name) return {};
    return "(" + String(name) + (ownText ? String() : String(": ") + strerrordesc_np(n.Errno)) + ")";
  }
  for (const TResolverName& n : kResolverNames)
    if (n.Code == code) return "(" + String(n.Name) + ": " + gai_strerror(n.Eai) + ")";
  return {};
}

String SocketAddressText(const String& ip, TIdPort port) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port. An empty
  // ip, which means every address in a bind, is shown as a star: port 80 gives "*:80".
  const String host = ip.find(':') != String::npos ? "[" + ip + "]" : (ip.empty() ? String("*") : ip);
  return host + ":" + UIntToStr(port);
}

String TIdStack::WSTranslateSocketErrorMsg(int32_t code) {
  // A code missing from the table keeps this empty text, so the message for 11001 ends after the
  // line break and only the added detail names the error.
  const char* text = "";
  for (const TErrorText& t : kErrorTexts) {
    if (t.Code == code) {
      text = t.Text;
      break;
    }
  }
  return FormatEnglish(RSStackError, {code, text});
}

void TIdStack::RaiseSocketError(int32_t code) {
  // EIdNotASocket derives from EIdSocketError, so a handler for the base class catches both.
  if (code == WSAENOTSOCK) ThrowSocketError<EIdNotASocket>(code, WSTranslateSocketErrorMsg(code));
  ThrowSocketError<EIdSocketError>(code, WSTranslateSocketErrorMsg(code));
}

void TIdStack::RaiseSocketErrorFor(int32_t code, const String& where) {
  try {
    RaiseSocketError(code);
  } catch (Exception& e) {
    e.AddDetail(where);
    // A bare throw passes on the same object with its detail and its real class; throwing e would
    // cut it down to Exception.
    throw;
  }
  // Not reached: RaiseSocketError throws, in every subclass too.
  std::abort();
}

void TIdStack::SetKeepAliveValues(TIdStackSocketHandle handle, bool enabled, int32_t, int32_t) {
  SetSocketOption(handle, Id_SOL_SOCKET, Id_SO_KEEPALIVE, enabled ? 1 : 0);
}

uint16_t TIdStack::CalcCheckSum(const TIdBytes& data) {
  // RFC 1071: one's-complement sum of 16-bit words (read little-endian here,
  // which gives the byte-swapped sum a little-endian writer stores back).
  uint32_t sum = 0;
  size_t n = data.size();
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += uint32_t(data[i]) | (uint32_t(data[i + 1]) << 8);
  // An odd last byte counts as the low half of a word whose high half is zero: bytes 01 02 03 sum
  // to 0x0201 + 0x03 = 0x0204, and the result is 0xFDFB.
  if (i < n) sum += data[i];
  // Folds the carries back into the low 16 bits. The first fold can carry again, hence the second:
  // 0x1FFFF becomes 0x10000, then 0x10001, whose low half 0x0001 gives 0xFFFE. Empty data gives
  // 0xFFFF.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return uint16_t(~sum);
}

// ---- shared helpers ----------------------------------------------------------------------

TIdStackSocketHandle TIdStack::Accept(TIdStackSocketHandle handle, String& ip, TIdPort& port) {
  // The full overload needs somewhere to put the version; the short forms here drop it.
  TIdIPVersion version;
  return Accept(handle, ip, port, version);
}

void TIdStack::GetPeerName(TIdStackSocketHandle handle, String& ip, TIdPort& port) {
  TIdIPVersion version;
  GetPeerName(handle, ip, port, version);
}

void TIdStack::GetSocketName(TIdStackSocketHandle handle, String& ip, TIdPort& port) {
  TIdIPVersion version;
  GetSocketName(handle, ip, port, version);
}

int32_t TIdStack::SendTo(TIdStackSocketHandle handle, const TIdBytes& buffer, int32_t offset, const String& ip,
                         TIdPort port, TIdIPVersion version) {
  return SendTo(handle, buffer, offset, -1, ip, port, version);
}

// Call this straight after the socket call: the code comes from WSGetLastError(), which another
// call in between could overwrite.
int32_t TIdStack::CheckForSocketError(int32_t result) {
  if (result == SOCKET_ERROR) RaiseLastSocketError();
  return result;
}

namespace {

// RaiseSocketError, and the plain error should an override return.
[[noreturn]] void RaiseCode(TIdStack& stack, int32_t code) {
  stack.RaiseSocketError(code);
  ThrowSocketError<EIdSocketError>(code, stack.WSTranslateSocketErrorMsg(code));
}

}  // namespace

int32_t TIdStack::CheckForSocketError(int32_t result, std::initializer_list<int32_t> ignored) {
  if (result != SOCKET_ERROR) return result;
  int32_t code = WSGetLastError();
  // An ignored failure comes back as the positive code, for example 10035, and not as -1, so the
  // caller has to compare the result with the codes it listed.
  if (std::find(ignored.begin(), ignored.end(), code) != ignored.end()) return code;
  RaiseCode(*this, code);
}

void TIdStack::RaiseLastSocketError() { RaiseCode(*this, WSGetLastError()); }

bool TIdStack::IsIP(const String& text) {
  std::vector<String> parts = SplitString(text, ".");
  if (parts.size() != 4) return false;
  for (const String& part : parts) {
    // The default of -1 lets one range test refuse both a part that is no number and one that is
    // too large, such as 256.
    int32_t v = TrimmedStrToIntDef(part, -1);
    if (v < 0 || v > 255) return false;
  }
  return true;
}

String TIdStack::ResolveHost(const String& host, TIdIPVersion version) {
  switch (version) {
    case Id_IPv4:
      if (SameText(host, "LOCALHOST")) return "127.0.0.1";
      if (IsIP(host)) return host;
      return LookupHostAddress(host, Id_IPv4);
    case Id_IPv6: {
      if (SameText(host, "LOCALHOST")) return "::1";
      // An empty result means the text is no IPv6 literal, so it is looked up as a name. A literal
      // comes back in its canonical spelling, unlike an IPv4 literal, which is returned as
      // written.
      String canonical = CanonicalIPv6Text(host);
      if (!canonical.empty()) return canonical;
      return LookupHostAddress(host, Id_IPv6);
    }
  }
  // Both cases above return, so this is reached only by a version value outside the enumeration.
  throw EIdIPVersionUnsupported();
}

bool TIdStack::IsValidIPv4MulticastGroup(const String& text) {
  if (!IsIP(text)) return false;
  int32_t first = TrimmedStrToIntDef(text.substr(0, text.find('.')), -1);
  return first >= 224 && first <= 239;
}

bool TIdStack::IsValidIPv6MulticastGroup(const String& text) {
  String canonical = CanonicalIPv6Text(text);
  return !canonical.empty() && StartsText("FF", canonical);
}

// Appends the IPv4 addresses and keeps what the list already holds; LocalAddresses clears its list
// first for that reason. With no addresses at all the list is not even put into update mode.
void TIdStack::AddLocalAddressesToList(TStrings& list) {
  TIdStackLocalAddressList addresses;
  GetLocalAddressList(addresses);
  if (addresses.Count() == 0) return;
  list.BeginUpdate();
  try {
    for (int32_t i = 0; i < addresses.Count(); ++i)
      if (addresses.Addresses(i).IPVersion() == Id_IPv4) list.Add(addresses.Addresses(i).IPAddress());
  } catch (...) {
    // Add may throw, and EndUpdate has to match BeginUpdate on that path too, or the list would
    // stay in update mode.
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

// The reference is to one list kept in the stack object, and the next call clears and refills it,
// so copy what has to outlast that.
TStrings& TIdStack::LocalAddresses() {
  if (!FLocalAddresses) FLocalAddresses = std::make_unique<TStringList>();
  FLocalAddresses->Clear();
  AddLocalAddressesToList(*FLocalAddresses);
  return *FLocalAddresses;
}

// Gives the first IPv4 address in the order GetLocalAddressList reports them, or an empty string
// when there is none, even if the machine has IPv6 addresses.
String TIdStack::LocalAddress() {
  TIdStackLocalAddressList addresses;
  GetLocalAddressList(addresses);
  for (int32_t i = 0; i < addresses.Count(); ++i)
    if (addresses.Addresses(i).IPVersion() == Id_IPv4) return addresses.Addresses(i).IPAddress();
  return {};
}

}  // namespace nyx
