/*
 * Routes a conversion to the coder that accepts the character set's name, and to a hook when the
 * list yields none. Decoding and encoding share the look-up through FindHeaderCoder but fail
 * differently: one returns false, the other raises. The list holds bare pointers to static
 * instances, which it never deletes and compares by address.
 */
#include "toolkit/nyxIdHeaderCoderBase.h"

#include <algorithm>

#include "toolkit/nyxIdHeaderCoder2022JP.h"
#include "toolkit/nyxIdHeaderCoderFw.h"
#include "toolkit/nyxIdHeaderCoderPlain.h"

namespace nyx {

String TIdHeaderCoder::Decode(const String&, const TIdBytes&) const { return {}; }
TIdBytes TIdHeaderCoder::Encode(const String&, const String&) const { return {}; }
bool TIdHeaderCoder::CanHandle(const String&) const { return false; }

const TIdHeaderCoder* TIdHeaderCoder::Class() {
  static const TIdHeaderCoder instance;
  return &instance;
}

TIdHeaderCoderClass TIdHeaderCoderList::ByCharSet(const String& aCharSet) const {
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
    if ((*it)->CanHandle(aCharSet)) return *it;
  return nullptr;
}

bool TIdHeaderCoderList::Contains(TIdHeaderCoderClass aCoder) const {
  return std::find(FItems.begin(), FItems.end(), aCoder) != FItems.end();
}

void TIdHeaderCoderList::Add(TIdHeaderCoderClass aCoder) {
  // Adding a listed class again leaves its place unchanged; to make it answer first, remove it and
  // then add it.
  if (aCoder && !Contains(aCoder)) FItems.push_back(aCoder);
}

void TIdHeaderCoderList::Remove(TIdHeaderCoderClass aCoder) {
  FItems.erase(std::remove(FItems.begin(), FItems.end(), aCoder), FItems.end());
}

// Built on first use: a static library's linker would drop registrations
// made by static initialisers of modules nobody references.
TIdHeaderCoderList& GHeaderCoderList() {
  // The list is never deleted, so it stays usable while other statics are destroyed. The lambda
  // adds through l because AddHeaderCoder would re-enter this initialisation.
  static TIdHeaderCoderList* list = [] {
    auto* l = new TIdHeaderCoderList;
    l->Add(TIdHeaderCoderPlain::Class());
    l->Add(TIdHeaderCoder2022JP::Class());
    l->Add(TIdHeaderCoderFw::Class());
    return l;
  }();
  return *list;
}

void AddHeaderCoder(TIdHeaderCoderClass aCoder) { GHeaderCoderList().Add(aCoder); }
void RemoveHeaderCoder(TIdHeaderCoderClass aCoder) { GHeaderCoderList().Remove(aCoder); }
TIdHeaderCoderClass FindHeaderCoder(const String& aCharSet) { return GHeaderCoderList().ByCharSet(aCharSet); }

THeaderDecodingNeededEvent HeaderDecodingNeeded;
THeaderEncodingNeededEvent HeaderEncodingNeeded;

bool DecodeHeaderBytes(const String& aCharSet, const TIdBytes& aData, String& aResult) {
  if (TIdHeaderCoderClass coder = FindHeaderCoder(aCharSet)) {
    // The coder's answer is final: an empty result still counts as handled, and the hook is not
    // asked.
    aResult = coder->Decode(aCharSet, aData);
    return true;
  }
  aResult.clear();
  bool handled = false;
  if (HeaderDecodingNeeded) HeaderDecodingNeeded(aCharSet, aData, aResult, handled);
  return handled;
}

TIdBytes EncodeHeaderBytes(const String& aCharSet, const String& aData) {
  if (TIdHeaderCoderClass coder = FindHeaderCoder(aCharSet)) return coder->Encode(aCharSet, aData);
  TIdBytes result;
  bool handled = false;
  // The hook must set its flag; octets written without it are discarded by the raise below.
  if (HeaderEncodingNeeded) HeaderEncodingNeeded(aCharSet, aData, result, handled);
  if (!handled) EIdHeaderEncodeError::Toss("Could not encode header data using charset \"" + aCharSet + "\"");
  return result;
}

}  // namespace nyx
