/*
 * Turns a charset name into a table index, the index into a code page and the code page into a
 * text encoding, then measures, encodes or decodes text with it. Names reach the table through one
 * lower-cased hash map, built on first use and only read afterwards. Index 0, the empty entry,
 * doubles as the answer for not found, so the steps chain without checks between them. The body
 * functions try a few shared encodings before taking that path. The locale functions pick a
 * charset name from a language code and return its index.
 */
#include "toolkit/nyxIdCharsets.h"

#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace nyx {

namespace {
// The names of the IANA "Character Sets" registry in the order of its older
// text form (the ISO-IR sets by registration number, then the sets outside
// ISO-IR, the later additions at the end), each record as preferred MIME
// name, name, aliases. Records and aliases registered after that revision
// sit in the room the fixed indices leave, together with the labels Windows
// and browsers send for the same code pages (x-mac-*, x-iscii-*, cp125x...),
// so such a label still finds its code page. Callers compare fixed indices
// (multipart treats 819 as UTF-8), so an entry never moves; the trailing
// comment of a line is the index of its first entry. Code pages follow the
// Windows numbering the rest of the framework uses; 0: none.
constexpr TIdCharsetEntry kCharsets[] = {
    {"", 0},  // 0
    {"US-ASCII", 20127}, {"ANSI_X3.4-1968", 20127}, {"iso-ir-6", 20127}, {"ANSI_X3.4-1986", 20127},  // 1
    {"ISO_646.irv:1991", 20127}, {"ASCII", 20127}, {"ISO646-US", 20127}, {"us", 20127}, {"IBM367", 20127},
    {"cp367", 20127}, {"csASCII", 20127},
    {"ISO-10646-UTF-1", 0}, {"csISO10646UTF1", 0},  // 12
    {"ISO_646.basic:1983", 0}, {"ref", 0}, {"csISO646basic1983", 0},  // 14
    {"INVARIANT", 0}, {"csINVARIANT", 0},  // 17
    {"ISO_646.irv:1983", 0}, {"iso-ir-2", 0}, {"irv", 0}, {"csISO2IntlRefVersion", 0},  // 19
    {"BS_4730", 0}, {"iso-ir-4", 0}, {"ISO646-GB", 0}, {"gb", 0}, {"uk", 0}, {"csISO4UnitedKingdom", 0},  // 23
    {"NATS-SEFI", 0}, {"iso-ir-8-1", 0}, {"csNATSSEFI", 0},  // 29
    {"NATS-SEFI-ADD", 0}, {"iso-ir-8-2", 0}, {"csNATSSEFIADD", 0},  // 32
    {"NATS-DANO", 0}, {"iso-ir-9-1", 0}, {"csNATSDANO", 0},  // 35
    {"NATS-DANO-ADD", 0}, {"iso-ir-9-2", 0}, {"csNATSDANOADD", 0},  // 38
    {"SEN_850200_B", 0}, {"iso-ir-10", 0}, {"FI", 0}, {"ISO646-FI", 0}, {"ISO646-SE", 0}, {"se", 0},  // 41
    {"csISO10Swedish", 0},
    {"SEN_850200_C", 0}, {"iso-ir-11", 0}, {"ISO646-SE2", 0}, {"se2", 0}, {"csISO11SwedishForNames", 0},  // 48
    {"KS_C_5601-1987", 949}, {"iso-ir-149", 949}, {"KS_C_5601-1989", 949}, {"KSC_5601", 949},  // 53
    {"korean", 949}, {"csKSC56011987", 949},
    {"ISO-2022-KR", 50225}, {"csISO2022KR", 50225},  // 59
    {"EUC-KR", 51949}, {"csEUCKR", 51949},  // 61
    {"ISO-2022-JP", 50220}, {"csISO2022JP", 50220},  // 63
    {"ISO-2022-JP-2", 0}, {"csISO2022JP2", 0},  // 65
    {"ISO-2022-CN", 0}, {"ISO-2022-CN-EXT", 0},  // 67
    {"JIS_C6220-1969-jp", 0}, {"JIS_C6220-1969", 0}, {"iso-ir-13", 0}, {"katakana", 0}, {"x0201-7", 0},  // 69
    {"csISO13JISC6220jp", 0},
    {"JIS_C6220-1969-ro", 0}, {"iso-ir-14", 0}, {"jp", 0}, {"ISO646-JP", 0}, {"csISO14JISC6220ro", 0},  // 75
    {"IT", 0}, {"iso-ir-15", 0}, {"ISO646-IT", 0}, {"csISO15Italian", 0},  // 80
    {"PT", 0}, {"iso-ir-16", 0}, {"ISO646-PT", 0}, {"csISO16Portuguese", 0},  // 84
    {"ES", 0}, {"iso-ir-17", 0}, {"ISO646-ES", 0}, {"csISO17Spanish", 0},  // 88
    {"greek7-old", 0}, {"iso-ir-18", 0}, {"csISO18Greek7Old", 0},  // 92
    {"latin-greek", 0}, {"iso-ir-19", 0}, {"csISO19LatinGreek", 0},  // 95
    {"DIN_66003", 0}, {"iso-ir-21", 0}, {"de", 0}, {"ISO646-DE", 0}, {"csISO21German", 0},  // 98
    {"NF_Z_62-010_(1973)", 0}, {"iso-ir-25", 0}, {"ISO646-FR1", 0}, {"csISO25French", 0},  // 103
    {"Latin-greek-1", 0}, {"iso-ir-27", 0}, {"csISO27LatinGreek1", 0},  // 107
    {"ISO_5427", 0}, {"iso-ir-37", 0}, {"csISO5427Cyrillic", 0},  // 110
    {"JIS_C6226-1978", 0}, {"iso-ir-42", 0}, {"csISO42JISC62261978", 0},  // 113
    {"BS_viewdata", 0}, {"iso-ir-47", 0}, {"csISO47BSViewdata", 0},  // 116
    {"INIS", 0}, {"iso-ir-49", 0}, {"csISO49INIS", 0},  // 119
    {"INIS-8", 0}, {"iso-ir-50", 0}, {"csISO50INIS8", 0},  // 122
    {"INIS-cyrillic", 0}, {"iso-ir-51", 0}, {"csISO51INISCyrillic", 0},  // 125
    {"ISO_5427:1981", 0}, {"iso-ir-54", 0}, {"ISO5427Cyrillic1981", 0},  // 128
    {"ISO_5428:1980", 0}, {"iso-ir-55", 0}, {"csISO5428Greek", 0},  // 131
    {"GB_1988-80", 0}, {"iso-ir-57", 0}, {"cn", 0}, {"ISO646-CN", 0}, {"csISO57GB1988", 0},  // 134
    {"GB_2312-80", 0}, {"iso-ir-58", 0}, {"chinese", 0}, {"csISO58GB231280", 0},  // 139
    {"NS_4551-1", 0}, {"iso-ir-60", 0}, {"ISO646-NO", 0}, {"no", 0}, {"csISO60DanishNorwegian", 0},  // 143
    {"csISO60Norwegian1", 0},
    {"NS_4551-2", 0}, {"ISO646-NO2", 0}, {"iso-ir-61", 0}, {"no2", 0}, {"csISO61Norwegian2", 0},  // 149
    {"NF_Z_62-010", 0}, {"iso-ir-69", 0}, {"ISO646-FR", 0}, {"fr", 0}, {"csISO69French", 0},  // 154
    {"videotex-suppl", 0}, {"iso-ir-70", 0}, {"csISO70VideotexSupp1", 0},  // 159
    {"PT2", 0}, {"iso-ir-84", 0}, {"ISO646-PT2", 0}, {"csISO84Portuguese2", 0},  // 162
    {"ES2", 0}, {"iso-ir-85", 0}, {"ISO646-ES2", 0}, {"csISO85Spanish2", 0},  // 166
    {"MSZ_7795.3", 0}, {"iso-ir-86", 0}, {"ISO646-HU", 0}, {"hu", 0}, {"csISO86Hungarian", 0},  // 170
    {"JIS_C6226-1983", 0}, {"iso-ir-87", 0}, {"x0208", 0}, {"JIS_X0208-1983", 0}, {"csISO87JISX0208", 0},  // 175
    {"greek7", 0}, {"iso-ir-88", 0}, {"csISO88Greek7", 0},  // 180
    {"ASMO_449", 0}, {"ISO_9036", 0}, {"arabic7", 0}, {"iso-ir-89", 0}, {"csISO89ASMO449", 0},  // 183
    {"iso-ir-90", 0}, {"csISO90", 0},  // 188
    {"JIS_C6229-1984-a", 0}, {"iso-ir-91", 0}, {"jp-ocr-a", 0}, {"csISO91JISC62291984a", 0},  // 190
    {"JIS_C6229-1984-b", 0}, {"iso-ir-92", 0}, {"ISO646-JP-OCR-B", 0}, {"jp-ocr-b", 0},  // 194
    {"csISO92JISC62991984b", 0},
    {"JIS_C6229-1984-b-add", 0}, {"iso-ir-93", 0}, {"jp-ocr-b-add", 0}, {"csISO93JIS62291984badd", 0},  // 199
    {"JIS_C6229-1984-hand", 0}, {"iso-ir-94", 0}, {"jp-ocr-hand", 0}, {"csISO94JIS62291984hand", 0},  // 203
    {"JIS_C6229-1984-hand-add", 0}, {"iso-ir-95", 0}, {"jp-ocr-hand-add", 0},  // 207
    {"csISO95JIS62291984handadd", 0},
    {"JIS_C6229-1984-kana", 0}, {"iso-ir-96", 0}, {"csISO96JISC62291984kana", 0},  // 211
    {"ISO_2033-1983", 0}, {"iso-ir-98", 0}, {"e13b", 0}, {"csISO2033", 0},  // 214
    {"ANSI_X3.110-1983", 0}, {"iso-ir-99", 0}, {"CSA_T500-1983", 0}, {"NAPLPS", 0}, {"csISO99NAPLPS", 0},  // 218
    {"ISO-8859-1", 28591}, {"ISO_8859-1:1987", 28591}, {"iso-ir-100", 28591}, {"ISO_8859-1", 28591},  // 223
    {"latin1", 28591}, {"l1", 28591}, {"IBM819", 28591}, {"CP819", 28591}, {"csISOLatin1", 28591},
    {"ISO-8859-2", 28592}, {"ISO_8859-2:1987", 28592}, {"iso-ir-101", 28592}, {"ISO_8859-2", 28592},  // 232
    {"latin2", 28592}, {"l2", 28592}, {"csISOLatin2", 28592},
    {"T.61-7bit", 0}, {"iso-ir-102", 0}, {"csISO102T617bit", 0},  // 239
    {"T.61-8bit", 0}, {"T.61", 0}, {"iso-ir-103", 0}, {"csISO103T618bit", 0},  // 242
    {"ISO-8859-3", 28593}, {"ISO_8859-3:1988", 28593}, {"iso-ir-109", 28593}, {"ISO_8859-3", 28593},  // 246
    {"latin3", 28593}, {"l3", 28593}, {"csISOLatin3", 28593},
    {"ISO-8859-4", 28594}, {"ISO_8859-4:1988", 28594}, {"iso-ir-110", 28594}, {"ISO_8859-4", 28594},  // 253
    {"latin4", 28594}, {"l4", 28594}, {"csISOLatin4", 28594},
    {"ECMA-cyrillic", 0}, {"iso-ir-111", 0}, {"csISO111ECMACyrillic", 0},  // 260
    {"CSA_Z243.4-1985-1", 0}, {"iso-ir-121", 0}, {"ISO646-CA", 0}, {"csa7-1", 0}, {"ca", 0},  // 263
    {"csISO121Canadian1", 0},
    {"CSA_Z243.4-1985-2", 0}, {"iso-ir-122", 0}, {"ISO646-CA2", 0}, {"csa7-2", 0}, {"csISO122Canadian2", 0},  // 269
    {"CSA_Z243.4-1985-gr", 0}, {"iso-ir-123", 0}, {"csISO123CSAZ24341985gr", 0},  // 274
    {"ISO-8859-6", 28596}, {"ISO_8859-6:1987", 28596}, {"iso-ir-127", 28596}, {"ISO_8859-6", 28596},  // 277
    {"ECMA-114", 28596}, {"ASMO-708", 28596}, {"arabic", 28596}, {"csISOLatinArabic", 28596},
    {"ISO-8859-6-E", 0}, {"ISO_8859-6-E", 0}, {"csISO88596E", 0},  // 285
    {"ISO-8859-6-I", 0}, {"ISO_8859-6-I", 0}, {"csISO88596I", 0},  // 288
    {"ISO-8859-7", 28597}, {"ISO_8859-7:1987", 28597}, {"iso-ir-126", 28597}, {"ISO_8859-7", 28597},  // 291
    {"ELOT_928", 28597}, {"ECMA-118", 28597}, {"greek", 28597}, {"greek8", 28597},
    {"csISOLatinGreek", 28597},
    {"T.101-G2", 0}, {"iso-ir-128", 0}, {"csISO128T101G2", 0},  // 300
    {"ISO-8859-8", 28598}, {"ISO_8859-8:1988", 28598}, {"iso-ir-138", 28598}, {"ISO_8859-8", 28598},  // 303
    {"hebrew", 28598}, {"csISOLatinHebrew", 28598},
    {"ISO-8859-8-E", 0}, {"ISO_8859-8-E", 0}, {"csISO88598E", 0},  // 309
    {"ISO-8859-8-I", 38598}, {"ISO_8859-8-I", 38598}, {"csISO88598I", 38598},  // 312
    {"CSN_369103", 0}, {"iso-ir-139", 0}, {"csISO139CSN369103", 0},  // 315
    {"JUS_I.B1.002", 0}, {"iso-ir-141", 0}, {"ISO646-YU", 0}, {"js", 0}, {"yu", 0},  // 318
    {"csISO141JUSIB1002", 0},
    {"ISO_6937-2-add", 0}, {"iso-ir-142", 0}, {"csISOTextComm", 0},  // 324
    {"IEC_P27-1", 0}, {"iso-ir-143", 0}, {"csISO143IECP271", 0},  // 327
    {"ISO-8859-5", 28595}, {"ISO_8859-5:1988", 28595}, {"iso-ir-144", 28595}, {"ISO_8859-5", 28595},  // 330
    {"cyrillic", 28595}, {"csISOLatinCyrillic", 28595},
    {"JUS_I.B1.003-serb", 0}, {"iso-ir-146", 0}, {"serbian", 0}, {"csISO146Serbian", 0},  // 336
    {"JUS_I.B1.003-mac", 0}, {"macedonian", 0}, {"iso-ir-147", 0}, {"csISO147Macedonian", 0},  // 340
    {"ISO-8859-9", 28599}, {"ISO_8859-9:1989", 28599}, {"iso-ir-148", 28599}, {"ISO_8859-9", 28599},  // 344
    {"latin5", 28599}, {"l5", 28599}, {"csISOLatin5", 28599},
    {"greek-ccitt", 0}, {"iso-ir-150", 0}, {"csISO150", 0}, {"csISO150GreekCCITT", 0},  // 351
    {"NC_NC00-10:81", 0}, {"cuba", 0}, {"iso-ir-151", 0}, {"ISO646-CU", 0}, {"csISO151Cuba", 0},  // 355
    {"ISO_6937-2-25", 0}, {"iso-ir-152", 0}, {"csISO6937Add", 0},  // 360
    {"GOST_19768-74", 0}, {"ST_SEV_358-88", 0}, {"iso-ir-153", 0}, {"csISO153GOST1976874", 0},  // 363
    {"ISO_8859-supp", 0}, {"iso-ir-154", 0}, {"latin1-2-5", 0}, {"csISO8859Supp", 0},  // 367
    {"ISO_10367-box", 0}, {"iso-ir-155", 0}, {"csISO10367Box", 0},  // 371
    {"ISO-8859-10", 0}, {"iso-ir-157", 0}, {"l6", 0}, {"ISO_8859-10:1992", 0}, {"csISOLatin6", 0},  // 374
    {"latin6", 0},
    {"latin-lap", 0}, {"lap", 0}, {"iso-ir-158", 0}, {"csISO158Lap", 0},  // 380
    {"JIS_X0212-1990", 0}, {"x0212", 0}, {"iso-ir-159", 0}, {"csISO159JISX02121990", 0},  // 384
    {"DS_2089", 0}, {"DS2089", 0}, {"ISO646-DK", 0}, {"dk", 0}, {"csISO646Danish", 0},  // 388
    {"us-dk", 0}, {"csUSDK", 0},  // 393
    {"dk-us", 0}, {"csDKUS", 0},  // 395
    {"JIS_X0201", 0}, {"X0201", 0}, {"csHalfWidthKatakana", 0},  // 397
    {"KSC5636", 0}, {"ISO646-KR", 0}, {"csKSC5636", 0},  // 400
    {"ISO-10646-UCS-2", 0}, {"csUnicode", 0},  // 403
    {"ISO-10646-UCS-4", 0}, {"csUCS4", 0},  // 405
    {"DEC-MCS", 0}, {"dec", 0}, {"csDECMCS", 0},  // 407
    {"hp-roman8", 0}, {"roman8", 0}, {"r8", 0}, {"csHPRoman8", 0},  // 410
    {"macintosh", 10000}, {"mac", 10000}, {"csMacintosh", 10000},  // 414
    {"IBM037", 37}, {"cp037", 37}, {"ebcdic-cp-us", 37}, {"ebcdic-cp-ca", 37}, {"ebcdic-cp-wt", 37},  // 417
    {"ebcdic-cp-nl", 37}, {"csIBM037", 37},
    {"IBM038", 0}, {"EBCDIC-INT", 0}, {"cp038", 0}, {"csIBM038", 0},  // 424
    {"IBM273", 20273}, {"CP273", 20273}, {"csIBM273", 20273},  // 428
    {"IBM274", 0}, {"EBCDIC-BE", 0}, {"CP274", 0}, {"csIBM274", 0},  // 431
    {"IBM275", 0}, {"EBCDIC-BR", 0}, {"cp275", 0}, {"csIBM275", 0},  // 435
    {"IBM277", 20277}, {"EBCDIC-CP-DK", 20277}, {"EBCDIC-CP-NO", 20277}, {"csIBM277", 20277},  // 439
    {"IBM278", 20278}, {"CP278", 20278}, {"ebcdic-cp-fi", 20278}, {"ebcdic-cp-se", 20278},  // 443
    {"csIBM278", 20278},
    {"IBM280", 20280}, {"CP280", 20280}, {"ebcdic-cp-it", 20280}, {"csIBM280", 20280},  // 448
    {"IBM281", 0}, {"EBCDIC-JP-E", 0}, {"cp281", 0}, {"csIBM281", 0},  // 452
    {"IBM284", 20284}, {"CP284", 20284}, {"ebcdic-cp-es", 20284}, {"csIBM284", 20284},  // 456
    {"IBM285", 20285}, {"CP285", 20285}, {"ebcdic-cp-gb", 20285}, {"csIBM285", 20285},  // 460
    {"IBM290", 20290}, {"cp290", 20290}, {"EBCDIC-JP-kana", 20290}, {"csIBM290", 20290},  // 464
    {"IBM297", 20297}, {"cp297", 20297}, {"ebcdic-cp-fr", 20297}, {"csIBM297", 20297},  // 468
    {"IBM420", 20420}, {"cp420", 20420}, {"ebcdic-cp-ar1", 20420}, {"csIBM420", 20420},  // 472
    {"IBM423", 20423}, {"cp423", 20423}, {"ebcdic-cp-gr", 20423}, {"csIBM423", 20423},  // 476
    {"IBM424", 20424}, {"cp424", 20424}, {"ebcdic-cp-he", 20424}, {"csIBM424", 20424},  // 480
    {"IBM437", 437}, {"cp437", 437}, {"437", 437}, {"csPC8CodePage437", 437},  // 484
    {"IBM500", 500}, {"CP500", 500}, {"ebcdic-cp-be", 500}, {"ebcdic-cp-ch", 500}, {"csIBM500", 500},  // 488
    {"IBM850", 850}, {"cp850", 850}, {"850", 850}, {"csPC850Multilingual", 850},  // 493
    {"IBM851", 0}, {"cp851", 0}, {"851", 0}, {"csIBM851", 0},  // 497
    {"IBM852", 852}, {"cp852", 852}, {"852", 852}, {"csPCp852", 852},  // 501
    {"IBM855", 855}, {"cp855", 855}, {"855", 855}, {"csIBM855", 855},  // 505
    {"IBM857", 857}, {"cp857", 857}, {"857", 857}, {"csIBM857", 857},  // 509
    {"IBM860", 860}, {"cp860", 860}, {"860", 860}, {"csIBM860", 860},  // 513
    {"IBM861", 861}, {"cp861", 861}, {"861", 861}, {"cp-is", 861}, {"csIBM861", 861},  // 517
    {"IBM862", 862}, {"cp862", 862}, {"862", 862}, {"csPC862LatinHebrew", 862},  // 522
    {"IBM863", 863}, {"cp863", 863}, {"863", 863}, {"csIBM863", 863},  // 526
    {"IBM864", 864}, {"cp864", 864}, {"csIBM864", 864},  // 530
    {"IBM865", 865}, {"cp865", 865}, {"865", 865}, {"csIBM865", 865},  // 533
    {"IBM866", 866}, {"cp866", 866}, {"866", 866}, {"csIBM866", 866},  // 537
    {"IBM868", 0}, {"CP868", 0}, {"cp-ar", 0}, {"csIBM868", 0},  // 541
    {"IBM869", 869}, {"cp869", 869}, {"869", 869}, {"cp-gr", 869}, {"csIBM869", 869},  // 545
    {"IBM870", 870}, {"CP870", 870}, {"ebcdic-cp-roece", 870}, {"ebcdic-cp-yu", 870}, {"csIBM870", 870},  // 550
    {"IBM871", 20871}, {"CP871", 20871}, {"ebcdic-cp-is", 20871}, {"csIBM871", 20871},  // 555
    {"IBM880", 20880}, {"cp880", 20880}, {"EBCDIC-Cyrillic", 20880}, {"csIBM880", 20880},  // 559
    {"IBM891", 0}, {"cp891", 0}, {"csIBM891", 0},  // 563
    {"IBM903", 0}, {"cp903", 0}, {"csIBM903", 0},  // 566
    {"IBM904", 0}, {"cp904", 0}, {"904", 0}, {"csIBBM904", 0},  // 569
    {"IBM905", 20905}, {"CP905", 20905}, {"ebcdic-cp-tr", 20905}, {"csIBM905", 20905},  // 573
    {"IBM918", 0}, {"CP918", 0}, {"ebcdic-cp-ar2", 0}, {"csIBM918", 0},  // 577
    {"IBM1026", 1026}, {"CP1026", 1026}, {"csIBM1026", 1026},  // 581
    {"EBCDIC-AT-DE", 0}, {"csIBMEBCDICATDE", 0},  // 584
    {"EBCDIC-AT-DE-A", 0}, {"csEBCDICATDEA", 0},  // 586
    {"EBCDIC-CA-FR", 0}, {"csEBCDICCAFR", 0},  // 588
    {"EBCDIC-DK-NO", 0}, {"csEBCDICDKNO", 0},  // 590
    {"EBCDIC-DK-NO-A", 0}, {"csEBCDICDKNOA", 0},  // 592
    {"EBCDIC-FI-SE", 0}, {"csEBCDICFISE", 0},  // 594
    {"EBCDIC-FI-SE-A", 0}, {"csEBCDICFISEA", 0},  // 596
    {"EBCDIC-FR", 0}, {"csEBCDICFR", 0},  // 598
    {"EBCDIC-IT", 0}, {"csEBCDICIT", 0},  // 600
    {"EBCDIC-PT", 0}, {"csEBCDICPT", 0},  // 602
    {"EBCDIC-ES", 0}, {"csEBCDICES", 0},  // 604
    {"EBCDIC-ES-A", 0}, {"csEBCDICESA", 0},  // 606
    {"EBCDIC-ES-S", 0}, {"csEBCDICESS", 0},  // 608
    {"EBCDIC-UK", 0}, {"csEBCDICUK", 0},  // 610
    {"EBCDIC-US", 0}, {"csEBCDICUS", 0},  // 612
    {"UNKNOWN-8BIT", 0}, {"csUnknown8BiT", 0},  // 614
    {"MNEMONIC", 0}, {"csMnemonic", 0},  // 616
    {"MNEM", 0}, {"csMnem", 0},  // 618
    {"VISCII", 0}, {"csVISCII", 0},  // 620
    {"VIQR", 0}, {"csVIQR", 0},  // 622
    {"KOI8-R", 20866}, {"csKOI8R", 20866},  // 624
    {"KOI8-U", 21866},  // 626
    {"IBM00858", 858}, {"CCSID00858", 858}, {"CP00858", 858}, {"PC-Multilingual-850+euro", 858},  // 627
    {"IBM00924", 20924}, {"CCSID00924", 20924}, {"CP00924", 20924}, {"ebcdic-Latin9--euro", 20924},  // 631
    {"IBM01140", 1140}, {"CCSID01140", 1140}, {"CP01140", 1140}, {"ebcdic-us-37+euro", 1140},  // 635
    {"IBM01141", 1141}, {"CCSID01141", 1141}, {"CP01141", 1141}, {"ebcdic-de-273+euro", 1141},  // 639
    {"IBM01142", 1142}, {"CCSID01142", 1142}, {"CP01142", 1142}, {"ebcdic-dk-277+euro", 1142},  // 643
    {"ebcdic-no-277+euro", 1142},
    {"IBM01143", 1143}, {"CCSID01143", 1143}, {"CP01143", 1143}, {"ebcdic-fi-278+euro", 1143},  // 648
    {"ebcdic-se-278+euro", 1143},
    {"IBM01144", 1144}, {"CCSID01144", 1144}, {"CP01144", 1144}, {"ebcdic-it-280+euro", 1144},  // 653
    {"IBM01145", 1145}, {"CCSID01145", 1145}, {"CP01145", 1145}, {"ebcdic-es-284+euro", 1145},  // 657
    {"IBM01146", 1146}, {"CCSID01146", 1146}, {"CP01146", 1146}, {"ebcdic-gb-285+euro", 1146},  // 661
    {"IBM01147", 1147}, {"CCSID01147", 1147}, {"CP01147", 1147}, {"ebcdic-fr-297+euro", 1147},  // 665
    {"IBM01148", 1148}, {"CCSID01148", 1148}, {"CP01148", 1148}, {"ebcdic-international-500+euro", 1148},  // 669
    {"IBM01149", 1149}, {"CCSID01149", 1149}, {"CP01149", 1149}, {"ebcdic-is-871+euro", 1149},  // 673
    {"Big5-HKSCS", 0}, {"UTF-16BE", 1201}, {"UTF-16LE", 1200}, {"UTF-16", 1200},  // 677
    {"CESU-8", 0}, {"csCESU-8", 0},  // 681
    {"UTF-32", 12000}, {"UTF-32BE", 12001}, {"UTF-32LE", 12000},  // 683
    {"BOCU-1", 0}, {"csBOCU-1", 0},  // 686
    {"UTF-8", 65001}, {"ISO-8859-13", 28603},  // 688
    {"ISO-8859-14", 0}, {"iso-ir-199", 0}, {"ISO_8859-14:1998", 0}, {"ISO_8859-14", 0}, {"latin8", 0},  // 690
    {"iso-celtic", 0}, {"l8", 0},
    {"ISO-8859-15", 28605}, {"ISO_8859-15", 28605}, {"Latin-9", 28605},  // 697
    {"ISO-8859-16", 0}, {"iso-ir-226", 0}, {"ISO_8859-16:2001", 0}, {"ISO_8859-16", 0}, {"latin10", 0},  // 700
    {"l10", 0},
    {"GBK", 936}, {"CP936", 936}, {"MS936", 936}, {"windows-936", 936},  // 706
    {"GB18030", 54936},  // 710
    {"JIS_Encoding", 0}, {"csJISEncoding", 0},  // 711
    {"Shift_JIS", 932}, {"MS_Kanji", 932}, {"csShiftJIS", 932},  // 713
    {"EUC-JP", 51932}, {"Extended_UNIX_Code_Packed_Format_for_Japanese", 51932},  // 716
    {"csEUCPkdFmtJapanese", 51932},
    {"Extended_UNIX_Code_Fixed_Width_for_Japanese", 0}, {"csEUCFixWidJapanese", 0},  // 719
    {"ISO-10646-UCS-Basic", 0}, {"csUnicodeASCII", 0},  // 721
    {"ISO-10646-Unicode-Latin1", 0}, {"csUnicodeLatin1", 0}, {"ISO-10646", 0},  // 723
    {"ISO-10646-J-1", 0},  // 726
    {"ISO-Unicode-IBM-1261", 0}, {"csUnicodeIBM1261", 0},  // 727
    {"ISO-Unicode-IBM-1268", 0}, {"csUnicodeIBM1268", 0},  // 729
    {"ISO-Unicode-IBM-1276", 0}, {"csUnicodeIBM1276", 0},  // 731
    {"ISO-Unicode-IBM-1264", 0}, {"csUnicodeIBM1264", 0},  // 733
    {"ISO-Unicode-IBM-1265", 0}, {"csUnicodeIBM1265", 0},  // 735
    {"ISO-8859-1-Windows-3.0-Latin-1", 0}, {"csWindows30Latin1", 0},  // 737
    {"ISO-8859-1-Windows-3.1-Latin-1", 0}, {"csWindows31Latin1", 0},  // 739
    {"ISO-8859-2-Windows-Latin-2", 0}, {"csWindows31Latin2", 0},  // 741
    {"ISO-8859-9-Windows-Latin-5", 0}, {"csWindows31Latin5", 0},  // 743
    {"Adobe-Standard-Encoding", 0}, {"csAdobeStandardEncoding", 0},  // 745
    {"Ventura-US", 0}, {"csVenturaUS", 0},  // 747
    {"Ventura-International", 0}, {"csVenturaInternational", 0},  // 749
    {"PC8-Danish-Norwegian", 0}, {"csPC8DanishNorwegian", 0},  // 751
    {"PC8-Turkish", 0}, {"csPC8Turkish", 0},  // 753
    {"IBM-Symbols", 0}, {"csIBMSymbols", 0},  // 755
    {"IBM-Thai", 0}, {"csIBMThai", 0},  // 757
    {"HP-Legal", 0}, {"csHPLegal", 0},  // 759
    {"HP-Pi-font", 0}, {"csHPPiFont", 0},  // 761
    {"HP-Math8", 0}, {"csHPMath8", 0},  // 763
    {"Adobe-Symbol-Encoding", 0}, {"csHPPSMath", 0},  // 765
    {"HP-DeskTop", 0}, {"csHPDesktop", 0},  // 767
    {"Ventura-Math", 0}, {"csVenturaMath", 0},  // 769
    {"Microsoft-Publishing", 0}, {"csMicrosoftPublishing", 0},  // 771
    {"Windows-31J", 0}, {"csWindows31J", 0},  // 773
    {"HZ-GB-2312", 52936},  // 775
    {"IBM775", 775}, {"cp775", 775}, {"csPC775Baltic", 775},  // 776
    {"IBM1047", 1047}, {"IBM-1047", 1047},  // 779
    {"PTCP154", 0}, {"csPTCP154", 0}, {"PT154", 0}, {"CP154", 0}, {"Cyrillic-Asian", 0},  // 781
    {"Amiga-1251", 0}, {"Ami1251", 0}, {"Amiga1251", 0}, {"Ami-1251", 0},  // 786
    {"KOI7-switched", 0},  // 790
    {"BRF", 0}, {"csBRF", 0},  // 791
    {"TSCII", 0}, {"csTSCII", 0},  // 793
    {"CP51932", 51932}, {"csCP51932", 51932},  // 795
    {"CP50220", 50220}, {"csCP50220", 50220},  // 797
    {"OSD_EBCDIC_DF04_15", 0}, {"OSD_EBCDIC_DF03_IRV", 0}, {"OSD_EBCDIC_DF04_1", 0},  // 799
    {"ISO-11548-1", 0}, {"ISO_11548-1", 0}, {"ISO_TR_11548-1", 0}, {"csISO115481", 0},  // 802
    {"KZ-1048", 0}, {"STRK1048-2002", 0}, {"RK1048", 0}, {"csKZ1048", 0},  // 806
    {"UTF-7-IMAP", 0}, {"csUTF7IMAP", 0},  // 810
    {"unicode-1-1-utf-8", 65001}, {"unicode11utf8", 65001}, {"unicode20utf8", 65001},  // 812
    {"x-unicode20utf8", 65001}, {"ucs-2", 1200}, {"unicode", 1200}, {"unicodefeff", 1200},  // 815
    {"UNICODE-1-1", 0}, {"csUnicode11", 0},  // 819
    {"SCSU", 0}, {"UTF-7", 65000},  // 821
    {"UNICODE-1-1-UTF-7", 0}, {"csUnicode11UTF7", 0},  // 823
    {"DOS-720", 720}, {"ibm737", 737}, {"DOS-862", 862}, {"cp875", 875}, {"unicodeFFFE", 1201},  // 825
    {"Johab", 1361}, {"x-mac-japanese", 10001}, {"x-mac-chinesetrad", 10002}, {"x-mac-korean", 10003},  // 830
    {"x-mac-arabic", 10004}, {"x-mac-hebrew", 10005}, {"x-mac-greek", 10006}, {"x-mac-cyrillic", 10007},  // 834
    {"x-mac-chinesesimp", 10008}, {"x-mac-romanian", 10010}, {"x-mac-ukrainian", 10017},  // 838
    {"x-mac-thai", 10021}, {"x-mac-ce", 10029}, {"x-mac-icelandic", 10079}, {"x-mac-turkish", 10081},  // 841
    {"x-mac-croatian", 10082}, {"x-Chinese-CNS", 20000}, {"x-cp20001", 20001}, {"x-Chinese-Eten", 20002},  // 845
    {"x-cp20003", 20003}, {"x-cp20004", 20004}, {"x-cp20005", 20005}, {"x-IA5", 20105},  // 849
    {"x-IA5-German", 20106}, {"x-IA5-Swedish", 20107}, {"x-IA5-Norwegian", 20108}, {"x-cp20261", 20261},  // 853
    {"x-cp20269", 20269}, {"x-EBCDIC-KoreanExtended", 20833}, {"x-cp20936", 20936}, {"x-cp20949", 20949},  // 857
    {"cp1025", 21025}, {"x-Europa", 29001}, {"x-cp50227", 50227}, {"EUC-CN", 51936}, {"x-iscii-de", 57002},  // 861
    {"x-iscii-be", 57003}, {"x-iscii-ta", 57004}, {"x-iscii-te", 57005}, {"x-iscii-as", 57006},  // 866
    {"x-iscii-or", 57007}, {"x-iscii-ka", 57008}, {"x-iscii-ma", 57009}, {"x-iscii-gu", 57010},  // 870
    {"x-iscii-pa", 57011}, {"x-sjis", 932}, {"ms932", 932}, {"sjis", 932}, {"x-euc-jp", 51932},  // 874
    {"GB2312", 936}, {"csGB2312", 936},  // 879
    {"Big5", 950}, {"csBig5", 950},  // 881
    {"x-gbk", 936}, {"gb_2312", 936}, {"x-x-big5", 950}, {"cn-big5", 950}, {"windows-949", 949},  // 883
    {"shift-jis", 932}, {"dos-874", 874}, {"cp1250", 1250}, {"cp1251", 1251}, {"cp1252", 1252},  // 888
    {"cp1253", 1253}, {"cp1254", 1254}, {"cp1255", 1255}, {"cp1256", 1256}, {"cp1257", 1257},  // 893
    {"cp1258", 1258}, {"windows-874", 874}, {"windows-1250", 1250}, {"windows-1251", 1251},  // 898
    {"windows-1252", 1252}, {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255},  // 902
    {"windows-1256", 1256}, {"windows-1257", 1257}, {"windows-1258", 1258},  // 906
    {"TIS-620", 874}, {"csTIS620", 874}, {"ISO-8859-11", 874},  // 909
};
// Stops the build when an entry is added or dropped, which would shift the indices after it.
// Swapping two entries keeps the count at 912 and passes, so the index comments beside the rows
// still have to be checked by hand after an edit.
static_assert(std::size(kCharsets) == 912);

// Gives the map from lower-cased name to table index that Lookup searches. It spares a walk over
// up to 911 names for each header that carries a charset.
const std::unordered_map<String, int32_t>& IndexByName() {
  // A function-local static is initialised once, by the first caller, while other threads that
  // arrive meanwhile wait for it. After that the map is const, so concurrent finds need no lock.
  // Adding names at run time would break this.
  static const std::unordered_map<String, int32_t> map = [] {
    std::unordered_map<String, int32_t> m;
    // Starts at 1 so that the empty name of entry 0 gets no key and 0 stays free to mean not
    // found. The upward direction matters too: run downward, the same emplace would keep the
    // highest index of a repeated name.
    for (int32_t i = 1; i < int32_t(std::size(kCharsets)); ++i) m.emplace(LowerCase(kCharsets[i].Name), i);
    return m;  // emplace keeps the first entry of a name
  }();
  return map;
}

// Returns the index of a name exactly as the table spells it apart from case, or 0. The hyphenless
// forms are not known here; CharsetIndexOfName adds them on top.
int32_t Lookup(std::string_view name) {
  const auto& map = IndexByName();
  // The stored keys went through LowerCase, so the searched name must go through the same
  // function. Nothing is trimmed: a name with blanks or quotes around it is not found.
  auto it = map.find(LowerCase(name));
  return it == map.end() ? 0 : it->second;
}
}  // namespace

