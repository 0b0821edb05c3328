/*
 * Maps file extensions to MIME types and back, using two string lists in which equal positions
 * form a pair. Rows enter through AddMimeType, which normalizes them and refuses repeated
 * extensions; bulk loading splits text lines and passes them to it. A lookup that misses calls
 * BuildCache once and searches again, so a table made empty fills itself on first need. That
 * refill changes the lists even from what looks like a plain read, and no lock is taken here, so
 * threads sharing one table must serialize their calls.
 */
#include "toolkit/nyxIdMimeTable.h"

#include <iterator>

namespace nyx {

namespace {

// The built-in list. A repeated extension keeps its first line.
const char* const kBuiltInTypes[] = {
    ".nml=animation/narrative",
    ".aac=audio/mp4",
    ".aif=audio/x-aiff",
    ".aifc=audio/x-aiff",
    ".aiff=audio/x-aiff",
    ".au=audio/basic",
    ".gsm=audio/x-gsm",
    ".kar=audio/midi",
    ".m3u=audio/mpegurl",
    ".m4a=audio/x-mpg",
    ".mid=audio/midi",
    ".midi=audio/midi",
    ".mid=audio/x-midi",
    ".mpega=audio/x-mpg",
    ".mp2=audio/x-mpg",
    ".mp3=audio/x-mpg",
    ".mpga=audio/x-mpg",
    ".m3u=audio/x-mpegurl",
    ".pls=audio/x-scpls",
    ".qcp=audio/vnd.qcelp",
    ".ra=audio/x-realaudio",
    ".ram=audio/x-pn-realaudio",
    ".rm=audio/x-pn-realaudio",
    ".sd2=audio/x-sd2",
    ".sid=audio/prs.sid",
    ".snd=audio/basic",
    ".wav=audio/x-wav",
    ".wax=audio/x-ms-wax",
    ".wma=audio/x-ms-wma",
    ".mjf=audio/x-vnd.AudioExplosion.MjuiceMediaFile",
    ".art=image/x-jg",
    ".bmp=image/bmp",
    ".cdr=image/x-coreldraw",
    ".cdt=image/x-coreldrawtemplate",
    ".cpt=image/x-corelphotopaint",
    ".djv=image/vnd.djvu",
    ".djvu=image/vnd.djvu",
    ".gif=image/gif",
    ".ief=image/ief",
    ".ico=image/x-icon",
    ".jng=image/x-jng",
    ".jpg=image/jpeg",
    ".jpeg=image/jpeg",
    ".jpe=image/jpeg",
    ".pat=image/x-coreldrawpattern",
    ".pcx=image/pcx",
    ".pbm=image/x-portable-bitmap",
    ".pgm=image/x-portable-graymap",
    ".pict=image/x-pict",
    ".png=image/x-png",
    ".pnm=image/x-portable-anymap",
    ".pntg=image/x-macpaint",
    ".ppm=image/x-portable-pixmap",
    ".psd=image/x-psd",
    ".qtif=image/x-quicktime",
    ".ras=image/x-cmu-raster",
    ".rf=image/vnd.rn-realflash",
    ".rgb=image/x-rgb",
    ".rp=image/vnd.rn-realpix",
    ".sgi=image/x-sgi",
    ".svg=image/svg+xml",
    ".svgz=image/svg+xml",
    ".targa=image/x-targa",
    ".tif=image/x-tiff",
    ".wbmp=image/vnd.wap.wbmp",
    ".webp=image/webp",
    ".xbm=image/xbm",
    ".xbm=image/x-xbitmap",
    ".xpm=image/x-xpixmap",
    ".xwd=image/x-xwindowdump",
    ".323=text/h323",
    ".xml=text/xml",
    ".uls=text/iuls",
    ".txt=text/plain",
    ".rtx=text/richtext",
    ".wsc=text/scriptlet",
    ".rt=text/vnd.rn-realtext",
    ".htt=text/webviewhtml",
    ".htc=text/x-component",
    ".vcf=text/x-vcard",
    ".asf=video/x-ms-asf",
    ".asx=video/x-ms-asf",
    ".avi=video/x-msvideo",
    ".dl=video/dl",
    ".dv=video/dv",
    ".flc=video/flc",
    ".fli=video/fli",
    ".gl=video/gl",
    ".lsf=video/x-la-asf",
    ".lsx=video/x-la-asf",
    ".mng=video/x-mng",
    ".mp2=video/mpeg",
    ".mp3=video/mpeg",
    ".mp4=video/mpeg",
    ".mpeg=video/mpeg",
    ".mpa=video/mpeg",
    ".mpe=video/mpeg",
    ".mpg=video/mpeg",
    ".mpeg=video/x-mpeg2a",
    ".ogv=video/ogg",
    ".moov=video/quicktime",
    ".mov=video/quicktime",
    ".mxu=video/vnd.mpegurl",
    ".qt=video/quicktime",
    ".qtc=video/x-qtc",
    ".rv=video/vnd.rn-realvideo",
    ".ivf=video/x-ivf",
    ".webm=video/webm",
    ".wm=video/x-ms-wm",
    ".wmp=video/x-ms-wmp",
    ".wmv=video/x-ms-wmv",
    ".wmx=video/x-ms-wmx",
    ".wvx=video/x-ms-wvx",
    ".rms=video/vnd.rn-realvideo-secure",
    ".asx=video/x-ms-asf-plugin",
    ".movie=video/x-sgi-movie",
    ".7z=application/x-7z-compressed",
    ".a=application/x-archive",
    ".aab=application/x-authorware-bin",
    ".aam=application/x-authorware-map",
    ".aas=application/x-authorware-seg",
    ".abw=application/x-abiword",
    ".ace=application/x-ace-compressed",
    ".ai=application/postscript",
    ".alz=application/x-alz-compressed",
    ".ani=application/x-navi-animation",
    ".arj=application/x-arj",
    ".bat=application/x-msdos-program",
    ".bcpio=application/x-bcpio",
    ".boz=application/x-bzip2",
    ".bz=application/x-bzip",
    ".bz2=application/x-bzip2",
    ".cab=application/vnd.ms-cab-compressed",
    ".cat=application/vnd.ms-pki.seccat",
    ".ccn=application/x-cnc",
    ".cco=application/x-cocoa",
    ".cdf=application/x-cdf",
    ".cer=application/x-x509-ca-cert",
    ".chm=application/vnd.ms-htmlhelp",
    ".chrt=application/vnd.kde.kchart",
    ".cil=application/vnd.ms-artgalry",
    ".class=application/java-vm",
    ".com=application/x-msdos-program",
    ".clp=application/x-msclip",
    ".cpio=application/x-cpio",
    ".cpt=application/mac-compactpro",
    ".cqk=application/x-calquick",
    ".crd=application/x-mscardfile",
    ".crl=application/pkix-crl",
    ".csh=application/x-csh",
    ".dar=application/x-dar",
    ".dbf=application/x-dbase",
    ".dcr=application/x-director",
    ".deb=application/x-debian-package",
    ".dir=application/x-director",
    ".dist=application/vnd.apple.installer+xml",
    ".distz=application/vnd.apple.installer+xml",
    ".dll=application/x-msdos-program",
    ".dmg=application/x-apple-diskimage",
    ".doc=application/msword",
    ".dot=application/msword",
    ".dvi=application/x-dvi",
    ".dxr=application/x-director",
    ".ebk=application/x-expandedbook",
    ".eps=application/postscript",
    ".evy=application/envoy",
    ".exe=application/x-msdos-program",
    ".fdf=application/vnd.fdf",
    ".fif=application/fractals",
    ".flm=application/vnd.kde.kivio",
    ".fml=application/x-file-mirror-list",
    ".gzip=application/x-gzip",
    ".gnumeric=application/x-gnumeric",
    ".gtar=application/x-gtar",
    ".gz=application/x-gzip",
    ".gz=application/gzip",
    ".hdf=application/x-hdf",
    ".hlp=application/winhlp",
    ".hpf=application/x-icq-hpf",
    ".hqx=application/mac-binhex40",
    ".hta=application/hta",
    ".ims=application/vnd.ms-ims",
    ".ins=application/x-internet-signup",
    ".iii=application/x-iphone",
    ".iso=application/x-iso9660-image",
    ".jar=application/java-archive",
    ".karbon=application/vnd.kde.karbon",
    ".kfo=application/vnd.kde.kformula",
    ".kon=application/vnd.kde.kontour",
    ".kpr=application/vnd.kde.kpresenter",
    ".kpt=application/vnd.kde.kpresenter",
    ".kwd=application/vnd.kde.kword",
    ".kwt=application/vnd.kde.kword",
    ".latex=application/x-latex",
    ".lha=application/x-lzh",
    ".lcc=application/fastman",
    ".lrm=application/vnd.ms-lrm",
    ".lz=application/x-lzip",
    ".lzh=application/x-lzh",
    ".lzma=application/x-lzma",
    ".lzo=application/x-lzop",
    ".lzx=application/x-lzx",
    ".m13=application/x-msmediaview",
    ".m14=application/x-msmediaview",
    ".mpp=application/vnd.ms-project",
    ".mvb=application/x-msmediaview",
    ".man=application/x-troff-man",
    ".mdb=application/x-msaccess",
    ".me=application/x-troff-me",
    ".ms=application/x-troff-ms",
    ".msi=application/x-msi",
    ".mpkg=application/vnd.apple.installer+xml",
    ".mny=application/x-msmoney",
    ".nix=application/x-mix-transfer",
    ".o=application/x-object",
    ".oda=application/oda",
    ".odb=application/vnd.oasis.opendocument.database",
    ".odc=application/vnd.oasis.opendocument.chart",
    ".odf=application/vnd.oasis.opendocument.formula",
    ".odg=application/vnd.oasis.opendocument.graphics",
    ".odi=application/vnd.oasis.opendocument.image",
    ".odm=application/vnd.oasis.opendocument.text-master",
    ".odp=application/vnd.oasis.opendocument.presentation",
    ".ods=application/vnd.oasis.opendocument.spreadsheet",
    ".ogg=application/ogg",
    ".odt=application/vnd.oasis.opendocument.text",
    ".otg=application/vnd.oasis.opendocument.graphics-template",
    ".oth=application/vnd.oasis.opendocument.text-web",
    ".otp=application/vnd.oasis.opendocument.presentation-template",
    ".ots=application/vnd.oasis.opendocument.spreadsheet-template",
    ".ott=application/vnd.oasis.opendocument.text-template",
    ".p10=application/pkcs10",
    ".p12=application/x-pkcs12",
    ".p7b=application/x-pkcs7-certificates",
    ".p7m=application/pkcs7-mime",
    ".p7r=application/x-pkcs7-certreqresp",
    ".p7s=application/pkcs7-signature",
    ".package=application/vnd.autopackage",
    ".pfr=application/font-tdpfr",
    ".pkg=application/vnd.apple.installer+xml",
    ".pdf=application/pdf",
    ".pko=application/vnd.ms-pki.pko",
    ".pl=application/x-perl",
    ".pnq=application/x-icq-pnq",
    ".pot=application/mspowerpoint",
    ".pps=application/mspowerpoint",
    ".ppt=application/mspowerpoint",
    ".ppz=application/mspowerpoint",
    ".ps=application/postscript",
    ".pub=application/x-mspublisher",
    ".qpw=application/x-quattropro",
    ".qtl=application/x-quicktimeplayer",
    ".rar=application/rar",
    ".rdf=application/rdf+xml",
    ".rjs=application/vnd.rn-realsystem-rjs",
    ".rm=application/vnd.rn-realmedia",
    ".rmf=application/vnd.rmf",
    ".rmp=application/vnd.rn-rn_music_package",
    ".rmx=application/vnd.rn-realsystem-rmx",
    ".rnx=application/vnd.rn-realplayer",
    ".rpm=application/x-redhat-package-manager",
    ".rsml=application/vnd.rn-rsml",
    ".rtsp=application/x-rtsp",
    ".rss=application/rss+xml",
    ".scm=application/x-icq-scm",
    ".ser=application/java-serialized-object",
    ".scd=application/x-msschedule",
    ".sda=application/vnd.stardivision.draw",
    ".sdc=application/vnd.stardivision.calc",
    ".sdd=application/vnd.stardivision.impress",
    ".sdp=application/x-sdp",
    ".setpay=application/set-payment-initiation",
    ".setreg=application/set-registration-initiation",
    ".sh=application/x-sh",
    ".shar=application/x-shar",
    ".shw=application/presentations",
    ".sit=application/x-stuffit",
    ".sitx=application/x-stuffitx",
    ".skd=application/x-koan",
    ".skm=application/x-koan",
    ".skp=application/x-koan",
    ".skt=application/x-koan",
    ".smf=application/vnd.stardivision.math",
    ".smi=application/smil",
    ".smil=application/smil",
    ".spl=application/futuresplash",
    ".ssm=application/streamingmedia",
    ".sst=application/vnd.ms-pki.certstore",
    ".stc=application/vnd.sun.xml.calc.template",
    ".std=application/vnd.sun.xml.draw.template",
    ".sti=application/vnd.sun.xml.impress.template",
    ".stl=application/vnd.ms-pki.stl",
    ".stw=application/vnd.sun.xml.writer.template",
    ".svi=application/softvision",
    ".sv4cpio=application/x-sv4cpio",
    ".sv4crc=application/x-sv4crc",
    ".swf=application/x-shockwave-flash",
    ".swf1=application/x-shockwave-flash",
    ".sxc=application/vnd.sun.xml.calc",
    ".sxi=application/vnd.sun.xml.impress",
    ".sxm=application/vnd.sun.xml.math",
    ".sxw=application/vnd.sun.xml.writer",
    ".sxg=application/vnd.sun.xml.writer.global",
    ".t=application/x-troff",
    ".tar=application/x-tar",
    ".tcl=application/x-tcl",
    ".tex=application/x-tex",
    ".texi=application/x-texinfo",
    ".texinfo=application/x-texinfo",
    ".tbz=application/x-bzip-compressed-tar",
    ".tbz2=application/x-bzip-compressed-tar",
    ".tgz=application/x-compressed-tar",
    ".tlz=application/x-lzma-compressed-tar",
    ".tr=application/x-troff",
    ".trm=application/x-msterminal",
    ".troff=application/x-troff",
    ".tsp=application/dsptype",
    ".torrent=application/x-bittorrent",
    ".ttz=application/t-time",
    ".txz=application/x-xz-compressed-tar",
    ".udeb=application/x-debian-package",
    ".uin=application/x-icq",
    ".urls=application/x-url-list",
    ".ustar=application/x-ustar",
    ".vcd=application/x-cdlink",
    ".vor=application/vnd.stardivision.writer",
    ".vsl=application/x-cnet-vsl",
    ".wcm=application/vnd.ms-works",
    ".wb1=application/x-quattropro",
    ".wb2=application/x-quattropro",
    ".wb3=application/x-quattropro",
    ".wdb=application/vnd.ms-works",
    ".wks=application/vnd.ms-works",
    ".wmd=application/x-ms-wmd",
    ".wms=application/x-ms-wms",
    ".wmz=application/x-ms-wmz",
    ".wp5=application/wordperfect5.1",
    ".wpd=application/wordperfect",
    ".wpl=application/vnd.ms-wpl",
    ".wps=application/vnd.ms-works",
    ".wri=application/x-mswrite",
    ".xfdf=application/vnd.adobe.xfdf",
    ".xls=application/x-msexcel",
    ".xlb=application/x-msexcel",
    ".xpi=application/x-xpinstall",
    ".xps=application/vnd.ms-xpsdocument",
    ".xsd=application/vnd.sun.xml.draw",
    ".xul=application/vnd.mozilla.xul+xml",
    ".z=application/x-compress",
    ".zoo=application/x-zoo",
    ".zip=application/x-zip-compressed",
    ".zip=application/zip",
    ".wml=text/vnd.wap.wml",
    ".wmlc=application/vnd.wap.wmlc",
    ".wmls=text/vnd.wap.wmlscript",
    ".wmlsc=application/vnd.wap.wmlscriptc",
    ".asm=text/x-asm",
    ".p=text/x-pascal",
    ".pas=text/x-pascal",
    ".cs=text/x-csharp",
    ".c=text/x-csrc",
    ".c++=text/x-c++src",
    ".cpp=text/x-c++src",
    ".cxx=text/x-c++src",
    ".cc=text/x-c++src",
    ".h=text/x-chdr",
    ".h++=text/x-c++hdr",
    ".hpp=text/x-c++hdr",
    ".hxx=text/x-c++hdr",
    ".hh=text/x-c++hdr",
    ".java=text/x-java",
    ".css=text/css",
    ".js=text/javascript",
    ".js=application/javascript",
    ".htm=text/html",
    ".html=text/html",
    ".xhtml=application/xhtml+xml",
    ".xht=application/xhtml+xml",
    ".ls=text/javascript",
    ".mocha=text/javascript",
    ".shtml=server-parsed-html",
    ".sgm=text/sgml",
    ".sgml=text/sgml",
    ".mht=message/rfc822",
};
// Counts the lines as written, repeated extensions included, so a filled table holds fewer rows
// than this. Adding or removing a line means changing the number too. It also catches a forgotten
// comma, which would otherwise compile: adjacent string literals join into one, and the count
// would come out one short.
static_assert(std::size(kBuiltInTypes) == 384);

// The extension of a file name from its last dot, lower-cased; empty when
// there is none (a dot inside a folder name does not count).
String ExtractExt(const String& fileName) {
  // The last dot decides, so "backup.tar.gz" gives ".gz" and not ".tar.gz". A name that merely
  // starts with a dot counts as all extension: ".profile" gives ".profile".
  size_t dot = fileName.find_last_of('.');
  // Both separators are accepted on every platform, so a path written with backslashes is also cut
  // at its last folder.
  size_t slash = fileName.find_last_of("/\\");
  // For "site.old/readme" the dot is at 4 and the slash at 8, so the dot belongs to the folder and
  // the result is empty. The test for a missing slash has to stay: npos is the largest size_t, and
  // comparing it alone would reject plain names such as "a.txt".
  if (dot == String::npos || (slash != String::npos && slash > dot)) return {};
  // The dot stays in the result because the stored extensions begin with one. Lower case matches
  // the stored form as well, so "Photo.JPG" is searched as ".jpg".
  return LowerCase(std::string_view(fileName).substr(dot));
}

}  // namespace

// With AutoFill false the table starts empty and costs nothing until a lookup misses. That leaves
// the caller time to assign OnBuildCache, or to load its own rows, before the built-in list would
// be used.
TIdMimeTable::TIdMimeTable(bool AutoFill)
    : FMIMEList(std::make_unique<TStringList>()), FFileExt(std::make_unique<TStringList>()) {
  if (AutoFill) BuildCache();
}

TIdMimeTable::~TIdMimeTable() = default;

void TIdMimeTable::BuildCache() {
  // A handler replaces the built-in list entirely, even if it adds nothing. It runs again at each
  // lookup that misses, so it must cope with rows it added earlier: AddMimeType raises on a
  // repeated extension when asked to raise. It must not look up an unknown extension or type in
  // this same table either, since that miss would call the handler again without end.
  if (OnBuildCache) {
    OnBuildCache(this);
    return;
  }
  // Filling happens just when the table is empty, so a miss on a filled table does not reload it
  // and rows added by hand are not wiped. The other side of this rule is that a single AddMimeType
  // on an empty table keeps the built-in list out: after adding ".foo" alone, a lookup of "a.txt"
  // gives the fallback type.
  if (FFileExt->Count() == 0) FillFromBuiltInList();
}

void TIdMimeTable::FillFromBuiltInList() {
  TStringList lines;
  for (const char* line : kBuiltInTypes) lines.Add(line);
  // Goes through the same path as a caller's own list, so the built-in lines get the same
  // lower-casing and duplicate handling. LoadFromStrings clears the table first, so a direct call
  // to this method discards whatever rows were there.
  LoadFromStrings(lines, '=');
}

void TIdMimeTable::AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError) {
  String ext = LowerCase(Ext);
  // Types are stored in lower case too, so the mixed-case type listed for ".mjf" is kept and
  // returned as "audio/x-vnd.audioexplosion.mjuicemediafile".
  String type = LowerCase(MIMEType);
  // Must come before the look at ext[0] below, which needs at least one character. With
  // ARaiseOnError false, a bad or repeated row is skipped without a word and the table stays as it
  // was.
  if (ext.empty()) {
    if (ARaiseOnError) EIdException::Toss("Extension is empty");
    return;
  }
  if (type.empty()) {
    if (ARaiseOnError) EIdException::Toss("Mimetype is empty");
    return;
  }
  // The dot is added before the duplicate search, so "TXT" and ".txt" both become ".txt" and count
  // as the same extension.
  if (ext[0] != '.') ext.insert(0, 1, '.');
  // The first row for an extension wins and is not overwritten. In the built-in list ".mp3"
  // therefore stays "audio/x-mpg", and its later "video/mpeg" line is ignored. To change the type
  // of a known extension, load a list in which the wanted line comes first.
  if (FFileExt->IndexOf(ext) >= 0) {
    if (ARaiseOnError) EIdException::Toss("Extension already exits");
    return;
  }
  // Both additions belong together and must keep the order of insertion. Sorting one list, or
  // adding to just one of them, would pair extensions with the wrong types in both lookups and in
  // SaveToStrings.
  FFileExt->Add(ext);
  FMIMEList->Add(type);
}

