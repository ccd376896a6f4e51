#pragma once
// An RTF file whose lists are written as Word writes them: list definitions and their overrides,
// each paragraph naming its list and depth, and the label Word shows (inside a group that starts
// with "\pard\plain" of its own) for readers without lists.
#include <string>

namespace pellucora_documents::testing {

/// A decimal list with a lettered inner level, a bullet list right after it, a list starting at 7,
/// a paragraph naming a list the file does not define, and a paragraph that keeps the list and
/// depth of the one before it; plain paragraphs before and after.
inline std::string word_rtf_lists() {
  return "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fnil\\fcharset2 Symbol;}}\n"
         "{\\*\\listtable"
         "{\\list\\listtemplateid1{\\listlevel\\levelnfc0\\levelstartat1{\\leveltext\\'02\\'00.;}{\\levelnumbers\\'01;}"
         "}"
         "{\\listlevel\\levelnfc4\\levelstartat1{\\leveltext\\'02\\'01.;}{\\levelnumbers\\'01;}}\\listid10}\n"
         "{\\list\\listtemplateid2{\\listlevel\\levelnfc23{\\leveltext\\'01\\u8226 ?;}{\\levelnumbers;}}\\listid20}\n"
         "{\\list\\listtemplateid3{\\listlevel\\levelnfc0\\levelstartat7{\\leveltext\\'02\\'00.;}{\\levelnumbers\\'01;}"
         "}"
         "\\listid30}}\n"
         "{\\*\\listoverridetable{\\listoverride\\listid10\\listoverridecount0\\ls1}"
         "{\\listoverride\\listid20\\listoverridecount0\\ls2}{\\listoverride\\listid30\\listoverridecount0\\ls3}}\n"
         "\\pard\\plain Intro\\par\n"
         "\\pard\\plain\\fi-360\\li720\\ls1\\ilvl0{\\listtext\\pard\\plain\\f0 1.\\tab}one\\par\n"
         "\\pard\\plain\\fi-360\\li1440\\ls1\\ilvl1{\\listtext\\pard\\plain\\f0 a.\\tab}inner a\\par\n"
         "{\\listtext\\pard\\plain\\f0 b.\\tab}inner b\\par\n"
         "\\pard\\plain\\fi-360\\li720\\ls1\\ilvl0{\\listtext\\pard\\plain\\f0 2.\\tab}two\\par\n"
         "\\pard\\plain\\fi-360\\li720\\ls2\\ilvl0{\\listtext\\pard\\plain\\f1\\'b7\\tab}dot\\par\n"
         "\\pard\\plain\\fi-360\\li720\\ls3\\ilvl0{\\listtext\\pard\\plain\\f0 7.\\tab}seven\\par\n"
         "{\\listtext\\pard\\plain\\f0 8.\\tab}eight\\par\n"
         "\\pard\\plain\\fi-360\\li720\\ls9\\ilvl0{\\listtext\\pard\\plain\\f0 5.\\tab}undefined\\par\n"
         "\\pard\\plain Outro\\par}";
}

/// The same kinds of list as WordPad writes them: a label and an older form of list properties
/// that names no list.
inline std::string wordpad_rtf_lists() {
  return "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Calibri;}{\\f1\\fnil\\fcharset2 "
         "Symbol;}}\n"
         "\\pard Intro\\par\n"
         "{\\pntext\\f0 1.\\tab}{\\*\\pn\\pnlvlbody\\pnf0\\pnindent0\\pnstart1\\pndec{\\pntxta.}}\n"
         "\\fi-360\\li720 first\\par\n"
         "{\\pntext\\f0 2.\\tab}second\\par\n"
         "\\pard{\\pntext\\f1\\'B7\\tab}{\\*\\pn\\pnlvlblt\\pnf1\\pnindent0{\\pntxtb\\'B7}}\\fi-360\\li720 dot\\par\n"
         "{\\pntext\\f1\\'B7\\tab}dot two\\par\n"
         "\\pard after\\par}";
}

}  // namespace pellucora_documents::testing