// The span views the static array itself, so it stays valid for the whole run and a position in it
// is the same index the other functions take and return.
std::span<const TIdCharsetEntry> IdCharsetNames() { return kCharsets; }

// Tries the table first and the hyphenless forms second. For "UTF8" the first Lookup gives 0, the
// lower-cased "utf8" matches a form, and Lookup("UTF-8") gives 688. The result is 0 or an index
// from 1 to 911, which CodePageOfCharset relies on.
int32_t CharsetIndexOfName(std::string_view name) {
  if (name.empty()) return 0;
  // Index 0 converts to false, so only a real hit returns here. Since the table is asked first, a
  // name added to it later takes precedence over a form of the same spelling below.
  if (int32_t i = Lookup(name)) return i;
  // The left strings must be lower case, because they are compared with a lower-cased name. The
  // right strings must be names in the table, or the second Lookup would give 0. The targets
  // decide the index: "utf16" gives UTF-16LE at 679, while "UTF-16" itself is found at 680, both
  // with code page 1200.
  static constexpr std::pair<std::string_view, std::string_view> kWithoutHyphen[] = {
      {"utf7", "UTF-7"},       {"utf8", "UTF-8"},       {"utf16", "UTF-16LE"}, {"utf16le", "UTF-16LE"},
      {"utf16be", "UTF-16BE"}, {"utf32", "UTF-32LE"},   {"utf32le", "UTF-32LE"}, {"utf32be", "UTF-32BE"},
      // The names the XML charset detection gives UCS-4 bodies.
      {"ucs-4be", "UTF-32BE"}, {"ucs-4le", "UTF-32LE"},
  };
  String lower = LowerCase(name);
  // The whole name has to equal a form; a prefix is not enough, so "utf8-x" goes on to return 0. A
  // linear scan over ten short strings is enough, as it runs only for names the map does not hold.
  for (const auto& [form, entry] : kWithoutHyphen)
    if (lower == form) return Lookup(entry);
  return 0;
}

