/*
 * Builds the two client messages of an NTLM exchange and the DES responses they carry. Each
 * message starts as a zero-filled header of fixed size; numbers are written into it at fixed
 * offsets, and PutField appends the variable data behind it. For the responses a password becomes
 * a 16-octet hash, which Respond cuts into three DES keys over the same challenge. That challenge
 * comes out of the server's type 2 message through NTLMType2Challenge and goes into
 * BuildNTLMType3Message as ANonce.
 */
#include "http/nyxIdNTLM.h"

#include <algorithm>
#include <cstring>

#include "framework/nyxIdTextEncoding.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdFIPS.h"
#include "toolkit/nyxIdHashMessageDigest.h"
#include "toolkit/nyxIdSSLOpenSSLContext.h"
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

namespace nyx {

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr int kDESEncrypt = 1;

// Little-endian: 0x1234 is stored as 34 12. Bits above the sixteenth are dropped, so PutField
// checks the range first.
void PutU16(TIdBytes& AMsg, size_t AAt, size_t AValue) {
  AMsg[AAt] = uint8_t(AValue);
  AMsg[AAt + 1] = uint8_t(AValue >> 8);
}

void PutU32(TIdBytes& AMsg, size_t AAt, uint32_t AValue) {
  for (int i = 0; i < 4; ++i) AMsg[AAt + size_t(i)] = uint8_t(AValue >> (8 * i));
}

// A security buffer (length, the same maximum length, offset) at AAt whose
// data is appended to the message.
void PutField(TIdBytes& AMsg, size_t AAt, const TIdBytes& AData) {
  // Both length and offset must fit their fields.
  if (AData.size() > 0xFFFF || AMsg.size() > 0xFFFF) throw EIdNTLMException(RSNTLMFieldTooLong);
  PutU16(AMsg, AAt, AData.size());
  PutU16(AMsg, AAt + 2, AData.size());
  // The offset is the message size before the insert below, so this line must come first. The
  // first field behind a 32-octet header gets offset 32.
  PutU32(AMsg, AAt + 4, uint32_t(AMsg.size()));
  AMsg.insert(AMsg.end(), AData.begin(), AData.end());
}

TIdBytes Header(size_t ASize, uint32_t AType) {
  TIdBytes msg(ASize, 0);
  std::copy(std::begin(kSignature), std::end(kSignature), msg.begin());
  PutU32(msg, 8, AType);
  return msg;
}

void EnsureOpenSSL() {
  if (!IsOpenSSLLoaded() && !LoadAndInitOpenSSL())
    throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
}

// Encrypts the 8 octets AData with the 7-octet key AKey7: its 56 bits spread
// over 8 octets, 7 bits each, with odd parity in the low bit.
void DESEncrypt(const uint8_t* AKey7, const uint8_t* AData, uint8_t* AOut) {
  DES_cblock key;
  key[0] = AKey7[0];
  // Octet i takes the low i bits of the previous key octet on top, then the high bits of its own:
  // AKey7[0] = 0x01 puts 0x80 into key[1]. The lowest bit is repeated in the next octet, so parity
  // may overwrite it here.
  for (int i = 1; i < 7; ++i) key[i] = uint8_t((AKey7[i - 1] << (8 - i)) | (AKey7[i] >> i));
  key[7] = uint8_t(AKey7[6] << 1);
  OpenSSL::DES_set_odd_parity(&key);
  DES_key_schedule schedule;
  OpenSSL::DES_set_key(&key, &schedule);
  DES_cblock in, out;
  std::memcpy(in, AData, 8);
  OpenSSL::DES_ecb_encrypt(&in, &out, &schedule, kDESEncrypt);
  std::memcpy(AOut, out, 8);
  std::memset(&schedule, 0, sizeof schedule);
}

// The 16-octet hash padded to 21 octets, as three keys over the challenge.
TIdBytes Respond(TIdBytes AHash, std::span<const uint8_t> AChallenge) {
  // DESEncrypt reads eight octets without a length of its own, so the size is settled here.
  if (AChallenge.size() != 8) throw EIdNTLMException(RSNTLMBadType2Message);
  EnsureOpenSSL();
  // The third key starts at octet 14: the last two hash octets, then five zeros.
  AHash.resize(21, 0);
  TIdBytes response(24);
  for (size_t i = 0; i < 3; ++i) DESEncrypt(&AHash[7 * i], AChallenge.data(), &response[8 * i]);
  return response;
}

}  // namespace

