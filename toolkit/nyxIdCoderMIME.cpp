/*
 * Supplies the Base64 alphabet, fill character and shared decode table to the table coders, which
 * do the work.
 */
#include "toolkit/nyxIdCoderMIME.h"

#include <algorithm>
#include <cstring>

namespace nyx {

const TIdDecodeTable& GBase64DecodeTable() {
  // Built once, on the first call; C++ makes that initialization thread-safe.
  static const TIdDecodeTable table = MakeDecodeTable(GBase64CodeTable);
  return table;
}

TIdEncoderMIME::TIdEncoderMIME(TComponent* owner) : TIdEncoderClass(owner) {
  std::memcpy(FCodingTable.data(), GBase64CodeTable, 64);
  FFillChar = '=';
}

TIdDecoderMIME::TIdDecoderMIME(TComponent* owner) : TIdDecoderClass(owner) {
  FCodingTable.assign(GBase64CodeTable, GBase64CodeTable + 64);
  FDecodeTable = GBase64DecodeTable();
  FFillChar = '=';
}

}  // namespace nyx
