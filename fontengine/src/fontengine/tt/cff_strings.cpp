// The CFF standard strings (string ids 0 to 390) and Adobe's StandardEncoding.
#include <array>
#include <cstdint>
#include <string_view>

#include "fontengine/tt/cff.hpp"

namespace mavrel::fontengine {

namespace {

// The position of a name is its string id (SID), so the order must not change: inserting, dropping
// or swapping one entry shifts the names of the ids after it. "A" stands at index 34, which is
// what code 65 maps to below (65 - 31). Too many entries fail to compile, but too few leave empty
// views at the end without an error.
constexpr std::array<std::string_view, kCffStandardStringCount> kStandardStrings = {
    ".notdef", "space", "exclam", "quotedbl", "numbersign", "dollar",
    "percent", "ampersand", "quoteright", "parenleft", "parenright", "asterisk",
    "plus", "comma", "hyphen", "period", "slash", "zero",
    "one", "two", "three", "four", "five", "six",
    "seven", "eight", "nine", "colon", "semicolon", "less",
    "equal", "greater", "question", "at", "A", "B",
    "C", "D", "E", "F", "G", "H",
    "I", "J", "K", "L", "M", "N",
    "O", "P", "Q", "R", "S", "T",
    "U", "V", "W", "X", "Y", "Z",
    "bracketleft", "backslash", "bracketright", "asciicircum", "underscore", "quoteleft",
    "a", "b", "c", "d", "e", "f",
    "g", "h", "i", "j", "k", "l",
    "m", "n", "o", "p", "q", "r",
    "s", "t", "u", "v", "w", "x",
    "y", "z", "braceleft", "bar", "braceright", "asciitilde",
    "exclamdown", "cent", "sterling", "fraction", "yen", "florin",
    "section", "currency", "quotesingle", "quotedblleft", "guillemotleft", "guilsinglleft",
    "guilsinglright", "fi", "fl", "endash", "dagger", "daggerdbl",
    "periodcentered", "paragraph", "bullet", "quotesinglbase", "quotedblbase", "quotedblright",
    "guillemotright", "ellipsis", "perthousand", "questiondown", "grave", "acute",
    "circumflex", "tilde", "macron", "breve", "dotaccent", "dieresis",
    "ring", "cedilla", "hungarumlaut", "ogonek", "caron", "emdash",
    "AE", "ordfeminine", "Lslash", "Oslash", "OE", "ordmasculine",
    "ae", "dotlessi", "lslash", "oslash", "oe", "germandbls",
    "onesuperior", "logicalnot", "mu", "trademark", "Eth", "onehalf",
    "plusminus", "Thorn", "onequarter", "divide", "brokenbar", "degree",
    "thorn", "threequarters", "twosuperior", "registered", "minus", "eth",
    "multiply", "threesuperior", "copyright", "Aacute", "Acircumflex", "Adieresis",
    "Agrave", "Aring", "Atilde", "Ccedilla", "Eacute", "Ecircumflex",
    "Edieresis", "Egrave", "Iacute", "Icircumflex", "Idieresis", "Igrave",
    "Ntilde", "Oacute", "Ocircumflex", "Odieresis", "Ograve", "Otilde",
    "Scaron", "Uacute", "Ucircumflex", "Udieresis", "Ugrave", "Yacute",
    "Ydieresis", "Zcaron", "aacute", "acircumflex", "adieresis", "agrave",
    "aring", "atilde", "ccedilla", "eacute", "ecircumflex", "edieresis",
    "egrave", "iacute", "icircumflex", "idieresis", "igrave", "ntilde",
    "oacute", "ocircumflex", "odieresis", "ograve", "otilde", "scaron",
    "uacute", "ucircumflex", "udieresis", "ugrave", "yacute", "ydieresis",
    "zcaron", "exclamsmall", "Hungarumlautsmall", "dollaroldstyle", "dollarsuperior", "ampersandsmall",
    "Acutesmall", "parenleftsuperior", "parenrightsuperior", "twodotenleader", "onedotenleader", "zerooldstyle",
    "oneoldstyle", "twooldstyle", "threeoldstyle", "fouroldstyle", "fiveoldstyle", "sixoldstyle",
    "sevenoldstyle", "eightoldstyle", "nineoldstyle", "commasuperior", "threequartersemdash", "periodsuperior",
    "questionsmall", "asuperior", "bsuperior", "centsuperior", "dsuperior", "esuperior",
    "isuperior", "lsuperior", "msuperior", "nsuperior", "osuperior", "rsuperior",
    "ssuperior", "tsuperior", "ff", "ffi", "ffl", "parenleftinferior",
    "parenrightinferior", "Circumflexsmall", "hyphensuperior", "Gravesmall", "Asmall", "Bsmall",
    "Csmall", "Dsmall", "Esmall", "Fsmall", "Gsmall", "Hsmall",
    "Ismall", "Jsmall", "Ksmall", "Lsmall", "Msmall", "Nsmall",
    "Osmall", "Psmall", "Qsmall", "Rsmall", "Ssmall", "Tsmall",
    "Usmall", "Vsmall", "Wsmall", "Xsmall", "Ysmall", "Zsmall",
    "colonmonetary", "onefitted", "rupiah", "Tildesmall", "exclamdownsmall", "centoldstyle",
    "Lslashsmall", "Scaronsmall", "Zcaronsmall", "Dieresissmall", "Brevesmall", "Caronsmall",
    "Dotaccentsmall", "Macronsmall", "figuredash", "hypheninferior", "Ogoneksmall", "Ringsmall",
    "Cedillasmall", "questiondownsmall", "oneeighth", "threeeighths", "fiveeighths", "seveneighths",
    "onethird", "twothirds", "zerosuperior", "foursuperior", "fivesuperior", "sixsuperior",
    "sevensuperior", "eightsuperior", "ninesuperior", "zeroinferior", "oneinferior", "twoinferior",
    "threeinferior", "fourinferior", "fiveinferior", "sixinferior", "seveninferior", "eightinferior",
    "nineinferior", "centinferior", "dollarinferior", "periodinferior", "commainferior", "Agravesmall",
    "Aacutesmall", "Acircumflexsmall", "Atildesmall", "Adieresissmall", "Aringsmall", "AEsmall",
    "Ccedillasmall", "Egravesmall", "Eacutesmall", "Ecircumflexsmall", "Edieresissmall", "Igravesmall",
    "Iacutesmall", "Icircumflexsmall", "Idieresissmall", "Ethsmall", "Ntildesmall", "Ogravesmall",
    "Oacutesmall", "Ocircumflexsmall", "Otildesmall", "Odieresissmall", "OEsmall", "Oslashsmall",
    "Ugravesmall", "Uacutesmall", "Ucircumflexsmall", "Udieresissmall", "Yacutesmall", "Thornsmall",
    "Ydieresissmall", "001.000", "001.001", "001.002", "001.003", "Black",
    "Bold", "Book", "Light", "Medium", "Regular", "Roman",
    "Semibold",
};

// StandardEncoding: codes 32 to 126 are SIDs 1 to 95 in order; the upper half
// maps these codes to SIDs 96 to 149 in order.
constexpr std::array<std::uint8_t, 54> kStandardUpperCodes = {
    161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 177, 178, 179,
    180, 182, 183, 184, 185, 186, 187, 188, 189, 191, 193, 194, 195, 196, 197, 198, 199, 200,
    202, 203, 205, 206, 207, 208, 225, 227, 232, 233, 234, 235, 241, 245, 248, 249, 250, 251};
// A std::array with too few initialisers is filled up with zeros, so a list that lost an entry
// would end in 0 and fail here. Without this check the padded zeros would make the loop below give
// code 0 a SID of its own. The check sees the last element alone, so a wrong value in the middle
// still has to be caught by eye.
static_assert(kStandardUpperCodes.back() == 251, "every upper code is listed");

// Builds the full code to SID table from the two compact rules, the run of codes 32 to 126 and the
// list of upper codes.
constexpr std::array<std::uint16_t, 256> make_standard_encoding() {
  // The braces zero the array, so a code that neither loop sets, such as 10 or 176, keeps SID 0,
  // which is ".notdef".
  std::array<std::uint16_t, 256> sids{};
  // Code 32 gives SID 1 ("space") and code 126 gives SID 95 ("asciitilde"). Code 39 gives SID 8,
  // "quoteright", and not the straight quote, which is SID 104 and sits at code 169.
  for (unsigned code = 32; code <= 126; ++code) sids[code] = static_cast<std::uint16_t>(code - 31);
  for (std::size_t i = 0; i < kStandardUpperCodes.size(); ++i) {
    // The position in the list supplies the SID: code 177 is at index 15 because 176 is skipped,
    // so it becomes 96 + 15 = 111, "endash".
    sids[kStandardUpperCodes[i]] = static_cast<std::uint16_t>(96 + i);
  }
  return sids;
}

// Evaluated at compile time, so the lookup needs no initialisation at run time and an index
// outside the array would stop the build.
constexpr std::array<std::uint16_t, 256> kStandardEncoding = make_standard_encoding();

}  // namespace

// Returns a view of a string literal, which stays valid for the whole run of the program. Ids past
// the table give an empty view; in CFF those ids refer to the font's own String INDEX, so the
// caller has to resolve them there, less the count of standard strings.
std::string_view cff_standard_string(std::uint16_t sid) {
  return sid < kStandardStrings.size() ? kStandardStrings[sid] : std::string_view{};
}

// An 8-bit code cannot exceed the 256 entries, so no bounds check is needed. The result 0 means
// that the encoding has no character at this code.
std::uint16_t standard_encoding_sid(std::uint8_t code) { return kStandardEncoding[code]; }

}  // namespace mavrel::fontengine
