#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pdf_raw_objects.hpp"

namespace {

using namespace pellucora_pdf;

std::optional<PlainObject> read(const std::string& stored, int number = 7) {
  return read_plain_object(stored, 0, key_of(QPDFObjGen(number, 0)));
}

// An object goes out as stored only when the reader can vouch for every byte of it:
// what it copies must mean what the object model would have written. Everything else
// (references, damage, anything the object model reads in its own way) is refused and
// left to the object model.
TEST(PlainObject, CopiesOnlyWhatHoldsNoReferenceAndReadsTheSameEverywhere) {
  struct Case {
    std::string stored;
    std::optional<std::string> value;  // none: refused
  };
  const Case cases[] = {
      {"7 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
      {"7 0 obj<</W[250 333 -1.5 .5 +2]/N null/B true/C false>>endobj",
       "<</W[250 333 -1.5 .5 +2]/N null/B true/C false>>"},
      {"7 0 obj 59 endobj", "59"},
      {"7 0 obj\r\n[/a/b(c)<64>]\r\nendobj", "[/a/b(c)<64>]"},
      {"7 0 obj (a \\) (nested) \\\\ 5 0 R) endobj", "(a \\) (nested) \\\\ 5 0 R)"},
      {"7 0 obj <48 65 6c6C> endobj", "<48 65 6c6C>"},
      {"7 0 obj [<< /A [[1] [2]] >>] endobj", "[<< /A [[1] [2]] >>]"},
      // A reference, in a dictionary or an array.
      {"7 0 obj << /FontDescriptor 9 0 R >> endobj", std::nullopt},
      {"7 0 obj [1 2 3 0 R] endobj", std::nullopt},
      // Another object than the one asked for, or none.
      {"8 0 obj << >> endobj", std::nullopt},
      {"7 1 obj << >> endobj", std::nullopt},
      {"garbage", std::nullopt},
      // Damage the object model repairs or reads in its own way.
      {"7 0 obj << /A 1 >>", std::nullopt},
      {"7 0 obj << /A >> endobj", std::nullopt},
      {"7 0 obj << /A 1 % note\n>> endobj", std::nullopt},
      {"7 0 obj << /A (open >> endobj", std::nullopt},
      {"7 0 obj << /A <4G> >> endobj", std::nullopt},
      {"7 0 obj << /A 1.2.3 >> endobj", std::nullopt},
      {"7 0 obj << /A -- >> endobj", std::nullopt},
      {"7 0 obj << /A word >> endobj", std::nullopt},
      {"7 0 obj << /A ] >> endobj", std::nullopt},
      {"7 0 obj << /Fields [null] >> endobj", std::nullopt},
      {"7 0 obj << 1 2 >> endobj", std::nullopt},
      // "#" is an escape from PDF 1.2 on and a character before it.
      {"7 0 obj << /Im#31 1 >> endobj", std::nullopt},
      // What a page tree or the file's own structure is made of.
      {"7 0 obj << /Type /Page /MediaBox [0 0 10 10] >> endobj", std::nullopt},
      {"7 0 obj << /Type /Pages /Count 0 >> endobj", std::nullopt},
      {"7 0 obj << /Type /ObjStm >> endobj", std::nullopt},
      {"7 0 obj " + std::string(80, '[') + std::string(80, ']') + " endobj", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read(c.stored);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.stored;
    if (!got) continue;
    EXPECT_EQ(got->value, *c.value) << c.stored;
    EXPECT_FALSE(got->stream) << c.stored;
  }
}

// A stream is copied with its data only when it has a filter (unfiltered data is
// deflated by the writer), its own direct Length and "endstream" right after the data.
TEST(PlainObject, CopiesAStreamOnlyWhenItsLengthEndsAtEndstream) {
  const std::string data("x\x9c\0\x01\n\rendstream", 15);  // bytes that look like an end
  auto stream = [&](const std::string& dict, const std::string& eol, const std::string& body) {
    return "7 0 obj\n" + dict + "\nstream" + eol + body + "\nendstream\nendobj\n";
  };
  const std::string good_dict = "<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>";
  for (const std::string eol : {"\n", "\r\n"}) {
    const std::string stored = stream(good_dict, eol, data);  // what the views point into
    auto got = read(stored);
    ASSERT_TRUE(got.has_value()) << eol.size();
    EXPECT_TRUE(got->stream);
    EXPECT_EQ(got->value, good_dict);
    EXPECT_EQ(got->data, data);
  }
  const std::string refused[] = {
      stream(good_dict, "\r", data),
      stream("<< /Length " + std::to_string(data.size()) + " >>", "\n", data),
      stream("<< /Length " + std::to_string(data.size()) + " /Filter null >>", "\n", data),
      stream("<< /Length 4 0 R /Filter /FlateDecode >>", "\n", data),
      stream("<< /Length " + std::to_string(data.size() - 1) + " /Filter /FlateDecode >>", "\n", data),
      stream("<< /Length " + std::to_string(data.size() + 9) + " /Filter /FlateDecode >>", "\n", data),
      stream("<< /Length 99999 /Filter /FlateDecode >>", "\n", data),
      stream("<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode /F (other.bin) >>", "\n", data),
      stream("[1 2]", "\n", data),
      "7 0 obj\n" + good_dict + "\nstream\n" + data + "\nendstream(endobj\n",
  };
  for (const auto& s : refused) EXPECT_FALSE(read(s).has_value()) << s;
}

}  // namespace
