/*
 * Exercises XmlReader, a pull parser whose next() returns Start, End, Text or Eof, or an error
 * string, with name(), attributes(), attribute(), text() and depth() describing the event just
 * returned. A reader is built over the whole text or over a source callback that hands out
 * successive pieces and ends with an empty one; the events helper runs every document both ways at
 * several piece sizes and demands identical results. Further tests cover prefix renaming after
 * use_usual_prefixes(), the take_plain_text shortcut, the scanned_bytes bound on rescanning, and
 * xml_escape.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "pellucora/containers/xml.hpp"

using pellucora_containers::xml_escape;
using pellucora_containers::XmlEvent;
using pellucora_containers::XmlReader;

namespace {

// Every event as one compact line: "<name a=v>", "</name>", "'text'"; an error as "!message".
std::vector<std::string> events_of(XmlReader& r) {
  std::vector<std::string> out;
  while (true) {
    auto ev = r.next();
    // An error ends the list with its message last, which the syntax-error cases read through
    // back().
    if (!ev) {
      out.push_back("!" + ev.error());
      return out;
    }
    switch (*ev) {
      case XmlEvent::Start: {
        // A self-closing tag such as <w:br/> still yields a Start followed by an End.
        std::string s = "<" + std::string(r.name());
        for (const auto& a : r.attributes()) s += " " + std::string(a.name) + "=" + std::string(a.value);
        out.push_back(s + ">");
        break;
      }
      case XmlEvent::End: out.push_back("</" + std::string(r.name()) + ">"); break;
      case XmlEvent::Text: out.push_back("'" + std::string(r.text()) + "'"); break;
      case XmlEvent::Eof: return out;
    }
  }
}

// The events of the whole text; read piece by piece from a source, at several
// piece sizes, it must give exactly the same events and errors.
std::vector<std::string> events(std::string_view xml) {
  XmlReader whole(xml);
  const auto out = events_of(whole);
  for (std::size_t size : {1u, 2u, 5u, 64u}) {
    std::size_t at = 0;
    std::string piece;
    // Every piece reuses the same string, so a view handed out earlier dangles once the reader
    // asks again; the reader has to copy anything it keeps.
    XmlReader pieces([&]() -> std::expected<std::string_view, std::string> {
      // std::min keeps substr from throwing once at passes the end; from then on the source
      // returns empty pieces, which end the input.
      piece = std::string(xml.substr(std::min(at, xml.size()), size));
      at += size;
      return std::string_view(piece);
    });
    EXPECT_EQ(events_of(pieces), out) << "in pieces of " << size;
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(XmlReader, GivesStartTextEndWithNamesAsWritten) {
  // The XML declaration gives no event, but the newline after it is a Text of its own.
  EXPECT_EQ(events("<?xml version=\"1.0\"?>\n<w:p a=\"1\"><w:t> x </w:t><w:br/></w:p>"),
            (Lines{"'\n'", "<w:p a=1>", "<w:t>", "' x '", "</w:t>", "<w:br>", "</w:br>", "</w:p>"}));
}

TEST(XmlReader, EachReferenceInContentIsATextOfItsOwn) {
  // &amp;lt; gives '&' and then 'lt;': the expansion is never read again as markup, and
  // hexadecimal references reach four-byte UTF-8.
  EXPECT_EQ(events("<t>a&amp;lt;&#233;&#x1F600;&quot;&apos;&gt;</t>"),
            (Lines{"<t>", "'a'", "'&'", "'lt;'", "'é'", "'😀'", "'\"'", "'''", "'>'", "</t>"}));
}

TEST(XmlReader, UnknownAndInvalidReferencesGiveNoText) {
  // Code point 0, a surrogate and a value past 10FFFF are dropped, but they still split the text
  // around them.
  EXPECT_EQ(events("<t>a&nbsp;b&#0;c&#xD800;d&#x110000;e</t>"),
            (Lines{"<t>", "'a'", "'b'", "'c'", "'d'", "'e'", "</t>"}));
}

TEST(XmlReader, NeverExpandsEntitiesADoctypeDeclares) {
  // A billion-laughs style document and an external entity: the DOCTYPE is skipped unread, so
  // neither entity is defined and both references give nothing.
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">"
      "<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&b;[&x;]</r>";
  // Only the brackets remain as text; neither reference produces anything.
  EXPECT_EQ(events(xml), (Lines{"<r>", "'['", "']'", "</r>"}));
}

TEST(XmlReader, CdataCommentsAndProcessingInstructions) {
  // The comment and the processing instruction give no event, and CDATA content comes out
  // literally, &amp; included.
  EXPECT_EQ(events("<a><!-- <b> --><![CDATA[<x>&amp;]]><?pi stuff?></a>"), (Lines{"<a>", "'<x>&amp;'", "</a>"}));
}

// Line ends are read as XML defines them: CR LF and a lone CR are one LF, in text and CDATA alike;
// a character reference to CR is a CR.
TEST(XmlReader, LineEndsBecomeLineFeeds) {
  // "\r\r\n" gives two line feeds: a lone CR, then a CR LF pair.
  EXPECT_EQ(events("<t>abc\r\ndef\rghi\r\r\n&#13;&#10;<![CDATA[x\r\ny]]></t>"),
            (Lines{"<t>", "'abc\ndef\nghi\n\n'", "'\r'", "'\n'", "'x\ny'", "</t>"}));
  XmlReader r("<v>a\r\nb\r</v>");
  ASSERT_EQ(r.next(), XmlEvent::Start);
  std::string text;
  // take_plain_text appends to the string it is given; here it starts empty.
  ASSERT_TRUE(r.take_plain_text(text));
  EXPECT_EQ(text, "a\nb\n");
}

TEST(XmlReader, AttributeValuesResolveReferencesOrStayAsWritten) {
  // One reference the reader does not know keeps the whole value as written, so &amp; in y stays
  // unresolved while x and z are resolved.
  EXPECT_EQ(events("<a x='1 &lt; 2' y=\"&bogus; &amp;\" z=\"&#65;\"/>"),
            (Lines{"<a x=1 < 2 y=&bogus; &amp; z=A>", "</a>"}));
}

TEST(XmlReader, UnparsableAttributesAreSkipped) {
  // A name without a value, an unquoted value and a value without a name are dropped; spaces
  // around '=' are allowed.
  EXPECT_EQ(events("<a b c=d e = \"f\" \"g\" h=\"i\"/>"), (Lines{"<a e=f h=i>", "</a>"}));
}

TEST(XmlReader, AttributeLookupFindsTheFirstOfAName) {
  XmlReader r("<w:b w:val=\"0\" w:val=\"1\"/>");
  ASSERT_EQ(*r.next(), XmlEvent::Start);
  // The first of two equal names wins, and lookup matches the full prefixed name.
  EXPECT_EQ(r.attribute("w:val").value_or("none"), "0");
  EXPECT_FALSE(r.attribute("val").has_value());
  ASSERT_EQ(*r.next(), XmlEvent::End);
  // The End event carries no attributes, even for a self-closing tag.
  EXPECT_TRUE(r.attributes().empty());
}

TEST(XmlReader, ABracketInsideAQuotedValueDoesNotEndTheTag) {
  EXPECT_EQ(events("<a t=\"x>y\"/>"), (Lines{"<a t=x>y>", "</a>"}));
}

TEST(XmlReader, SyntaxErrorsSayWhatAndWhere) {
  struct Case {
    // Lines and columns count from 1 and point at the start of the construct at fault: in
    // "<a><b></a>" column 7 is the '<' of "</a>".
    std::string xml, error;
  } cases[] = {
      {"<a><b></a>", "!malformed XML at line 1, column 7: closing tag `a` does not match the open element `b`"},
      {"<a>\n</b>", "!malformed XML at line 2, column 1: closing tag `b` does not match the open element `a`"},
      {"</a>", "!malformed XML at line 1, column 1: closing tag `a` without an open element"},
      {"<a><!-- x", "!malformed XML at line 1, column 4: a comment that never ends"},
      {"<a x=\"1", "!malformed XML at line 1, column 1: the tag `a` never ends"},
      {"<a>x & y</a>", "!malformed XML at line 1, column 6: an `&` that does not start a reference"},
      {"<a>< b</a>", "!malformed XML at line 1, column 4: a `<` that does not start a tag"},
      {"<!DOCTYPE x [ <!ENTITY a 'b'>", "!malformed XML at line 1, column 1: a declaration that never ends"},
  };
  for (const auto& c : cases) {
    auto got = events(c.xml);
    // events has already checked that reading in pieces stops with the same error.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.error) << c.xml;
  }
}

std::vector<std::string> usual_events(std::string_view xml) {
  XmlReader r(xml);
  // Renaming is switched on before the first next(), so every name is read with it.
  r.use_usual_prefixes();
  return events_of(r);
}

// xmlns attributes are kept as written, unprefixed attributes such as "other" stay bare, and the
// trailing <p/> stays p because the default namespace ended with </y>.
TEST(XmlReader, UsualPrefixesWhateverTheFileBinds) {
  // Another prefix, then the default namespace, each only inside the element that binds it.
  EXPECT_EQ(usual_events("<x:document xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                         "<x:p x:val=\"1\" other=\"2\"/><y xmlns=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\">"
                         "<p>t</p></y><p/></x:document>"),
            (Lines{"<w:document xmlns:x=http://schemas.openxmlformats.org/wordprocessingml/2006/main>",
                   "<w:p w:val=1 other=2>", "</w:p>", "<text:y xmlns=urn:oasis:names:tc:opendocument:xmlns:text:1.0>",
                   "<text:p>", "'t'", "</text:p>", "</text:y>", "<p>", "</p>", "</w:document>"}));
  // A prefix bound again to an unknown namespace is left as written inside, and means its outer
  // namespace again after.
  EXPECT_EQ(usual_events("<a:r xmlns:a=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"><a:b xmlns:a=\"urn:x\">"
                         "<a:c/></a:b><a:d/></a:r>"),
            (Lines{"<office:r xmlns:a=urn:oasis:names:tc:opendocument:xmlns:office:1.0>", "<a:b xmlns:a=urn:x>",
                   "<a:c>", "</a:c>", "</a:b>", "<office:d>", "</office:d>", "</office:r>"}));
  // Without being asked, names stay as written.
  EXPECT_EQ(events("<x:p xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>"),
            (Lines{"<x:p xmlns:x=http://schemas.openxmlformats.org/wordprocessingml/2006/main>", "</x:p>"}));
}

// Read in pieces, the text that names were read from moves on: renamed names and prefixes bound
// again must not point into it.
TEST(XmlReader, UsualPrefixesReadInPiecesGiveTheSameNames) {
  // The 5000-byte fillers let the buffer move well past where x was rebound before later names
  // that depend on that binding are read.
  const std::string filler(5000, 'f');
  const std::string xml =
      "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<x:c r=\"A1\" x:t=\"s\"><x:v>1</x:v></x:c><x:e xmlns:x=\"urn:other\"><x:c>" +
      filler + "</x:c><x:c>" + filler + "</x:c><x:v/></x:e><x:c/></x:worksheet>";
  XmlReader whole(xml);
  whole.use_usual_prefixes();
  const auto expected = events_of(whole);
  ASSERT_GE(expected.size(), 4u);
  // The spreadsheet namespace maps to no prefix at all, so x:worksheet and x:t lose their prefix.
  EXPECT_EQ(expected[0], "<worksheet xmlns:x=http://schemas.openxmlformats.org/spreadsheetml/2006/main>");
  EXPECT_EQ(expected[1], "<c r=A1 t=s>");
  EXPECT_EQ(expected[6], "<x:e xmlns:x=urn:other>");
  EXPECT_EQ(expected[7], "<x:c>");
  // 1 and 7 break names and the xmlns value apart; 4096 falls inside the fillers.
  for (std::size_t size : {1u, 7u, 4096u}) {
    std::size_t at = 0;
    std::string piece;
    XmlReader pieces([&]() -> std::expected<std::string_view, std::string> {
      piece = std::string(std::string_view(xml).substr(std::min(at, xml.size()), size));
      at += size;
      return std::string_view(piece);
    });
    pieces.use_usual_prefixes();
    EXPECT_EQ(events_of(pieces), expected) << "in pieces of " << size;
  }
}

// Elements left open at the end of the input give Eof without End events or an error.
TEST(XmlReader, OpenElementsAtTheEndAreNotAnError) { EXPECT_EQ(events("<a><b>text"), (Lines{"<a>", "<b>", "'text'"})); }

// The three UTF-8 byte-order-mark bytes produce no Text.
TEST(XmlReader, SkipsAByteOrderMark) { EXPECT_EQ(events("\xEF\xBB\xBF<a/>"), (Lines{"<a>", "</a>"})); }

TEST(XmlReader, DeepNestingNeedsNoRecursion) {
  std::string xml;
  // 200000 nested starts with none closed; each must come back as a Start, and Eof follows without
  // error.
  for (int i = 0; i < 200000; ++i) xml += "<d>";
  XmlReader r(xml);
  std::size_t starts = 0;
  while (true) {
    auto ev = r.next();
    ASSERT_TRUE(ev.has_value());
    if (*ev == XmlEvent::Eof) break;
    ++starts;
  }
  EXPECT_EQ(starts, 200000u);
}

TEST(XmlEscape, EscapesTheFourCharactersAndNothingElse) {
  // Only &, <, > and " are escaped; the apostrophe, tab, LF and CR pass through.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d&quot;e'f\tg\nh\ri");
  // Escaping is not idempotent: an existing reference is escaped again.
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(xml_escape("é😀"), "é😀");
}

TEST(XmlEscape, DropsControlCharactersXmlCannotHold) {
  // The explicit length of 10 keeps the embedded NUL; \x01, \x0B, \x0C, \x1F and \0 are all
  // removed.
  EXPECT_EQ(xml_escape(std::string("a\x01"
                                   "b\x0B\x0C"
                                   "c\x1F"
                                   "d\0e",
                                   10)),
            "abcde");
}

TEST(XmlEscape, WhatItWritesReadsBackAsTheSameText) {
  // The \x02 is dropped by escaping, so the text read back ends at the space before it.
  const std::string text = "x < y && \"q\" > 'z' \x02";
  const std::string xml = "<t>" + xml_escape(text) + "</t>";
  XmlReader r(xml);
  std::string back;
  while (true) {
    auto ev = r.next();
    ASSERT_TRUE(ev.has_value()) << ev.error();
    if (*ev == XmlEvent::Eof) break;
    // References come as separate Text events, so the pieces are joined.
    if (*ev == XmlEvent::Text) back += r.text();
  }
  EXPECT_EQ(back, "x < y && \"q\" > 'z' ");
}

}  // namespace

TEST(XmlReader, ASourceFailureIsReturned) {
  int calls = 0;
  XmlReader r([&]() -> std::expected<std::string_view, std::string> {
    // The first piece leaves "text and more" unfinished; the failure comes on the next call.
    if (calls++ == 0) return std::string_view("<a><b>text and more");
    return std::unexpected(std::string("the part is damaged"));
  });
  // The unfinished text is not reported, and the source's message comes back unchanged, without
  // the malformed-XML prefix.
  EXPECT_EQ(events_of(r), (Lines{"<a>", "<b>", "!the part is damaged"}));
}

// The plain-text shortcut reads exactly what Text and End would give, and
// declines (reading nothing) wherever the element holds more than plain text.
TEST(XmlReader, PlainTextShortcutMatchesTheEvents) {
  // The v elements test plain text, empty, a reference, CDATA, a space before '>' in the end tag,
  // a child element and a self-closing tag; only the first two qualify.
  const std::string_view doc = "<a><v>12</v><v></v><v>a&amp;b</v><v><![CDATA[x]]></v><v>t</v ><v><b/></v><v/></a>";
  XmlReader r(doc);
  std::vector<std::string> got;
  for (;;) {
    auto ev = r.next();
    ASSERT_TRUE(ev) << ev.error();
    if (*ev == XmlEvent::Eof) break;
    if (*ev == XmlEvent::Start && r.name() == "v") {
      std::string text = "[";
      if (r.take_plain_text(text)) {
        // On success the reader stands on v's End, so name() is "v" and depth() is 1, because a is
        // still open.
        got.push_back(text + "] then </" + std::string(r.name()) + "> at depth " + std::to_string(r.depth()));
        // The End has already been consumed by the shortcut, so the loop moves straight on.
        continue;
      }
      // After a refusal the reader has not moved, and next() reports the element's content as
      // usual.
      got.push_back("declined");
    }
  }
  EXPECT_EQ(got, (Lines{"[12] then </v> at depth 1", "[] then </v> at depth 1", "declined", "declined", "declined",
                        "declined", "declined"}));
}

TEST(XmlReader, ALongTokenCutIntoPiecesIsScannedOnce) {
  // Each long token arrives a byte at a time; looking again from the token's start after every byte
  // would scan it about n * n / 2 times.
  const std::string long_text(20000, 'x');
  // Each case puts one long token of a different kind in the way: a quoted value, a value holding
  // '>', a name, text, a comment, CDATA, a processing instruction, a DOCTYPE entity and spaces
  // inside an end tag.
  const std::string cases[] = {
      "<a v=\"" + long_text + "\"/>",
      "<a v='" + long_text + "' w=\"1>2\">t</a>",
      "<" + long_text + "/>",
      "<a>" + long_text + "</a>",
      "<a><!--" + long_text + "--></a>",
      "<a><![CDATA[" + long_text + "]]></a>",
      "<?pi " + long_text + "?><a/>",
      "<!DOCTYPE a [<!ENTITY e '" + long_text + "'>]><a/>",
      "<a></a" + std::string(20000, ' ') + ">",
  };
  for (const auto& xml : cases) {
    XmlReader whole(xml);
    const auto expected = events_of(whole);
    std::size_t at = 0;
    char byte = 0;
    XmlReader pieces([&]() -> std::expected<std::string_view, std::string> {
      // An empty view ends the source.
      if (at >= xml.size()) return std::string_view();
      byte = xml[at++];
      return std::string_view(&byte, 1);
    });
    EXPECT_EQ(events_of(pieces), expected) << xml.substr(0, 20);
    // 3 * xml.size() allows a few linear passes over the input, while rescanning from the token's
    // start would reach about 2 * 10^8 for 20000 bytes.
    EXPECT_LE(pieces.scanned_bytes(), 3 * xml.size()) << xml.substr(0, 20);
  }
}
