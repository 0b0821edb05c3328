/*
 * Converts between a reply and its wire lines, where the code takes three characters, a separator
 * the fourth, and text the rest. Reading "250-a", "250 b" gives code 250 with texts "a" and "b";
 * formatting yields the same two lines.
 */
#include "framework/nyxIdReplyRFC.h"

namespace nyx {

TStrings& TIdReplyRFC::GetFormattedReply() {
  TStrings& out = ResetFormattedReply();
  const int32_t code = NumericCode();
  if (code < 1) {
    out.Assign(*FText);
    return out;
  }
  const String codeText = IntToStr(code);
  const int n = FText->Count();
  if (n == 0) {
    out.Add(codeText);
    return out;
  }
  for (int i = 0; i < n; ++i) out.Add(codeText + (i < n - 1 ? "-" : " ") + FText->Get(i));
  return out;
}

void TIdReplyRFC::SetFormattedReply(const TStrings& AValue) {
  // Also empties the reply when there are no lines, or when SetCode then raises on a first line
  // such as "abc".
  Clear();
  if (AValue.Count() == 0) return;
  SetCode(Trim(Copy(AValue.Get(0), 0, 3)));
  for (int i = 0; i < AValue.Count(); ++i) FText->Add(Copy(AValue.Get(i), 4));
}

bool TIdReplyRFC::IsEndMarker(const String& ALine) const { return ALine.size() < 4 || ALine[3] == ' '; }

void TIdReplyRFC::RaiseReplyError() { throw EIdReplyRFCError(NumericCode(), FText->Text()); }

// Text without a code counts as a reply here, unlike in the base class.
bool TIdReplyRFC::ReplyExists() const { return NumericCode() >= 1 || FText->Count() > 0; }

bool TIdReplyRFC::IsValidReplyCode(const String& ACode) const {
  // Lets SetCode accept a blank code, as from a first line starting with three spaces.
  if (Trim(ACode).empty()) return true;
  int32_t n = StrToIntDef(ACode, 0);
  return n >= 100 && n <= 999;
}

void TIdReplyRFC::AssignTo(TPersistent* ADest) const {
  auto* dest = dynamic_cast<TIdReplyRFC*>(ADest);
  if (!dest) {
    TIdReply::AssignTo(ADest);
    return;
  }
  // An empty source reply has NumericCode 0, whose text "0" is no valid
  // code: copy the empty code instead of raising.
  const int32_t code = NumericCode();
  dest->SetCode(code >= 1 ? IntToStr(code) : String());
  dest->FText->Assign(*FText);
}

}  // namespace nyx
