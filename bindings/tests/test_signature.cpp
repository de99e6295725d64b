/*
 * Checks how a text signature is parsed into parameters and how a call's arguments are then
 * matched to them. The parsing tests compare a compact rendering of the parameters plus two
 * counts, and expect malformed text to throw. The binding tests feed parsed signatures to
 * bind_arguments, which takes a count of positional arguments and a list of keyword names, no
 * values. It returns either one source per parameter or the exact error text.
 */
#include <gtest/gtest.h>

#include "lib/signature.hpp"
#include "support/invariant.hpp"

using namespace mavrel::bindings;

namespace {
// Renders the parameters in order, separated by spaces: '?' marks one that may be omitted, '*' one
// that is keyword-only, so "g(a, *, b, c=1)" gives "a b* c?*". No parameters give an empty string.
std::string names(const TextSignature& s) {
  std::string out;
  for (const auto& p : s.parameters()) {
    if (!out.empty()) out += ' ';
    out += p.name;
    if (!p.required) out += '?';
    if (p.keyword_only) out += '*';
  }
  return out;
}
}  // namespace

TEST(TextSignature, ParsesReceiverDefaultsAndKeywordOnly) {
  struct Case {
    const char* doc;
    const char* params;
    std::size_t positional;
    std::size_t required;
  };
  // The receiver ($cls, $self) is not a parameter, and keyword-only parameters enter neither
  // count: in the last row b is required, yet both counts are 1.
  const Case cases[] = {
      {"new($cls, mode, size, color=None)\n--\n\n", "mode size color?", 3, 2},
      {"copy($self)\n--\n\n", "", 0, 0},
      {"Image()", "", 0, 0},
      {"frombytes(mode, size, data, decoder_name=\"raw\")", "mode size data decoder_name?", 4, 3},
      // Commas inside default values do not split parameters.
      {"f($self, box=(0, 0, 1, 1), s=\"a,b\", t=',', l=[1, (2, 3)])", "box? s? t? l?", 4, 0},
      {"GpuBatchExecutor(*, queue=True, gpu_bytes=536870912, max_jobs=64)", "queue?* gpu_bytes?* max_jobs?*", 0, 0},
      {"g(a, *, b, c=1)", "a b* c?*", 1, 1},
  };
  for (const auto& c : cases) {
    const TextSignature s = TextSignature::parse(c.doc);
    EXPECT_EQ(names(s), c.params) << c.doc;
    EXPECT_EQ(s.positional_count(), c.positional) << c.doc;
    EXPECT_EQ(s.required_positional_count(), c.required) << c.doc;
  }
}

TEST(TextSignature, MalformedSignaturesAreProgrammingErrors) {
  // In order: no parameter list, a repeated name, a required parameter after a default, an empty
  // parameter, an unclosed quote, a second star, a name starting with a digit.
  for (const char* doc : {"no parentheses", "f(a, a)", "f(a=1, b)", "f(a, , b)", "f(x=\"open)", "f(*, *)",
                          "f(1a)"}) {
    EXPECT_THROW(TextSignature::parse(doc), mavrel::InvariantFailure) << doc;
  }
}

TEST(BindArguments, Messages) {
  const TextSignature nw = TextSignature::parse("new($cls, mode, size, color=None)");
  const TextSignature one = TextSignature::parse("converted_compatibility_info($self, target_mode)");
  const TextSignature none = TextSignature::parse("Image()");
  const TextSignature three = TextSignature::parse("f(a, b, c)");
  const TextSignature kw = TextSignature::parse("g(a, *, b, c, d=1)");
  struct Case {
    // Points at one of the signatures parsed above, which must outlive the table.
    const TextSignature* sig;
    const char* name;
    std::size_t positional;
    std::vector<std::string_view> keywords;
    const char* message;
  };
  // "was" or "were" follows the number given, while "arguments" stays plural even after "takes 1".
  // Missing positional parameters are reported apart from missing keyword-only ones.
  const Case cases[] = {
      {&nw, "Image.new", 1, {}, "Image.new() missing 1 required positional argument: 'size'"},
      {&nw, "Image.new", 0, {}, "Image.new() missing 2 required positional arguments: 'mode' and 'size'"},
      {&three, "f", 0, {}, "f() missing 3 required positional arguments: 'a', 'b', and 'c'"},
      {&one, "Image.converted_compatibility_info", 2, {},
       "Image.converted_compatibility_info() takes 1 positional arguments but 2 were given"},
      {&nw, "Image.new", 4, {}, "Image.new() takes from 2 to 3 positional arguments but 4 were given"},
      {&none, "Image.__new__", 1, {}, "Image.__new__() takes 0 positional arguments but 1 was given"},
      {&nw, "Image.new", 2, {"colour"}, "Image.new() got an unexpected keyword argument 'colour'"},
      {&nw, "Image.new", 1, {"mode"}, "Image.new() got multiple values for argument 'mode'"},
      {&kw, "g", 1, {}, "g() missing 2 required keyword arguments: 'b' and 'c'"},
      {&kw, "g", 0, {"b", "c"}, "g() missing 1 required positional argument: 'a'"},
      {&kw, "g", 1, {"b"}, "g() missing 1 required keyword argument: 'c'"},
      {&kw, "g", 2, {"b", "c"}, "g() takes 1 positional arguments but 2 were given"},
  };
  for (const auto& c : cases) {
    const auto r = bind_arguments(*c.sig, c.name, c.positional, c.keywords);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(BindArguments, SourcesByPositionAndKeyword) {
  const TextSignature s = TextSignature::parse("new($cls, mode, size, color=None)");
  const auto r = bind_arguments(s, "Image.new", 1, {"color", "size"});
  ASSERT_TRUE(r.has_value()) << r.error();
  using F = ArgumentSource::From;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].from, F::Position);
  EXPECT_EQ((*r)[0].index, 0u);
  EXPECT_EQ((*r)[1].from, F::Keyword);
  // A keyword's index is its place in the caller's list, not in the signature: size was passed
  // second, so 1, and color first, so 0.
  EXPECT_EQ((*r)[1].index, 1u);
  EXPECT_EQ((*r)[2].from, F::Keyword);
  EXPECT_EQ((*r)[2].index, 0u);

  const auto absent = bind_arguments(s, "Image.new", 2, {});
  ASSERT_TRUE(absent.has_value());
  // An omitted optional parameter still has an entry, marked Absent.
  EXPECT_EQ((*absent)[2].from, F::Absent);
}
