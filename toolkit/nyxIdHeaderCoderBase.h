// Header coders: the process-wide registry that turns header text into the
// octets of a named character set and back, for the RFC 2047 word coder.
//
// A coder "class" is a stateless object with three operations (Decode,
// Encode, CanHandle); TIdHeaderCoderClass points at the one shared instance
// of a class (TIdHeaderCoderPlain::Class() ...). The list asks its classes
// from the last added to the first, so the general coder, added last,
// answers every look-up while it is registered.
//
// The process-wide list holds the built-in coders (plain, ISO-2022-JP,
// general, in that order) from its first use on; it is changed only at
// start-up and shut-down, so look-ups take no lock. The fall-back hooks are
// empty by default and are set, like the list, before use.
// EncodeHeaderBytes raises EIdHeaderEncodeError when nothing handles the
// character set; DecodeHeaderBytes never raises.
#pragma once

#include <functional>
#include <vector>

#include "framework/nyxIdException.h"
#include "framework/nyxIdGlobal.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdHeaderEncodeError, EIdException);

class TIdHeaderCoder {
 public:
  virtual ~TIdHeaderCoder() = default;
  // The octets read in the character set as text; the base gives "".
  virtual String Decode(const String& aCharSet, const TIdBytes& aData) const;
  // The text as octets of the character set; the base gives none.
  virtual TIdBytes Encode(const String& aCharSet, const String& aData) const;
  virtual bool CanHandle(const String& aCharSet) const;

  static const TIdHeaderCoder* Class();
};

using TIdHeaderCoderClass = const TIdHeaderCoder*;

// Gives a coder class its one shared instance.
template <class Self>
class TIdHeaderCoderOf : public TIdHeaderCoder {
 public:
  static TIdHeaderCoderClass Class() {
    static const Self instance;
    return &instance;
  }
};

class TIdHeaderCoderList {
 public:
  // The last added class whose CanHandle is true; nullptr when none.
  TIdHeaderCoderClass ByCharSet(const String& aCharSet) const;
  void Add(TIdHeaderCoderClass aCoder);
  void Remove(TIdHeaderCoderClass aCoder);
  bool Contains(TIdHeaderCoderClass aCoder) const;
  int32_t Count() const { return int32_t(FItems.size()); }

 private:
  std::vector<TIdHeaderCoderClass> FItems;
};

// The process-wide list, with the built-in coders from its first use.
TIdHeaderCoderList& GHeaderCoderList();

// Adds the class unless it is listed already; removes it.
void AddHeaderCoder(TIdHeaderCoderClass aCoder);
void RemoveHeaderCoder(TIdHeaderCoderClass aCoder);
TIdHeaderCoderClass FindHeaderCoder(const String& aCharSet);

// Fall-backs for character sets no coder handles.
using THeaderDecodingNeededEvent =
    std::function<void(const String& aCharSet, const TIdBytes& aData, String& aResult, bool& aHandled)>;
using THeaderEncodingNeededEvent =
    std::function<void(const String& aCharSet, const String& aData, TIdBytes& aResult, bool& aHandled)>;
extern THeaderDecodingNeededEvent HeaderDecodingNeeded;
extern THeaderEncodingNeededEvent HeaderEncodingNeeded;

// False (and aResult empty) when neither a coder nor the hook handled it.
bool DecodeHeaderBytes(const String& aCharSet, const TIdBytes& aData, String& aResult);
// Raises EIdHeaderEncodeError 'Could not encode header data using charset
// "<set>"' when neither a coder nor the hook handled it.
TIdBytes EncodeHeaderBytes(const String& aCharSet, const String& aData);

}  // namespace nyx
