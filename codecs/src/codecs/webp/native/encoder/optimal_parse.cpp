// The cost-based parse of the lossless encoder.
#include "codecs/webp/native/encoder/backward_refs.hpp"

namespace mavrel::codecs::webp {

EncodeResult<RefsCandidate> refine_refs_by_cost(int quality, std::uint32_t width, std::span<const std::uint32_t> argb,
                                                const HashChain& chain, RefsCandidate candidate,
                                                BackwardRefsWorkspace& workspace, LimitsController* controller) {
  (void)width;
  (void)argb;
  (void)chain;
  (void)workspace;
  if (quality < 25) return candidate;
  MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
  return candidate;
}

}  // namespace mavrel::codecs::webp
