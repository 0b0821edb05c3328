// TIdMimeTable: file extensions to MIME types and back, from a built-in list.
//
// The HTTP server takes the content type of a served file from it, the
// multipart form-data stream the type of an attached file. The table never
// reads the operating system's type lists (LoadTypesFromOS is carried along
// without effect), so a server answers the same on every machine.
//
// Owns its two lists. Not thread-safe: a table shared between threads is
// filled first (AutoFill) and then only read. AddMimeType raises EIdException
// with ARaiseOnError; lookups never raise.
#pragma once

#include <functional>
#include <memory>

#include "framework/nyxIdException.h"
#include "platform/StringList.h"

namespace nyx {

class TIdMimeTable : public TObject {
  NYX_CLASSNAME(TIdMimeTable)
 public:
  explicit TIdMimeTable(bool AutoFill = true);
  ~TIdMimeTable() override;

  // With OnBuildCache assigned, only the handler runs; otherwise an empty
  // table is filled from the built-in list.
  virtual void BuildCache();
  virtual void FillFromBuiltInList();

  // Ext gets a leading "." when it lacks one; both are stored lower-cased.
  // With ARaiseOnError, raises "Extension is empty", "Mimetype is empty" or
  // "Extension already exits"; without, such entries are skipped.
  void AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError = true);
  // Clears the table and adds every "ext<sep>type" line (the first line of an
  // extension wins; lines without the separator are skipped).
  void LoadFromStrings(const TStrings& AStrings, char MimeSeparator = '=');
  void SaveToStrings(TStrings& AStrings, char MimeSeparator = '=') const;

  // The type of the file's extension; "application/octet-stream" when unknown.
  String GetFileMIMEType(const String& AFileName);
  // The first extension (with its dot) of that type; empty when none.
  String GetDefaultFileExt(const String& MIMEType);

  // GetFileMIMEType of a filled table made for the call.
  static String MIMETypeOfFile(const String& AFileName);

  bool LoadTypesFromOS() const { return FLoadTypesFromOS; }
  void SetLoadTypesFromOS(bool value) { FLoadTypesFromOS = value; }
  int Count() const { return FFileExt->Count(); }

  std::function<void(TObject* Sender)> OnBuildCache;

 protected:
  bool FLoadTypesFromOS = true;
  std::unique_ptr<TStringList> FMIMEList;
  std::unique_ptr<TStringList> FFileExt;
};

}  // namespace nyx
