/*
 * Tests the table that maps file extensions to MIME types, both ways. The default constructor
 * fills it with the built-in list and false leaves it empty, which lets the tests see how entries
 * are added, loaded and built on demand.
 */
#include <gtest/gtest.h>

#include "toolkit/nyxIdMimeTable.h"

using namespace nyx;

TEST(MimeTable, BuiltInLookups) {
  TIdMimeTable table;
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"INDEX.HTML", "text/html"},
      {"a.htm", "text/html"},
      {"style.css", "text/css"},
      {"app.js", "text/javascript"},
      {"logo.png", "image/x-png"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpe", "image/jpeg"},
      {"song.mp3", "audio/x-mpg"},
      {"list.m3u", "audio/mpegurl"},
      {"clip.mp4", "video/mpeg"},
      {"a.mjf", "audio/x-vnd.audioexplosion.mjuicemediafile"},
      {"a.xbm", "image/xbm"},
      {"a.asx", "video/x-ms-asf"},
      {"a.cpt", "image/x-corelphotopaint"},
      {"a.zip", "application/x-zip-compressed"},
      {"a.shtml", "server-parsed-html"},
      {"/srv/www/page.mht", "message/rfc822"},
      {"data.json", "application/octet-stream"},
      {"font.woff", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // Only the extension of the last path part counts, in any case, so dir.d/README has none.
  // Unknown and missing extensions give application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(table.GetFileMIMEType(c.file), c.type) << c.file;
  EXPECT_EQ(TIdMimeTable::MIMETypeOfFile("x.PDF"), "application/pdf");
}

// The way back from type to extension ignores case too. A type may have several extensions, of
// which one is returned; an unknown type gives empty text.
TEST(MimeTable, DefaultExtension) {
  TIdMimeTable table;
  EXPECT_EQ(table.GetDefaultFileExt("image/jpeg"), ".jpg");
  EXPECT_EQ(table.GetDefaultFileExt("TEXT/HTML"), ".htm");
  EXPECT_EQ(table.GetDefaultFileExt("no/such"), "");
}

TEST(MimeTable, SaveGivesEveryExtensionOnceInListOrder) {
  TIdMimeTable table;
  TStringList lines;
  table.SaveToStrings(lines);
  // Must be changed together with the built-in list, since it catches a row lost or added by
  // mistake.
  ASSERT_EQ(lines.Count(), 372);
  EXPECT_EQ(lines[0], ".nml=animation/narrative");
  EXPECT_EQ(lines[371], ".mht=message/rfc822");
  TStringList exts;
  for (int i = 0; i < lines.Count(); ++i) exts.Add(lines.Names(i));
  // Sorting brings equal extensions next to each other, so comparing neighbours is enough to find
  // a repeat.
  exts.Sort();
  for (int i = 1; i < exts.Count(); ++i) EXPECT_NE(exts[i - 1], exts[i]);

  TStringList colon;
  table.SaveToStrings(colon, ':');
  EXPECT_EQ(colon[1], ".aac:audio/mp4");
}

TEST(MimeTable, AddMimeType) {
  TIdMimeTable table(false);
  EXPECT_EQ(table.Count(), 0);
  // Entries are brought to one form when added: JSON becomes .json, and the type goes to lower
  // case.
  table.AddMimeType("JSON", "Application/JSON");
  EXPECT_EQ(table.GetFileMIMEType("a.json"), "application/json");

  struct Case {
    const char *ext, *type, *message;
  } errors[] = {{"", "a/b", "Extension is empty"}, {".x", "", "Mimetype is empty"}, {".json", "a/b", "Extension already exits"}};
  for (const auto& c : errors) {
    try {
      // The last argument decides what a refused entry does: true raises with the message, false
      // skips it. Either way the first entry for an extension stays.
      table.AddMimeType(c.ext, c.type, true);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const EIdException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    table.AddMimeType(c.ext, c.type, false);  // silently skipped
  }
  EXPECT_EQ(table.GetFileMIMEType("a.json"), "application/json");
  EXPECT_EQ(table.Count(), 1);
}

TEST(MimeTable, LoadFromStringsAndBuildCache) {
  TIdMimeTable table(false);
  // Two of the six lines survive. The extension gets its dot and lower case, the second .a loses
  // to the first, and lines without a separator, extension or type are dropped.
  TStringList lines{".A=x/a", "b=x/b", "no separator", ".a=x/other", "=x/empty", ".c="};
  table.LoadFromStrings(lines);
  TStringList saved;
  table.SaveToStrings(saved);
  EXPECT_EQ(saved.Text(), ".a=x/a\r\n.b=x/b\r\n");

  // A miss fills the table only when it is empty; a handler replaces the fill.
  EXPECT_EQ(table.GetFileMIMEType("x.html"), "application/octet-stream");
  int calls = 0;
  TIdMimeTable custom(false);
  custom.OnBuildCache = [&](TObject* sender) {
    ++calls;
    // Passes false because the handler runs again on the second miss, when .q is already in the
    // table; with true that would raise.
    static_cast<TIdMimeTable*>(sender)->AddMimeType(".q", "x/q", false);
  };
  EXPECT_EQ(custom.GetFileMIMEType("f.q"), "x/q");
  EXPECT_EQ(custom.GetFileMIMEType("f.html"), "application/octet-stream");
  // One call for each miss: f.q finds the table empty, and f.html is missed even though .q is
  // there by then.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(TIdMimeTable(false).GetFileMIMEType("f.html"), "text/html");
}