void SplitDomainUserName(const String& AUserName, String& VUserName, String& VDomain) {
  size_t slash = AUserName.find('\\');
  if (slash == String::npos) {
    VDomain.clear();
    VUserName = AUserName;
  } else {
    // VDomain is written before AUserName is read again, so the two must not be the same object.
    VDomain = AUserName.substr(0, slash);
    VUserName = AUserName.substr(slash + 1);
  }
}

String BuildNTLMType1Message(const String& ADomain, const String& AHost) {
  // 32 octets: signature 8, type 4, flags 4, and two 8-octet security buffers at 16 and 24.
  TIdBytes msg = Header(32, 1);
  PutU32(msg, 12, NTLMType1Flags);
  PutField(msg, 16, GetEncodingASCII()->GetBytes(UpperCase(ADomain)));
  PutField(msg, 24, GetEncodingASCII()->GetBytes(UpperCase(AHost)));
  return TIdEncoderMIME::EncodeBytes(msg);
}

String BuildNTLMType3Message(const String& ADomain, const String& AHost, const String& AUsername,
                             const String& APassword, std::span<const uint8_t> ANonce) {
  TIdBytes lm = NTLMLMResponse(APassword, ANonce);
  TIdBytes nt = NTLMNTResponse(APassword, ANonce);
  const IIdTextEncodingPtr& utf16 = GetEncodingUTF16LE();
  // 64 octets: 12 for signature and type, six security buffers from 12 to 59, and the flags at 60.
  TIdBytes msg = Header(64, 3);
  PutField(msg, 12, lm);
  PutField(msg, 20, nt);
  PutField(msg, 28, utf16->GetBytes(UpperCase(ADomain)));
  PutField(msg, 36, utf16->GetBytes(AUsername));
  PutField(msg, 44, utf16->GetBytes(UpperCase(AHost)));
  // The session key is empty, yet its buffer still carries an offset, the end of the message.
  PutField(msg, 52, {});
  PutU32(msg, 60, NTLMType3Flags);
  return TIdEncoderMIME::EncodeBytes(msg);
}

TIdBytes NTLMType2Challenge(std::span<const uint8_t> AMessage) {
  // A challenge read from anything else would only give a refused answer.
  if (AMessage.size() < NTLMType2MinSize ||
      !std::equal(std::begin(kSignature), std::end(kSignature), AMessage.begin()) || AMessage[8] != 2 ||
      AMessage[9] != 0 || AMessage[10] != 0 || AMessage[11] != 0)
    throw EIdNTLMException(RSNTLMBadType2Message);
  return TIdBytes(AMessage.begin() + 24, AMessage.begin() + 32);
}

TIdBytes NTLMLMHash(const String& APassword) {
  static constexpr uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  TIdBytes password(14, 0);
  String upper = UpperCase(APassword);
  // Longer passwords are cut at 14 octets, shorter ones keep the zero padding: "abcdefgh" gives
  // the keys "ABCDEFG" and "H" with six zeros.
  std::copy_n(upper.begin(), std::min<size_t>(upper.size(), 14), password.begin());
  EnsureOpenSSL();
  TIdBytes hash(16);
  DESEncrypt(&password[0], kMagic, &hash[0]);
  DESEncrypt(&password[7], kMagic, &hash[8]);
  return hash;
}

TIdBytes NTLMNTHash(const String& APassword) {
  CheckFIPSAllowsMD4();
  TIdMD4Engine md4;
  // The password's case is kept, unlike in the LM hash.
  md4.Update(GetEncodingUTF16LE()->GetBytes(APassword));
  return md4.Final();
}

TIdBytes NTLMLMResponse(const String& APassword, std::span<const uint8_t> AChallenge) {
  return Respond(NTLMLMHash(APassword), AChallenge);
}

TIdBytes NTLMNTResponse(const String& APassword, std::span<const uint8_t> AChallenge) {
  return Respond(NTLMNTHash(APassword), AChallenge);
}

}  // namespace nyx
