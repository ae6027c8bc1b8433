// Cred_ParseCredential: JSON Pointer resolution and how values come back.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "Tressa.h"

namespace {

// Checks Cred_ParseCredential by asking for one value per case through a JSON Pointer and
// comparing the returned text. Parse copies that text, releases it with free() and maps null to
// nullopt, so absent and refused values look alike here; the number and NUL tests also read errno
// to tell them apart. Most cases are rows of parameterised suites, many of them against the shared
// kDoc. The final test swaps cJSON's process-wide allocation hooks and must restore them before
// anything can end it early.
std::optional<std::string> Parse(const char* doc, const char* item) {
  char* text = Cred_ParseCredential(doc, item);
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

constexpr const char* kDoc = R"({
  "credential": {"protocols": {"mqtt": {"username": "u", "port": 1883}}},
  "a/b": "slash", "m~n": "tilde", "~1": "tilde-one", "": "empty name",
  "Case": "upper", "case": "lower",
  "arr": [10, "x", {"k": true}, [1, 2], null],
  "n": null, "t": true, "f": false,
  "pi": 3.25, "tenth": 0.1, "neg": -7, "whole": 1883.0, "exp": 1e3,
  "big": 12345678901, "huge": 1e20,
  "text": "caf\u00e9, \"quoted\"",
  "obj": {"x": [1, {"y": "z"}], "e": {}}
})";

// The name becomes part of the googletest name, so it must be made of letters, digits or
// underscores and be unique within its suite. An expected nullopt stands for a null result.
struct PointerCase {
  const char* name;
  const char* doc;
  const char* pointer;
  std::optional<std::string> expected;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class PointerTest : public testing::TestWithParam<PointerCase> {};

TEST_P(PointerTest, Resolves) {
  const PointerCase& c = GetParam();
  EXPECT_EQ(Parse(c.doc, c.pointer), c.expected) << "pointer '" << c.pointer << "'";
}

const std::nullopt_t absent = std::nullopt;

// From 2^53 on, one double stands for several written numbers
// (9007199254740993 reads as ...992): such a number is refused with ERANGE
// instead of coming back as another.
TEST(TressaNumbers, OnlyExactNumbersComeBack) {
  // 9007199254740991 is 2^53 - 1, the largest whole number accepted. 2^53 itself is refused
  // although a double holds it exactly, because 2^53 + 1 reads as the same double and the two can
  // no longer be told apart. The limit applies equally to negative numbers.
  const char* doc =
      R"({"below": 9007199254740991, "negBelow": -9007199254740991, "at": 9007199254740992,
          "odd": 9007199254740993, "neg": -9007199254740993, "e": 1e20, "small": 0.5})";
  EXPECT_EQ(Parse(doc, "/below"), "9007199254740991");
  EXPECT_EQ(Parse(doc, "/negBelow"), "-9007199254740991");
  EXPECT_EQ(Parse(doc, "/small"), "0.5");
  for (const char* refused : {"/at", "/odd", "/neg", "/e"}) {
    // Cleared on every pass, so an ERANGE left by one number cannot satisfy the check for the
    // next.
    errno = 0;
    EXPECT_EQ(Parse(doc, refused), absent) << refused;
    EXPECT_EQ(errno, ERANGE) << refused;
  }
}

// A pointer of "/" has one empty name and finds the member called ""; the pointer "" in a later
// suite means the whole document. "/CASE" must find nothing even though two members differ from it
// only in case, so lookup has to be case-sensitive. "case" names a real member but is no pointer
// without its leading slash.
INSTANTIATE_TEST_SUITE_P(
    Members, PointerTest,
    testing::Values(PointerCase{"Nested", kDoc, "/credential/protocols/mqtt/username", "u"},
                    PointerCase{"NestedNumber", kDoc, "/credential/protocols/mqtt/port", "1883"},
                    PointerCase{"MissingMember", kDoc, "/nope", absent},
                    PointerCase{"MissingOnTheWay", kDoc, "/credential/protocols/amqp/port", absent},
                    PointerCase{"ExactCaseUpper", kDoc, "/Case", "upper"},
                    PointerCase{"ExactCaseLower", kDoc, "/case", "lower"},
                    PointerCase{"OtherCaseIsAbsent", kDoc, "/CASE", absent},
                    PointerCase{"EmptyName", kDoc, "/", "empty name"},
                    PointerCase{"NoLeadingSlash", kDoc, "case", absent}),
    [](const auto& info) { return std::string(info.param.name); });

