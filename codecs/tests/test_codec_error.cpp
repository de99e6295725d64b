/*
 * Checks the two error types of the codecs: what they print, what they keep and how one turns into
 * the other. Apart from a wrapped limit error, a CodecFault has no format or stage; with_context
 * may prefix its message, at() may wrap it with a location, and into_codec_error then supplies
 * format and stage to make a CodecError. from_codec_error goes the other way and drops what a
 * fault cannot hold. The fmt() and debug() texts are compared character for character, so a change
 * of wording or field order shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/error.hpp"

using namespace mavrel::codecs;

namespace {

// Short form for the wrapped faults below. The inner fault is taken by value and moved in, so the
// caller gives it up; nested calls build several layers, the last one outermost.
CodecFault at(CodecFault inner, std::uint64_t offset, const char* identity) {
  return CodecFault::at(std::move(inner), offset, identity);
}

}  // namespace

// The numbers matter because the loops below turn a list index into an enum value: an enumerator
// inserted in the middle would shift the names after it. LimitResource has a NoBudget after
// MetadataBytes, which is left out of the name list.
TEST(CodecErrorEnums, ValuesAndNames) {
  EXPECT_EQ(static_cast<int>(CodecStage::Verification), 5);
  EXPECT_EQ(static_cast<int>(CodecOperation::SequenceEncode), 5);
  EXPECT_EQ(static_cast<int>(LimitResource::MetadataBytes), 11);
  EXPECT_EQ(static_cast<int>(LimitResource::NoBudget), 12);
  EXPECT_EQ(static_cast<int>(UnsupportedReason::PolicyDenied), 2);
  EXPECT_EQ(static_cast<int>(CodecError::Kind::OutputWrite), 9);

  const std::vector<std::string_view> stages = {"Inspection",     "StillDecode",    "StillEncode",
                                                "SequenceDecode", "SequenceEncode", "Verification"};
  for (std::size_t i = 0; i < stages.size(); ++i) EXPECT_EQ(stage_name(static_cast<CodecStage>(i)), stages[i]);
  const std::vector<std::string_view> ops = {"Detection",   "Inspection",     "StillDecode",
                                             "StillEncode", "SequenceDecode", "SequenceEncode"};
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(operation_name(static_cast<CodecOperation>(i)), ops[i]);
  const std::vector<std::string_view> resources = {
      "EncodedBytes", "EncodedOutputBytes", "EncodeWorkUnits",   "DecodeWorkUnits",      "Width",
      "Height",       "Pixels",             "PrimaryDecodedBytes", "Frames",             "FrameDecodedBytes",
      "SequenceDecodedBytes", "MetadataBytes"};
  for (std::size_t i = 0; i < resources.size(); ++i) {
    EXPECT_EQ(resource_name(static_cast<LimitResource>(i)), resources[i]);
  }
  EXPECT_EQ(reason_name(UnsupportedReason::TargetUnavailable), "TargetUnavailable");
  EXPECT_EQ(reason_name(UnsupportedReason::NotImplemented), "NotImplemented");
  EXPECT_EQ(reason_name(UnsupportedReason::PolicyDenied), "PolicyDenied");
}

// Two stages do not map to their namesake: Inspection counts as StillDecode although an Inspection
// operation exists, and Verification counts as StillEncode. A work budget fault that is converted
// ends up with the operation this pairing gives.
TEST(CodecErrorEnums, StageToOperation) {
  const std::pair<CodecStage, CodecOperation> map[] = {
      {CodecStage::Inspection, CodecOperation::StillDecode},
      {CodecStage::StillDecode, CodecOperation::StillDecode},
      {CodecStage::StillEncode, CodecOperation::StillEncode},
      {CodecStage::SequenceDecode, CodecOperation::SequenceDecode},
      {CodecStage::SequenceEncode, CodecOperation::SequenceEncode},
      {CodecStage::Verification, CodecOperation::StillEncode},
  };
  for (auto [stage, op] : map) EXPECT_EQ(operation_for_stage(stage), op) << stage_name(stage);
}

// Without a format the text falls back to a general word, such as image in "invalid image
// dimensions", or leaves the name out, as in "need at least 1234567 bytes of input".
TEST(CodecErrorDisplay, EveryVariantWithAndWithoutFormat) {
  struct Case {
    CodecError error;
    std::string text;
  };
  // limit_exceeded takes the maximum first and the observed amount second, while the text prints
  // them the other way round: 4, 5 reads as observed 5, maximum 4. The Ico row sets 0 against the
  // largest 64-bit value, which shows that the numbers are printed in full and not compared with
  // each other.
  const Case cases[] = {
      {CodecError::unknown_format(), "unknown image format"},
      {CodecError::feature_disabled(ImageFormat::Avif, "avif"), "codec feature `avif` is disabled for Avif"},
      {CodecError::malformed(ImageFormat::Png, "decode: PNG chunk CRC does not match"),
       "malformed Png image data: decode: PNG chunk CRC does not match"},
      {CodecError::unsupported(std::nullopt, "m"), "unsupported: m"},
      {CodecError::unsupported(ImageFormat::WebP, "m", CodecStage::StillDecode, UnsupportedReason::PolicyDenied),
       "unsupported WebP: m"},
      {CodecError::dimensions(std::nullopt, "zero width"), "invalid image dimensions: zero width"},
      {CodecError::dimensions(ImageFormat::Tiff, "zero width"), "invalid Tiff dimensions: zero width"},
      {CodecError::parameter(std::nullopt, "invalid indexed palette"),
       "invalid image parameter: invalid indexed palette"},
      {CodecError::parameter(ImageFormat::Gif, "p"), "invalid Gif parameter: p"},
      {CodecError::limit_exceeded(std::nullopt, CodecOperation::Detection, LimitResource::EncodedBytes, 4, 5),
       "Detection exceeded EncodedBytes limit: observed 5, maximum 4"},
      {CodecError::limit_exceeded(ImageFormat::Png, CodecOperation::StillDecode, LimitResource::Pixels, 4, 5),
       "Png StillDecode exceeded Pixels limit: observed 5, maximum 4"},
      {CodecError::limit_exceeded(ImageFormat::Ico, CodecOperation::SequenceDecode, LimitResource::MetadataBytes,
                                  18446744073709551615u, 0),
       "Ico SequenceDecode exceeded MetadataBytes limit: observed 0, maximum 18446744073709551615"},
      {CodecError::need_more_data(std::nullopt, 1234567), "need at least 1234567 bytes of input"},
      {CodecError::need_more_data(ImageFormat::Bmp, 14), "need at least 14 bytes of Bmp input"},
      {CodecError::cancelled(std::nullopt), "cancelled operation"},
      {CodecError::cancelled(ImageFormat::Jpeg, CodecStage::StillDecode), "cancelled Jpeg operation"},
      {CodecError::output_write(std::nullopt, "disk full"), "failed to write encoded output: disk full"},
      {CodecError::output_write(ImageFormat::WebP, "disk full"), "failed to write WebP output: disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.text) << c.error.debug();
}

// A user message stays the same wherever the fault was found; the location and stage are visible
// through debug() and the accessors.
TEST(CodecErrorDisplay, LocationAndStageNeverShow) {
  CodecError e = CodecError::malformed(ImageFormat::Png, "m", CodecStage::Verification);
  e.set_location(8, "png_chunk");
  EXPECT_EQ(e.fmt(), "malformed Png image data: m");
}

TEST(CodecErrorDebug, CompactForms) {
  CodecError located = CodecError::malformed(ImageFormat::Png, "verify: PNG chunk CRC does not match",
                                             CodecStage::Verification);
  located.set_location(8, "png_chunk");
  CodecError need = CodecError::need_more_data(ImageFormat::Gif, 9, CodecStage::Inspection);
  need.set_location(3, "gif_block");
  struct Case {
    CodecError error;
    std::string debug;
  };
  // A format that the variant must have prints bare, as in format: Png, while one that may be
  // absent prints as Some(...) or None. need_more_data takes its minimum second but prints it
  // last, and quotes inside a message are escaped.
  const Case cases[] = {
      {CodecError::unknown_format(), "UnknownFormat"},
      {CodecError::feature_disabled(ImageFormat::Avif, "avif"), "FeatureDisabled { format: Avif, feature: \"avif\" }"},
      {located,
       "Malformed { format: Png, message: \"verify: PNG chunk CRC does not match\", stage: Some(Verification), "
       "offset: Some(8), identity: Some(\"png_chunk\") }"},
      {CodecError::malformed(ImageFormat::Bmp, "m"),
       "Malformed { format: Bmp, message: \"m\", stage: None, offset: None, identity: None }"},
      {CodecError::unsupported(ImageFormat::Tiff, "m", CodecStage::StillDecode, UnsupportedReason::NotImplemented),
       "Unsupported { format: Some(Tiff), message: \"m\", stage: Some(StillDecode), reason: Some(NotImplemented), "
       "offset: None, identity: None }"},
      {CodecError::unsupported(std::nullopt, "m"),
       "Unsupported { format: None, message: \"m\", stage: None, reason: None, offset: None, identity: None }"},
      {CodecError::dimensions(std::nullopt, "d"),
       "Dimensions { format: None, message: \"d\", stage: None, offset: None, identity: None }"},
      {CodecError::parameter(ImageFormat::Ico, "p", CodecStage::StillEncode),
       "Parameter { format: Some(Ico), message: \"p\", stage: Some(StillEncode), offset: None, identity: None }"},
      {CodecError::limit_exceeded(ImageFormat::Jpeg, CodecOperation::StillDecode, LimitResource::DecodeWorkUnits, 10,
                                  11),
       "LimitExceeded { format: Some(Jpeg), operation: StillDecode, resource: DecodeWorkUnits, maximum: 10, "
       "observed: 11 }"},
      {need,
       "NeedMoreData { format: Some(Gif), stage: Some(Inspection), offset: Some(3), identity: Some(\"gif_block\"), "
       "minimum: 9 }"},
      {CodecError::cancelled(std::nullopt), "Cancelled { format: None, stage: None }"},
      {CodecError::output_write(ImageFormat::Png, "say \"no\"", CodecStage::StillEncode),
       "OutputWrite { format: Some(Png), message: \"say \\\"no\\\"\", stage: Some(StillEncode) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// A value inside Some gets its own line and one more level of four spaces, and a comma follows the
// last field too. None stays on the field's line, and a variant without fields stays a single
// word.
TEST(CodecErrorDebug, AlternateFormIsOneFieldPerLine) {
  CodecError e = CodecError::malformed(ImageFormat::Png, "m", CodecStage::Verification);
  e.set_location(8, "png_chunk");
  EXPECT_EQ(e.debug(true),
            "Malformed {\n"
            "    format: Png,\n"
            "    message: \"m\",\n"
            "    stage: Some(\n"
            "        Verification,\n"
            "    ),\n"
            "    offset: Some(\n"
            "        8,\n"
            "    ),\n"
            "    identity: Some(\n"
            "        \"png_chunk\",\n"
            "    ),\n"
            "}");
  EXPECT_EQ(CodecError::unknown_format().debug(true), "UnknownFormat");
  EXPECT_EQ(CodecError::cancelled(std::nullopt).debug(true), "Cancelled {\n    format: None,\n    stage: None,\n}");
}

// The message is longer than the in-place buffers of the common std::string implementations, so it
// lives on the heap and equal data pointers would mean a shared buffer.
TEST(CodecErrorClone, IsDeepAndEqual) {
  CodecError original = CodecError::unsupported(ImageFormat::Tiff, "a message long enough to live on the heap",
                                                CodecStage::StillDecode, UnsupportedReason::TargetUnavailable);
  original.set_location(42, "tiff_ifd");
  const CodecError copy = original.clone();
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.message().data(), original.message().data());
  EXPECT_STREQ(copy.identity(), "tiff_ifd");
  EXPECT_EQ(copy.offset(), std::optional<std::uint64_t>(42));
  // Overwriting the original gives up its text; the copy must still read back whole.
  original = CodecError::unknown_format();
  EXPECT_EQ(copy.message(), "a message long enough to live on the heap");
}

// Five kinds take an offset and identity and five ignore them. The debug form of the ignoring ones
// has no location fields, and set_location leaves them as they were instead of failing.
TEST(CodecErrorLocation, OnlyParseFailuresTakeALocation) {
  // The loop variable is a copy because the elements of an initializer list are const and
  // set_location changes its object.
  for (CodecError e : {CodecError::malformed(ImageFormat::Png, "m"), CodecError::unsupported(std::nullopt, "m"),
                       CodecError::dimensions(std::nullopt, "m"), CodecError::parameter(std::nullopt, "m"),
                       CodecError::need_more_data(std::nullopt, 1)}) {
    e.set_location(7, "x");
    EXPECT_EQ(e.offset(), std::optional<std::uint64_t>(7)) << e.debug();
  }
  for (CodecError e : {CodecError::cancelled(ImageFormat::Png), CodecError::output_write(std::nullopt, "m"),
                       CodecError::limit_exceeded(std::nullopt, CodecOperation::StillDecode, LimitResource::Pixels, 1,
                                                  2),
                       CodecError::unknown_format(), CodecError::feature_disabled(ImageFormat::Avif, "avif")}) {
    const CodecError before = e.clone();
    e.set_location(7, "x");
    EXPECT_EQ(e, before) << e.debug();
  }
}

// ------------------------------------------------------------------ faults

TEST(CodecFaultConversion, EveryVariant) {
  // Gif and SequenceDecode differ from the Bmp and StillDecode given to the conversion, so a limit
  // error that was rewritten instead of passed through would not match.
  const CodecError limit =
      CodecError::limit_exceeded(ImageFormat::Gif, CodecOperation::SequenceDecode, LimitResource::Frames, 3, 4);
  struct Case {
    CodecFault fault;
    CodecError expected;
  };
  std::vector<Case> cases;
  cases.push_back({CodecFault::malformed("m"), CodecError::malformed(ImageFormat::Bmp, "m", CodecStage::StillDecode)});
  cases.push_back(
      {CodecFault::need_more(99, "m"), CodecError::malformed(ImageFormat::Bmp, "m", CodecStage::StillDecode)});
  // Three faults share the Unsupported error and differ by reason: unsupported gives none, the
  // next two give NotImplemented and TargetUnavailable.
  cases.push_back({CodecFault::unsupported("m"),
                   CodecError::unsupported(ImageFormat::Bmp, "m", CodecStage::StillDecode, std::nullopt)});
  cases.push_back({CodecFault::not_implemented("m"),
                   CodecError::unsupported(ImageFormat::Bmp, "m", CodecStage::StillDecode,
                                           UnsupportedReason::NotImplemented)});
  cases.push_back({CodecFault::target_unavailable("m"),
                   CodecError::unsupported(ImageFormat::Bmp, "m", CodecStage::StillDecode,
                                           UnsupportedReason::TargetUnavailable)});
  cases.push_back(
      {CodecFault::dimensions("m"), CodecError::dimensions(ImageFormat::Bmp, "m", CodecStage::StillDecode)});
  cases.push_back({CodecFault::parameter("m"), CodecError::parameter(ImageFormat::Bmp, "m", CodecStage::StillDecode)});
  cases.push_back({CodecFault::limit_exceeded(limit.clone()), limit.clone()});
  // The fault carries numbers and a resource but no format or operation. Bmp comes from the
  // argument, and the operation follows from the stage, here StillDecode for StillDecode.
  cases.push_back({CodecFault::work_budget_exceeded(10, 11, LimitResource::DecodeWorkUnits),
                   CodecError::limit_exceeded(ImageFormat::Bmp, CodecOperation::StillDecode,
                                              LimitResource::DecodeWorkUnits, 10, 11)});
  cases.push_back({CodecFault::cancelled(), CodecError::cancelled(ImageFormat::Bmp, CodecStage::StillDecode)});
  cases.push_back(
      {CodecFault::output_write("m"), CodecError::output_write(ImageFormat::Bmp, "m", CodecStage::StillDecode)});
  for (auto& c : cases) {
    // into_codec_error consumes the fault, so its debug text for a failure message must be taken
    // first.
    const std::string before = c.fault.debug();
    EXPECT_EQ(std::move(c.fault).into_codec_error(ImageFormat::Bmp, CodecStage::StillDecode), c.expected) << before;
  }
}

// A caller that wants the minimum must read it from the fault before converting. The message
// passes unchanged, but minimum() then gives 0, its value for this Malformed error.
TEST(CodecFaultConversion, NeedMoreBecomesMalformedAndLosesItsMinimum) {
  const CodecError e = CodecFault::need_more(14, "truncated BMP file signature")
                           .into_codec_error(ImageFormat::Bmp, CodecStage::Inspection);
  EXPECT_EQ(e.kind(), CodecError::Kind::Malformed);
  EXPECT_EQ(e.fmt(), "malformed Bmp image data: truncated BMP file signature");
  EXPECT_EQ(e.minimum(), 0u);
  EXPECT_EQ(e.stage(), std::optional(CodecStage::Inspection));
}

TEST(CodecFaultConversion, AtGivesOffsetAndIdentityAfterContext) {
  CodecFault f = at(CodecFault::malformed("PNG chunk CRC does not match"), 8, "png_chunk");
  // with_context reaches through the At wrapper and prefixes the inner message, leaving offset and
  // identity alone. The conversion then removes the wrapper and stores 8 and png_chunk as fields
  // of the error, so neither appears in the message.
  const CodecError e = std::move(f).with_context("verify").into_codec_error(ImageFormat::Png, CodecStage::Verification);
  EXPECT_EQ(e.debug(),
            "Malformed { format: Png, message: \"verify: PNG chunk CRC does not match\", stage: Some(Verification), "
            "offset: Some(8), identity: Some(\"png_chunk\") }");
}

TEST(CodecFaultConversion, OutermostAtWins) {
  // A CodecError has room for one location, so of 100 in tiff_ifd and 4 in ico_entry the outer
  // pair stays and the inner is lost. The message and kind still come from the innermost fault.
  CodecFault f = at(at(CodecFault::dimensions("inner"), 100, "tiff_ifd"), 4, "ico_entry");
  const CodecError e = std::move(f).into_codec_error(ImageFormat::Ico, CodecStage::StillDecode);
  EXPECT_EQ(e.offset(), std::optional<std::uint64_t>(4));
  EXPECT_STREQ(e.identity(), "ico_entry");
  EXPECT_EQ(e.fmt(), "invalid Ico dimensions: inner");
}

// The wrapper is dropped without a trace for cancellations, limits and write failures, kinds on
// which set_location has no effect either.
TEST(CodecFaultConversion, AtAroundNonParseFaultsAddsNoLocation) {
  const CodecError cancelled =
      at(CodecFault::cancelled(), 8, "png_chunk").into_codec_error(ImageFormat::Png, CodecStage::StillDecode);
  EXPECT_EQ(cancelled, CodecError::cancelled(ImageFormat::Png, CodecStage::StillDecode));

  const CodecError limit =
      CodecError::limit_exceeded(std::nullopt, CodecOperation::SequenceDecode, LimitResource::Frames, 1, 2);
  const CodecError passed = at(CodecFault::limit_exceeded(limit.clone()), 8, "gif_image")
                                .into_codec_error(ImageFormat::Gif, CodecStage::StillDecode);
  EXPECT_EQ(passed, limit);  // own format (none) and operation stay

  // The stage is Verification, which operation_for_stage maps to StillEncode, so that is the
  // operation expected here.
  const CodecError budget = at(CodecFault::work_budget_exceeded(1, 2, LimitResource::EncodeWorkUnits), 8, "x")
                                .into_codec_error(ImageFormat::Tiff, CodecStage::Verification);
  EXPECT_EQ(budget, CodecError::limit_exceeded(ImageFormat::Tiff, CodecOperation::StillEncode,
                                               LimitResource::EncodeWorkUnits, 1, 2));
  const CodecError write =
      at(CodecFault::output_write("w"), 8, "x").into_codec_error(ImageFormat::Tiff, CodecStage::StillEncode);
  EXPECT_EQ(write.offset(), std::nullopt);
}

TEST(CodecFaultConversion, WorkBudgetDisplay) {
  const CodecError e = CodecFault::work_budget_exceeded(10, 11, LimitResource::DecodeWorkUnits)
                           .into_codec_error(ImageFormat::Jpeg, CodecStage::StillDecode);
  EXPECT_EQ(e.fmt(), "Jpeg StillDecode exceeded DecodeWorkUnits limit: observed 11, maximum 10");
}

TEST(CodecFaultContext, PrefixesMessageCarryingVariants) {
  std::vector<CodecFault> prefixed;
  prefixed.push_back(CodecFault::malformed("m"));
  prefixed.push_back(CodecFault::unsupported("m"));
  prefixed.push_back(CodecFault::not_implemented("m"));
  prefixed.push_back(CodecFault::target_unavailable("m"));
  prefixed.push_back(CodecFault::dimensions("m"));
  prefixed.push_back(CodecFault::parameter("m"));
  for (auto& f : prefixed) {
    // Read before the move: with_context consumes f and hands back the fault with its new message,
    // which must keep the kind.
    const auto kind = f.kind();
    CodecFault g = std::move(f).with_context("decode");
    EXPECT_EQ(g.kind(), kind);
    EXPECT_EQ(g.message(), "decode: m");
  }

  // The minimum is kept beside the prefixed message, so adding context does not lose how many
  // bytes are needed.
  CodecFault need = CodecFault::need_more(14, "truncated").with_context("inspect");
  EXPECT_EQ(need.debug(), "NeedMore { minimum: 14, message: \"inspect: truncated\" }");

  // Both wrappers are passed through and the prefix is added once, to the message at the centre;
  // the offsets 1 and 2 keep their places.
  CodecFault wrapped = at(at(CodecFault::malformed("bad"), 1, "inner"), 2, "outer").with_context("decode");
  EXPECT_EQ(wrapped.debug(),
            "At { error: At { error: Malformed(\"decode: bad\"), offset: 1, identity: \"inner\" }, offset: 2, "
            "identity: \"outer\" }");
}

// OutputWrite has a message and is still left alone, so the text of a failed write reaches the
// caller without a codec step in front. The other three have no message of their own to prefix.
TEST(CodecFaultContext, LeavesOtherVariantsUnchanged) {
  const CodecError limit =
      CodecError::limit_exceeded(ImageFormat::Gif, CodecOperation::SequenceDecode, LimitResource::Frames, 3, 4);
  std::vector<CodecFault> unchanged;
  unchanged.push_back(CodecFault::output_write("disk full"));
  unchanged.push_back(CodecFault::limit_exceeded(limit.clone()));
  unchanged.push_back(CodecFault::work_budget_exceeded(1, 2, LimitResource::DecodeWorkUnits));
  unchanged.push_back(CodecFault::cancelled());
  for (auto& f : unchanged) {
    const std::string before = f.debug();
    EXPECT_EQ(std::move(f).with_context("encode").debug(), before);
  }
  EXPECT_EQ(CodecFault::output_write("disk full").with_context("encode").message(), "disk full");
}

// A shortage of bytes becomes bad data: the minimum of 14 is dropped and the message stays.
TEST(CodecFaultNeedMore, AsMalformed) {
  CodecFault f = CodecFault::need_more(14, "short").need_more_as_malformed();
  EXPECT_EQ(f.debug(), "Malformed(\"short\")");

  // The change is made inside the At wrapper, so the offset 6 and its identity survive while the
  // minimum of 30 goes.
  CodecFault g = at(CodecFault::need_more(30, "entry"), 6, "ico_png").need_more_as_malformed();
  EXPECT_EQ(g.debug(), "At { error: Malformed(\"entry\"), offset: 6, identity: \"ico_png\" }");

  // A dimension, cancelled or budget fault comes back as it was, so a caller with one of these
  // need not test for NeedMore before the call.
  std::vector<CodecFault> others;
  others.push_back(CodecFault::dimensions("d"));
  others.push_back(CodecFault::cancelled());
  others.push_back(CodecFault::work_budget_exceeded(1, 2, LimitResource::Pixels));
  for (auto& h : others) {
    const std::string before = h.debug();
    EXPECT_EQ(std::move(h).need_more_as_malformed().debug(), before);
  }
}

// Variants holding just a message print it in parentheses, those with several fields print names
// in braces, and Cancelled has neither.
TEST(CodecFaultDebug, EveryVariant) {
  const CodecError limit =
      CodecError::limit_exceeded(ImageFormat::Gif, CodecOperation::SequenceDecode, LimitResource::Frames, 3, 4);
  struct Case {
    CodecFault fault;
    std::string debug;
  };
  std::vector<Case> cases;
  cases.push_back({CodecFault::malformed("PNG chunk CRC does not match"), "Malformed(\"PNG chunk CRC does not match\")"});
  cases.push_back({CodecFault::need_more(12, "m"), "NeedMore { minimum: 12, message: \"m\" }"});
  cases.push_back({CodecFault::unsupported("m"), "Unsupported(\"m\")"});
  cases.push_back({CodecFault::not_implemented("m"), "NotImplemented(\"m\")"});
  cases.push_back({CodecFault::target_unavailable("m"), "TargetUnavailable(\"m\")"});
  cases.push_back({CodecFault::dimensions("m"), "Dimensions(\"m\")"});
  cases.push_back({CodecFault::parameter("m"), "Parameter(\"m\")"});
  // The name appears twice: the outer one is the fault variant, the inner one the CodecError it
  // carries.
  cases.push_back({CodecFault::limit_exceeded(limit.clone()),
                   "LimitExceeded(LimitExceeded { format: Some(Gif), operation: SequenceDecode, resource: Frames, "
                   "maximum: 3, observed: 4 })"});
  cases.push_back({CodecFault::work_budget_exceeded(10, 11, LimitResource::DecodeWorkUnits),
                   "WorkBudgetExceeded { maximum: 10, observed: 11, resource: DecodeWorkUnits }"});
  cases.push_back({CodecFault::cancelled(), "Cancelled"});
  cases.push_back({CodecFault::output_write("m"), "OutputWrite(\"m\")"});
  cases.push_back({at(CodecFault::cancelled(), 8, "png_chunk"),
                   "At { error: Cancelled, offset: 8, identity: \"png_chunk\" }"});
  for (const auto& c : cases) EXPECT_EQ(c.fault.debug(), c.debug);

  EXPECT_EQ(CodecFault::malformed("m").debug(true), "Malformed(\n    \"m\",\n)");
}

TEST(CodecFaultClone, CopiesNestedFaults) {
  const CodecFault f = at(CodecFault::need_more(5, "n"), 3, "bmp_field");
  CodecFault copy = f.clone();
  EXPECT_EQ(copy.debug(), f.debug());
  // Different inner addresses show that the nested fault was copied and not shared; a shared one
  // could be emptied when the copy is consumed on the next line.
  EXPECT_NE(copy.inner(), f.inner());
  const CodecError e = std::move(copy).into_codec_error(ImageFormat::Bmp, CodecStage::StillDecode);
  EXPECT_EQ(e.offset(), std::optional<std::uint64_t>(3));
  // f still has its inner NeedMore of 5, although the copy was turned into a Malformed error.
  EXPECT_EQ(f.inner()->minimum(), 5u);
}

// The way back is lossy. PolicyDenied has no fault of its own and becomes plain Unsupported, so
// converting again gives no reason. NeedMoreData has no message and gets a fixed one, and
// converting it again gives Malformed. The format and stage fields are dropped, except in a limit
// error, which is carried whole.
TEST(CodecFaultFromError, MapsByMeaning) {
  const CodecError limit =
      CodecError::limit_exceeded(ImageFormat::Gif, CodecOperation::SequenceDecode, LimitResource::Frames, 3, 4);
  struct Case {
    CodecError error;
    std::string debug;
  };
  // UnknownFormat and FeatureDisabled have no matching fault either; they become Unsupported with
  // their fmt() text as the message.
  const Case cases[] = {
      {CodecError::malformed(ImageFormat::Png, "m"), "Malformed(\"m\")"},
      {CodecError::dimensions(std::nullopt, "decoded pixel byte length overflows"),
       "Dimensions(\"decoded pixel byte length overflows\")"},
      {CodecError::parameter(std::nullopt, "p"), "Parameter(\"p\")"},
      {CodecError::output_write(std::nullopt, "w"), "OutputWrite(\"w\")"},
      {CodecError::unsupported(std::nullopt, "u"), "Unsupported(\"u\")"},
      {CodecError::unsupported(std::nullopt, "u", std::nullopt, UnsupportedReason::PolicyDenied), "Unsupported(\"u\")"},
      {CodecError::unsupported(std::nullopt, "u", std::nullopt, UnsupportedReason::NotImplemented),
       "NotImplemented(\"u\")"},
      {CodecError::unsupported(std::nullopt, "u", std::nullopt, UnsupportedReason::TargetUnavailable),
       "TargetUnavailable(\"u\")"},
      {limit,
       "LimitExceeded(LimitExceeded { format: Some(Gif), operation: SequenceDecode, resource: Frames, maximum: 3, "
       "observed: 4 })"},
      {CodecError::need_more_data(ImageFormat::Png, 77), "NeedMore { minimum: 77, message: \"incremental input required\" }"},
      {CodecError::cancelled(ImageFormat::Png), "Cancelled"},
      {CodecError::unknown_format(), "Unsupported(\"unknown image format\")"},
      {CodecError::feature_disabled(ImageFormat::Avif, "avif"),
       "Unsupported(\"codec feature `avif` is disabled for Avif\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodecFault::from_codec_error(c.error.clone()).debug(), c.debug);
}