void TIdMimeTable::LoadFromStrings(const TStrings& AStrings, char MimeSeparator) {
  // Loading replaces the table and does not merge into it. If no line of AStrings can be used, the
  // table ends up empty, and the next lookup that misses calls BuildCache, which without a handler
  // brings in the built-in list.
  FFileExt->Clear();
  FMIMEList->Clear();
  for (int i = 0; i < AStrings.Count(); ++i) {
    const String& line = AStrings[i];
    // The first separator splits the line, and any later one stays in the type: "a=b=c" gives the
    // extension ".a" and the type "b=c". Spaces around the separator are not trimmed and become
    // part of the two texts.
    size_t sep = line.find(MimeSeparator);
    if (sep == String::npos) continue;
    // False lets one bad line pass without stopping the load. "=text/plain" has an empty extension
    // and ".txt=" an empty type; both are dropped, as are repeated extensions, and reading goes on
    // with the next line.
    AddMimeType(LowerCase(std::string_view(line).substr(0, sep)), line.substr(sep + 1), false);
  }
}

void TIdMimeTable::SaveToStrings(TStrings& AStrings, char MimeSeparator) const {
  AStrings.BeginUpdate();
  // The caller's earlier lines are lost. What is written is the normalized table: extensions have
  // their dot, both parts are in lower case, and the rows are in the order they were added.
  // LoadFromStrings with the same separator restores the same rows, provided that no extension
  // contains that separator.
  AStrings.Clear();
  for (int i = 0; i < FFileExt->Count(); ++i)
    AStrings.Add((*FFileExt)[i] + MimeSeparator + (*FMIMEList)[i]);
  AStrings.EndUpdate();
}