// Gives the spelling of that very entry, not the preferred name of its record. "latin1" has index
// 227 and comes back as "latin1", although its record starts with ISO-8859-1 at 223. "utf8" has
// index 688 and comes back as "UTF-8".
String CharsetNameOfIndex(int32_t index) {
  // Both bounds are tested because the index comes from the caller: -1 and 912 are refused before
  // the array is touched. Index 0 passes the test and yields the empty name of its entry, so it
  // looks the same as an index outside the table.
  return index >= 0 && index < int32_t(std::size(kCharsets)) ? kCharsets[index].Name : "";
}

// Needs no bounds check, since CharsetIndexOfName stays within the table and answers 0 for an
// unknown name, whose entry holds code page 0. A result of 0 therefore does not tell an unknown
// name from a listed one without a code page, such as VISCII. The 16-bit type suffices for the
// largest values listed, such as 65001 for UTF-8.
uint16_t CodePageOfCharset(std::string_view name) { return kCharsets[CharsetIndexOfName(name)].CodePage; }

// Goes from name to code page to encoding, and each step that fails drops through to the last
// line. "windows-1252" asks for code page 1252; "Big5-HKSCS" is listed with 0 and gets the 8-bit
// encoding without asking. An empty name also means 8-bit here, unlike in BodyByteCount and
// BodyBytes, where it means UTF-8.
IIdTextEncodingPtr CharsetToTextEncoding(std::string_view name) {
  if (!name.empty()) {
    // Code page 0 is filtered out here, so the framework is asked only for numbers the table
    // really assigns.
    if (uint16_t cp = CodePageOfCharset(name)) {
      try {
        // Two kinds of failure are covered: a null result fails this test, and an exception
        // derived from std::exception is caught below. Both end in the fallback, so callers can
        // use the returned pointer without testing for a missing code page.
        if (auto encoding = GetEncodingByCodePage(cp)) return encoding;
      } catch (const std::exception&) {
        // a code page the platform cannot convert: fall back below
      }
    }
  }
  // Reached for an empty name, code page 0, a null encoding and a caught exception alike. The
  // caller gets no sign that the requested charset was replaced; one that must know has to check
  // CodePageOfCharset itself, which still does not reveal a failed conversion.
  return GetEncoding8Bit();
}

