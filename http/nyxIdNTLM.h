// NTLM version 1 messages for the in-process "NTLM" scheme (MS-NLMP): the
// negotiate (type 1) and authenticate (type 3) messages, the LM and NT
// responses (DES from the run-time loaded OpenSSL, native MD4), and the
// server challenge read from a challenge (type 2) message.
//
// NTLMv1 only, without extended session security: a server that insists on
// NTLMv2 refuses these answers. The LM password is upper-cased (ASCII
// letters) and taken as UTF-8, the system code page here.
//
// The routines keep no state; any thread. The DES routines load OpenSSL on
// first use and raise EIdOSSLCouldNotLoadSSLLibrary when it cannot be loaded.
#pragma once

#include <cstdint>
#include <span>

#include "framework/nyxIdException.h"
#include "framework/nyxIdGlobal.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdNTLMException, EIdException);

inline constexpr const char* RSNTLMBadType2Message = "Invalid NTLM challenge message";
inline constexpr const char* RSNTLMFieldTooLong = "NTLM message field too long";

// The flags each message carries (MS-NLMP section 2.2.2.5).
inline constexpr uint32_t NTLMType1Flags = 0x0000B207;
inline constexpr uint32_t NTLMType3Flags = 0x00018205;
// Octets of a type-2 message that are read; a shorter one is refused.
inline constexpr size_t NTLMType2MinSize = 48;

// "DOMAIN\user": VDomain := the part before the first "\" (empty without
// one), VUserName := the rest (the whole name without one).
void SplitDomainUserName(const String& AUserName, String& VUserName, String& VDomain);

// Base64 of a type-1 message: domain and workstation upper-cased, ASCII.
String BuildNTLMType1Message(const String& ADomain, const String& AHost);
// Base64 of a type-3 message answering the 8-octet server challenge ANonce.
String BuildNTLMType3Message(const String& ADomain, const String& AHost, const String& AUsername,
                             const String& APassword, std::span<const uint8_t> ANonce);

// The 8-octet server challenge of a type-2 message: the signature and type
// are checked, the challenge read at offset 24. Raises EIdNTLMException
// (RSNTLMBadType2Message) for anything shorter than 48 octets or not a type 2.
TIdBytes NTLMType2Challenge(std::span<const uint8_t> AMessage);

// LMOWFv1 / NTOWFv1 (16 octets) and the 24-octet responses to a challenge
// (MS-NLMP section 3.3.1).
TIdBytes NTLMLMHash(const String& APassword);
TIdBytes NTLMNTHash(const String& APassword);
TIdBytes NTLMLMResponse(const String& APassword, std::span<const uint8_t> AChallenge);
TIdBytes NTLMNTResponse(const String& APassword, std::span<const uint8_t> AChallenge);

}  // namespace nyx