String TIdMimeTable::GetFileMIMEType(const String& AFileName) {
  String ext = ExtractExt(AFileName);
  // A name without an extension goes straight to the fallback type, without a search and without
  // triggering BuildCache.
  if (!ext.empty()) {
    int i = FFileExt->IndexOf(ext);
    if (i < 0) {
      BuildCache();
      // The position has to be searched again because BuildCache may have filled or rearranged the
      // lists. A second miss is final, which keeps an unknown extension from looping.
      i = FFileExt->IndexOf(ext);
    }
    if (i >= 0) return (*FMIMEList)[i];
  }
  // The general type for arbitrary binary data, so callers get a usable type for an unknown or
  // missing extension and never an empty text from this line.
  return "application/octet-stream";
}

String TIdMimeTable::GetDefaultFileExt(const String& MIMEType) {
  // Several extensions may share a type, and the earliest row answers. With the built-in list
  // "image/jpeg" gives ".jpg", while "application/postscript" gives ".ai", because that line
  // stands before ".eps" and ".ps". The order of the built-in lines therefore matters here. A type
  // whose lines were all dropped as repeats is unknown: "application/zip" finds nothing, but
  // "application/x-zip-compressed" gives ".zip".
  int i = FMIMEList->IndexOf(MIMEType);
  if (i < 0) {
    BuildCache();
    i = FMIMEList->IndexOf(MIMEType);
  }
  // Unlike the lookup by file name, this one has no fallback: an unknown type gives an empty text,
  // which the caller must be ready for.
  return i >= 0 ? (*FFileExt)[i] : String();
}

String TIdMimeTable::MIMETypeOfFile(const String& AFileName) {
  // A new table is filled and thrown away on each call, so nothing is shared between callers and
  // rows added to another table have no effect here. Code that asks for many files does far less
  // work by keeping one table and calling GetFileMIMEType on it.
  TIdMimeTable table(true);
  return table.GetFileMIMEType(AFileName);
}

}  // namespace nyx