namespace {
// The shared encodings of the usual body charsets, by reference: no table
// look-up, and no reference count bumped on one object from every thread.
const IIdTextEncodingPtr* CommonBodyEncoding(std::string_view name) {
  // Only these exact spellings, in either case, take the short way. An alias such as "utf8" or
  // "latin1" gives null and is resolved through the table by the caller, so it still works but
  // costs the look-up. The address taken is that of the object the getter refers to, so that
  // object has to outlive the caller's use of the pointer.
  if (name.empty() || SameText(name, "utf-8")) return &GetEncodingUTF8();
  if (SameText(name, "ISO-8859-1")) return &GetEncoding8Bit();
  if (SameText(name, "us-ascii")) return &GetEncodingASCII();
  // Null means "not one of the usual charsets", not an error; both callers then go on to
  // CharsetToTextEncoding.
  return nullptr;
}
}  // namespace

// Chooses the encoding by the same two steps as BodyBytes, so that a length computed first agrees
// with the bytes produced later for the same charset and text. A change to the choice in one of
// the two must be made in the other as well.
int32_t BodyByteCount(std::string_view charset, std::string_view text) {
  if (const IIdTextEncodingPtr* common = CommonBodyEncoding(charset)) return (*common)->GetByteCount(text);
  // The encoding pointer returned here is a temporary that lives until the end of the full
  // expression, so it still holds the encoding while the count is made.
  return CharsetToTextEncoding(charset)->GetByteCount(text);
}

