// Ancillary chunks of the PNG reader: trial inflation of compressed text and
// ICC chunks, the colour chunks, kept metadata and unknown chunks. Kept
// payloads stay exactly as stored in the file; nothing is decoded for the
// caller here.
#include <algorithm>
#include <cstring>
#include <string>

#include "codecs/compression/deflate.hpp"
#include "codecs/png/decode.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::png {

namespace {

using Type = std::array<std::uint8_t, 4>;

bool is_type(const Type& type, const char (&name)[5]) { return std::memcmp(type.data(), name, 4) == 0; }

// Position of the first NUL byte at or after `from`, or none.
std::optional<std::size_t> find_nul(std::span<const std::uint8_t> bytes, std::size_t from) {
  if (from >= bytes.size()) return std::nullopt;
  const auto it = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), std::uint8_t{0});
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin());
}

void record(std::vector<CodecDiagnostic>& diagnostics, const PngChunk& chunk, const char* identity) {
  diagnostics.push_back(
      CodecDiagnostic{chunk.offset, identity, DIAGNOSTIC_COMPRESSED_CHUNK, std::nullopt, ImageFormat::Png});
}

// Inflates `compressed` to at most 1 MiB and throws the output away. Reaching
// the limit counts as success. A cancellation or an exhausted work budget is
// the caller's decision and ends the decode; any other failure means the
// chunk does not decompress (the verdict is then drop, with a finding).
CodecResult<AncillaryVerdict> trial_inflate(std::span<const std::uint8_t> compressed, const PngChunk& chunk,
                                            const char* identity, std::vector<CodecDiagnostic>& diagnostics,
                                            LimitsController* controller) {
  auto out = compression::inflate_zlib(compressed, ANCILLARY_INFLATE_LIMIT, controller);
  if (out) return AncillaryVerdict::Keep;
  const auto kind = out.error().kind();
  if (kind == CodecFault::Kind::Cancelled || kind == CodecFault::Kind::WorkBudgetExceeded)
    return std::unexpected(std::move(out).error());
  record(diagnostics, chunk, identity);
  return AncillaryVerdict::Drop;
}

// zTXt and iCCP: a keyword or profile name, a NUL, a compression method byte
// and the zlib stream.
CodecResult<AncillaryVerdict> check_named_stream(const PngChunk& chunk, const char* identity,
                                                 std::vector<CodecDiagnostic>& diagnostics,
                                                 LimitsController* controller) {
  const auto payload = chunk.data;
  const auto nul = find_nul(payload, 0);
  if (!nul || *nul == 0 || *nul + 1 == payload.size()) return AncillaryVerdict::Keep;
  if (payload[*nul + 1] != 0) {
    return std::unexpected(
        CodecFault::at(CodecFault::malformed(std::string("PNG ") + identity + " compression method is unsupported"),
                       chunk.offset, "png_chunk"));
  }
  return trial_inflate(payload.subspan(*nul + 2), chunk, identity, diagnostics, controller);
}

// iTXt: keyword, NUL, compression flag, compression method, language tag,
// NUL, translated keyword, NUL, text. Only compressed text is examined, and a
// bad method only drops the chunk.
CodecResult<AncillaryVerdict> check_international_text(const PngChunk& chunk, std::vector<CodecDiagnostic>& diagnostics,
                                                       LimitsController* controller) {
  const auto payload = chunk.data;
  const auto k = find_nul(payload, 0);
  if (!k || *k == 0) return AncillaryVerdict::Keep;
  if (payload.size() < *k + 4) return AncillaryVerdict::Keep;
  if (payload[*k + 1] != 1) return AncillaryVerdict::Keep;
  const std::uint8_t method = payload[*k + 2];
  const auto language_end = find_nul(payload, *k + 3);
  if (!language_end) return AncillaryVerdict::Keep;
  const auto translated_end = find_nul(payload, *language_end + 1);
  if (!translated_end) return AncillaryVerdict::Keep;
  if (method != 0) {
    record(diagnostics, chunk, "png_iTXt");
    return AncillaryVerdict::Drop;
  }
  return trial_inflate(payload.subspan(*translated_end + 1), chunk, "png_iTXt", diagnostics, controller);
}

