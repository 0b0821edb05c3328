// TnyxWSHeadLines: the lines of an HTTP head a connection keeps after its
// handshake (the request's header list, the answer's lines), held as a list
// while the handshake builds or reads them, then folded into one string so
// an idle connection does not keep a list object and a string per line.
//
// Get() gives the list, made on first use (again from the folded text after
// Fold), from any thread: racing first calls make one list each and the
// first stored wins. Fold runs on the thread that owns the handshake while
// no other thread can reach the lines, and folds only a list whose text
// says everything: default settings, no objects, no line break inside a
// line. A list folded and made again reads as before.
#pragma once

#include <atomic>

#include "platform/FirstUse.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxIdHeaderList.h"

namespace nyx {

namespace headlines {
// Whether aList says nothing its lines would not (see Fold).
bool Foldable(const TStringList& aList);
bool Foldable(const TIdHeaderList& aList);
// aList's lines, each ended by '\n'.
String FoldedText(const TStrings& aList);
// Appends the lines of aText (as FoldedText made it) to aList.
void Unfold(std::string_view aText, TStrings& aList);
}  // namespace headlines

template <class TList>
class TnyxWSHeadLines {
 public:
  TnyxWSHeadLines() = default;
  TnyxWSHeadLines(const TnyxWSHeadLines&) = delete;
  TnyxWSHeadLines& operator=(const TnyxWSHeadLines&) = delete;
  ~TnyxWSHeadLines() { delete FList.load(std::memory_order_acquire); }

  TList* Get() const {
    return &MadeOnFirstUse(FList, [this] {
      auto made = std::make_unique<TList>();
      headlines::Unfold(FText, *made);
      return made;
    });
  }
  // The list while it is made, else nullptr (nothing is made here).
  TList* IfMade() const { return FList.load(std::memory_order_acquire); }
  // Lists given out before are freed: only the owning thread, with no
  // other thread reaching the lines, calls this.
  void Fold() {
    TList* list = FList.load(std::memory_order_acquire);
    if (!list || !headlines::Foldable(*list)) return;
    String text = headlines::FoldedText(*list);
    FList.store(nullptr, std::memory_order_release);
    delete list;
    FText = std::move(text);
    FText.shrink_to_fit();
  }

 private:
  mutable std::atomic<TList*> FList{nullptr};
  String FText;  // the folded lines; written only by Fold
};

}  // namespace nyx