// Encodes the text under the same choice of encoding as BodyByteCount. An unknown charset does not
// fail: it is encoded with the 8-bit fallback.
TIdBytes BodyBytes(std::string_view charset, std::string_view text) {
  if (const IIdTextEncodingPtr* common = CommonBodyEncoding(charset)) return (*common)->GetBytes(text);
  return CharsetToTextEncoding(charset)->GetBytes(text);
}

// Loads the rest of the stream into memory in one piece and decodes it afterwards, so a multi-byte
// character is not split between two buffers. Memory use grows with the bytes that remain.
String ReadStreamInCharset(TStream& stream, std::string_view charset) {
  // Sized from what lies after the current position: size 100 at position 40 gives 60 bytes. A
  // position beyond the end makes the difference negative, and the clamp turns it into an empty
  // buffer instead of a huge unsigned size.
  TIdBytes bytes(size_t(std::max<int64_t>(stream.Size() - stream.Position(), 0)));
  // Cuts the buffer to what Read reported, as otherwise the unread tail would be decoded as text.
  // If 50 of 60 bytes arrive, 50 remain; a negative result is clamped to 0 and gives an empty
  // buffer. Read is called once, so the text consists of what that one call delivers.
  bytes.resize(size_t(std::max<int64_t>(stream.Read(bytes.data(), int64_t(bytes.size())), 0)));
  // An empty charset selects the 8-bit encoding here, because this path does not go through
  // CommonBodyEncoding. A caller that wants UTF-8 has to name it.
  return BytesToText(bytes, CharsetToTextEncoding(charset));
}