KeptSegment kept(const Type& type, std::span<const std::uint8_t> payload) {
  return KeptSegment{std::vector<std::uint8_t>(type.begin(), type.end()),
                     std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

}  // namespace

CodecResult<AncillaryVerdict> check_compressed_chunk(const PngChunk& chunk, std::vector<CodecDiagnostic>& diagnostics,
                                                     LimitsController* controller) {
  if (is_type(chunk.type, "zTXt")) return check_named_stream(chunk, "png_zTXt", diagnostics, controller);
  if (is_type(chunk.type, "iCCP")) return check_named_stream(chunk, "png_iCCP", diagnostics, controller);
  if (is_type(chunk.type, "iTXt")) return check_international_text(chunk, diagnostics, controller);
  return AncillaryVerdict::Keep;
}

void interpret_color_chunk(const Type& type, std::span<const std::uint8_t> payload, ColorMetadata& color,
                           std::vector<KeptSegment>& metadata_chunks) {
  if (is_type(type, "cHRM") && payload.size() == 32 && !color.chromaticities) {
    std::array<std::uint32_t, 8> values{};
    for (std::size_t i = 0; i < 8; ++i) values[i] = support::load_be32(payload.data() + 4 * i);
    color.chromaticities = values;
    return;
  }
  if (is_type(type, "gAMA") && payload.size() == 4 && !color.gamma) {
    color.gamma = support::load_be32(payload.data());
    return;
  }
  if (is_type(type, "iCCP") && !color.icc_profile) {
    const auto n = find_nul(payload, 0);
    if (n && *n > 0 && *n + 1 < payload.size()) {
      color.icc_profile = IccProfile{std::vector<std::uint8_t>(payload.begin(), payload.begin() + *n),
                                     std::vector<std::uint8_t>(payload.begin() + *n + 1, payload.end())};
      return;
    }
  }
  if (is_type(type, "sRGB") && payload.size() == 1 && payload[0] <= 3 && !color.srgb_intent) {
    color.srgb_intent = payload[0];
    return;
  }
  metadata_chunks.push_back(kept(type, payload));
}

CodecResult<void> classify_ancillary_chunk(const PngChunk& chunk, PngAncillary& ancillary,
                                           std::vector<CodecDiagnostic>& diagnostics, LimitsController* controller) {
  const Type& t = chunk.type;
  if (is_type(t, "cHRM") || is_type(t, "gAMA") || is_type(t, "iCCP") || is_type(t, "sRGB")) {
    auto verdict = check_compressed_chunk(chunk, diagnostics, controller);
    if (!verdict) return std::unexpected(std::move(verdict).error());
    if (*verdict == AncillaryVerdict::Keep)
      interpret_color_chunk(t, chunk.data, ancillary.color, ancillary.metadata_chunks);
    return {};
  }
  static constexpr const char* METADATA_TYPES[] = {"bKGD", "eXIf", "hIST", "iTXt", "pHYs",
                                                   "sBIT", "tEXt", "tIME", "zTXt"};
  for (const char* name : METADATA_TYPES) {
    if (std::memcmp(t.data(), name, 4) != 0) continue;
    auto verdict = check_compressed_chunk(chunk, diagnostics, controller);
    if (!verdict) return std::unexpected(std::move(verdict).error());
    if (*verdict == AncillaryVerdict::Keep) ancillary.metadata_chunks.push_back(kept(t, chunk.data));
    return {};
  }
  // The walk checks the APNG control chunks and keeps the first tRNS itself.
  if (is_type(t, "acTL") || is_type(t, "fcTL") || is_type(t, "fdAT") || is_type(t, "tRNS")) return {};
  ancillary.unknown_chunks.push_back(UnrecognisedSegment{
      std::vector<std::uint8_t>(t.begin(), t.end()), std::vector<std::uint8_t>(chunk.data.begin(), chunk.data.end()),
      static_cast<std::uint8_t>((t[3] & 0x20) != 0 ? 1 : 0)});
  return {};
}

}  // namespace mavrel::codecs::png