// The order of decoding shows in "~01": it must give "~1", the member holding "tilde-one".
// Decoding ~0 first and then ~1 would turn it into "/" instead. "/a/b" is two steps, and as there
// is no member "a" it does not find the one named "a/b".
INSTANTIATE_TEST_SUITE_P(
    Escapes, PointerTest,
    testing::Values(PointerCase{"SlashInName", kDoc, "/a~1b", "slash"},
                    PointerCase{"TildeInName", kDoc, "/m~0n", "tilde"},
                    PointerCase{"TildeZeroOneIsTildeOne", kDoc, "/~01", "tilde-one"},
                    PointerCase{"UnescapedSlashSplits", kDoc, "/a/b", absent},
                    PointerCase{"UnknownEscape", kDoc, "/m~2n", absent},
                    PointerCase{"TildeAtEnd", kDoc, "/m~", absent}),
    [](const auto& info) { return std::string(info.param.name); });

// The array has five elements, so index 4 is the last; it holds null and comes back absent just
// like index 5. "01" and "+1" are refused even though element 1 exists, since an index is plain
// digits without a leading zero. The long index exceeds 64 bits and must not wrap round to a valid
// one.
INSTANTIATE_TEST_SUITE_P(
    ArrayIndex, PointerTest,
    testing::Values(PointerCase{"First", kDoc, "/arr/0", "10"},
                    PointerCase{"String", kDoc, "/arr/1", "x"},
                    PointerCase{"IntoObject", kDoc, "/arr/2/k", "true"},
                    PointerCase{"InnerArray", kDoc, "/arr/3", "[1,2]"},
                    PointerCase{"NullElement", kDoc, "/arr/4", absent},
                    PointerCase{"PastTheEnd", kDoc, "/arr/5", absent},
                    PointerCase{"Dash", kDoc, "/arr/-", absent},
                    PointerCase{"LeadingZero", kDoc, "/arr/01", absent},
                    PointerCase{"Plus", kDoc, "/arr/+1", absent},
                    PointerCase{"Empty", kDoc, "/arr/", absent},
                    PointerCase{"NotANumber", kDoc, "/arr/k", absent},
                    PointerCase{"Overflow", kDoc, "/arr/99999999999999999999999", absent},
                    PointerCase{"DeepMixed", kDoc, "/obj/x/1/y", "z"}),
    [](const auto& info) { return std::string(info.param.name); });

// A step into a value that is neither object nor array finds nothing; "/text/0" does not pick a
// character. "/obj/x/y" names a member that exists inside an element of that array, but elements
// are reached by index only.
INSTANTIATE_TEST_SUITE_P(
    WrongTypeOnTheWay, PointerTest,
    testing::Values(PointerCase{"ThroughBoolean", kDoc, "/t/x", absent},
                    PointerCase{"ThroughString", kDoc, "/text/0", absent},
                    PointerCase{"ThroughNumber", kDoc, "/credential/protocols/mqtt/port/0", absent},
                    PointerCase{"ThroughNull", kDoc, "/n/x", absent},
                    PointerCase{"NameOnArray", kDoc, "/obj/x/y", absent}),
    [](const auto& info) { return std::string(info.param.name); });