// Splits the locale into language and the rest and picks a charset by language; only Chinese looks
// at the rest. "zh_CN.UTF-8" becomes language "zh" and region "cn.utf-8", which gives GB2312 at
// index 879. The codeset in the locale has no influence: "ja_JP.UTF-8" still gives ISO-2022-JP.
int32_t DefaultCharSetForLocaleName(std::string_view locale) {
  // Has to be a named local, since language and region are views into its characters and would
  // dangle if they were taken from a temporary.
  String lower = LowerCase(locale);
  // Cuts at the first separator of either style, so "zh_CN" and "zh-CN" split alike. Without a
  // separator find_first_of returns npos and substr keeps the whole string. Languages are then
  // compared in full, so "kok_IN" is not taken for "ko".
  std::string_view language = std::string_view(lower).substr(0, lower.find_first_of("_-.@"));
  // The 1 skips the separator. For a bare "ja" that would be position 3 in a string of length 2,
  // where substr throws; min holds it at 2 and the region is empty. The region keeps all that
  // follows, codeset included, which is why it is tested with starts_with.
  std::string_view region = std::string_view(lower).substr(std::min(lower.size(), language.size() + 1));
  // Stays in place for languages not handled below and for locales such as "C" or an empty name,
  // giving index 819. That entry has code page 0, so passing its name to CharsetToTextEncoding
  // yields the 8-bit encoding.
  const char* name = "UNICODE-1-1";
  if (language == "zh") {
    // Simplified script: mainland China and Singapore, or an explicit Hans.
    bool simplified = region.starts_with("cn") || region.starts_with("sg") || region.starts_with("hans");
    // Chinese without one of the three prefixes counts as traditional: "zh", "zh_TW" and
    // "zh-Hant-CN" give Big5 at 881, while "zh-Hans-HK" gives GB2312. This spelling of GB2312
    // carries code page 936; the separate entry GB_2312-80 carries none.
    name = simplified ? "GB2312" : "Big5";
  } else if (language == "ja") {
    name = "ISO-2022-JP";
  } else if (language == "ko") {
    // This alias sits at index 62, right after EUC-KR at 61, with the same code page 51949. Code
    // that compares the returned index must expect 62.
    name = "csEUCKR";
  } else if (language == "ru") {
    name = "KOI8-R";
  } else if (language == "uk") {
    // Here "uk" is a language code. The table also lists "uk", as an alias of BS_4730, but the
    // language is not looked up there. The spelling chosen has index 901; cp1251 is a separate
    // entry with the same code page.
    name = "windows-1251";
  }
  // The names above are table entries, so the first Lookup finds them. Renaming one in the table
  // without changing it here would turn the result into 0, the empty charset.
  return CharsetIndexOfName(name);
}

// Reads the environment anew on each call and keeps nothing, so a changed variable shows in the
// next result.
int32_t DefaultCharSetForLocale() {
  // The order is the POSIX precedence for the character type category: LC_ALL overrides LC_CTYPE,
  // which overrides LANG.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    // A variable that is set but empty counts as unset, as POSIX prescribes. With LC_ALL empty,
    // LC_CTYPE unset and LANG "ru_RU.UTF-8" the result is KOI8-R at 624. The first non-empty value
    // ends the search even when its language is not handled: LC_ALL "C" gives 819 whatever LANG
    // says.
    if (value && *value) return DefaultCharSetForLocaleName(value);
  }
  // With none of the three set, the empty locale name has an empty language and region, matches no
  // branch and gives UNICODE-1-1, so this case shares the default of unhandled languages.
  return DefaultCharSetForLocaleName("");
}

}  // namespace nyx