// Strings come back decoded and unquoted, containers as JSON without spaces. Numbers take their
// short form whatever the spelling: 1883.0 gives "1883" and 1e3 gives "1000". 12345678901 does not
// fit a 32-bit int, so the text cannot be taken from cJSON's int field. A null asked for is
// absent, but one inside a returned container is kept.
INSTANTIATE_TEST_SUITE_P(
    ValueText, PointerTest,
    testing::Values(PointerCase{"True", kDoc, "/t", "true"},
                    PointerCase{"False", kDoc, "/f", "false"},
                    PointerCase{"NullIsAbsent", kDoc, "/n", absent},
                    PointerCase{"StringUnquotedUtf8", kDoc, "/text", "caf\xc3\xa9, \"quoted\""},
                    PointerCase{"Fraction", kDoc, "/pi", "3.25"},
                    PointerCase{"Tenth", kDoc, "/tenth", "0.1"},
                    PointerCase{"Negative", kDoc, "/neg", "-7"},
                    PointerCase{"WholeWithFraction", kDoc, "/whole", "1883"},
                    PointerCase{"Exponent", kDoc, "/exp", "1000"},
                    PointerCase{"BeyondInt", kDoc, "/big", "12345678901"},
                    PointerCase{"BeyondExactIntegers", kDoc, "/huge", absent},
                    PointerCase{"ObjectCompact", kDoc, "/obj", R"({"x":[1,{"y":"z"}],"e":{}})"},
                    PointerCase{"EmptyObject", kDoc, "/obj/e", "{}"},
                    PointerCase{"RootPointer", R"( { "a" : [ 1 , { "b" : null } ] } )", "",
                                R"({"a":[1,{"b":null}]})"},
                    PointerCase{"RootScalar", "\"just text\"", "", "just text"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole document must be valid before a value is returned: text after the first complete value
// refuses everything, while trailing white space is accepted. Of two members with the same name,
// the first one wins.
INSTANTIATE_TEST_SUITE_P(
    Documents, PointerTest,
    testing::Values(PointerCase{"Empty", "", "", absent},
                    PointerCase{"Unfinished", R"({"a":1)", "/a", absent},
                    PointerCase{"NotJson", "user=alice", "", absent},
                    PointerCase{"TrailingText", R"({"a":1} {"a":2})", "/a", absent},
                    PointerCase{"TrailingSpace", "{\"a\":1} \n", "/a", "1"},
                    PointerCase{"DuplicateTakesFirst", R"({"a":1,"a":2})", "/a", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A string holding U+0000 cannot come back as a C text: the value asked for
// or a member name on the way is refused (errno EILSEQ), never cut short.
struct NulCase {
  const char* name;
  const char* doc;
  const char* pointer;
  std::optional<std::string> expected;  // none: refused
};

void PrintTo(const NulCase& c, std::ostream* os) { *os << c.name; }

class NulInString : public testing::TestWithParam<NulCase> {};

TEST_P(NulInString, RefusedOnlyWhereItMatters) {
  const NulCase& c = GetParam();
  // Starting from 0 lets the last check work both ways: a refusal must set EILSEQ, and a success
  // must leave no error behind.
  errno = 0;
  EXPECT_EQ(Parse(c.doc, c.pointer), c.expected);
  EXPECT_EQ(errno, c.expected ? 0 : EILSEQ);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NulInString,
    testing::Values(
        NulCase{"InTheValue", R"({"password":"abc\u0000def"})", "/password", std::nullopt},
        NulCase{"AtTheStartOfTheValue", R"({"p":"\u0000"})", "/p", std::nullopt},
        NulCase{"InAMemberNameOnThePath", R"({"a\u0000b":{"c":"x"}})", "/a/c", std::nullopt},
        NulCase{"InTheMemberNameAsked", R"({"a\u0000b":"x","a":"y"})", "/a", std::nullopt},
        NulCase{"InsideAnObjectAsked", R"({"o":{"k":"v\u0000w"}})", "/o", std::nullopt},
        NulCase{"InANameInsideAnArrayAsked", R"({"l":[{"k\u0000":1}]})", "/l", std::nullopt},
        NulCase{"WholeDocument", R"(["\u0000"])", "", std::nullopt},
        NulCase{"ElsewhereIsNoMatter", R"({"x":"\u0000","a\u0000":1,"p":"ok"})", "/p", "ok"},
        NulCase{"AfterTheValueAsked", R"({"p":"ok","q":["\u0000"]})", "/p", "ok"},
        NulCase{"OtherNameOnTheWayIsNoMatter", R"({"a":{"b\u0000":1,"c":"x"}})", "/a/c", "x"},
        NulCase{"EscapedBackslashIsNoNul", R"({"p":"\\u0000"})", "/p", "\\u0000"},
        NulCase{"OtherEscapesStay", R"({"p":"a\u0001\"\u00e9"})", "/p", "a\x01\"\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseArguments, NullDocumentOrItemIsAbsent) {
  EXPECT_EQ(Cred_ParseCredential(nullptr, ""), nullptr);
  EXPECT_EQ(Cred_ParseCredential("{}", nullptr), nullptr);
}

// cJSON is shared by the whole process; when someone installs other
// allocation hooks, what we hand back must still be released with free().
constexpr std::size_t kHookOffset = 16;
// Returns a pointer 16 bytes into the real block, so passing it straight to free() is invalid.
// That makes a result allocated through the hooks stand out.
void* OffsetMalloc(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHookOffset));
  return block != nullptr ? block + kHookOffset : nullptr;
}
// Steps back to the start of the block that malloc returned. Null is left out first, as
// subtracting from it would hand free() a bogus address.
void OffsetFree(void* p) {
  if (p != nullptr) std::free(static_cast<unsigned char*>(p) - kHookOffset);
}

TEST(ParseAllocation, ResultIsFromMallocEvenWithForeignCjsonHooks) {
  cJSON_Hooks hooks{OffsetMalloc, OffsetFree};
  // From here on cJSON allocates through the offset functions, so a result passed on directly from
  // cJSON would carry the offset.
  cJSON_InitHooks(&hooks);
  char* object = Cred_ParseCredential(kDoc, "/obj");
  char* number = Cred_ParseCredential(kDoc, "/pi");
  // Null restores the default allocator. This comes before the assertions because a failing ASSERT
  // returns at once and would leave the hooks installed for every later test in the process.
  cJSON_InitHooks(nullptr);

  ASSERT_NE(object, nullptr);
  ASSERT_NE(number, nullptr);
  EXPECT_STREQ(object, R"({"x":[1,{"y":"z"}],"e":{}})");
  EXPECT_STREQ(number, "3.25");
  std::free(object);  // an offset block would make this an invalid free
  std::free(number);
}

}  // namespace
