#pragma once
// Selection of the value of one rank among the samples of small windows, 32
// byte lanes at a time, through a sorting network.
//
// The network is Batcher's odd-even merge sort over the window's values
// padded to a power of two with 255 (so padding sorts last), without the
// comparators that padding makes trivial, pruned to the comparators that
// decide the wire of the requested rank. The k-th smallest
// byte of a multiset is one value whatever the method, so the lanes agree
// with any direct selection.
//
// Two builds with one signature give the same bytes: the baseline build and
// the AVX2 build of the same source, chosen once per process.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mavrel::compute::pool_cpu {

inline constexpr std::size_t SELECT_LANES = 32;

struct SelectNetwork {
  std::size_t wires = 0;  // a power of two, at least the window's value count
  std::size_t values = 0; // the window's value count
  std::size_t rank = 0;   // the wire that holds the selected value at the end
  std::vector<std::uint8_t> pairs;  // comparators as (low wire, high wire)
};

// The pruned network that selects `rank` among `values` values (values at
// most 256, rank below values; the byte kernels take at most 64).
SelectNetwork select_network(std::size_t values, std::size_t rank);

// out[l] = the value of the network's rank among in[0][l] .. in[values - 1][l],
// for l < SELECT_LANES. `in` holds net.values pointers to SELECT_LANES bytes.
using SelectLanesKernel = void (*)(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);

void select_lanes_baseline(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
bool has_avx2_select_lanes();
void select_lanes_avx2(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
SelectLanesKernel select_lanes_kernel();

// Straight-line kernels for the medians of 9, 25 and 49 values (the network
// argument is not read; the result is the same as select_lanes with
// select_network(values, values / 2)). Nothing for other windows.
void median9_lanes_baseline(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
void median25_lanes_baseline(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
void median49_lanes_baseline(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
void median9_lanes_avx2(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
void median25_lanes_avx2(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
void median49_lanes_avx2(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
bool has_avx512_select_lanes();
// The AVX-512 builds take WIDE_SELECT_LANES lanes (in[i] points at that many
// bytes, and `out` receives that many).
inline constexpr std::size_t WIDE_SELECT_LANES = 64;
void median9_lanes_avx512(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
void median25_lanes_avx512(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);
void median49_lanes_avx512(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out);

// The kernel for `values` and `rank` and the lanes it takes: a straight-line
// median where there is one, else the network kernel.
struct SelectKernel {
  SelectLanesKernel fn = nullptr;
  std::size_t lanes = SELECT_LANES;
};
SelectKernel select_kernel_for(std::size_t values, std::size_t rank);

// ---------------------------------------------------------------------------
// The first and the last rank (minimum and maximum filters) of bytes,
// separably: the extreme over the window's rows, whole rows a lane vector at
// a time, then over its columns. Positions beyond the image repeat the edge,
// which never changes an extreme, so the window is cut to the image; the
// result is the extreme of the clamped window, byte for byte.

struct ExtremeFrame {
  const std::uint8_t* src = nullptr;
  std::uint8_t* out = nullptr;  // the same layout as src, never overlapping it
  std::size_t width = 0;        // pixels, at least 1
  std::size_t height = 0;       // rows, at least 1
  std::size_t channels = 0;     // interleaved bytes per pixel
  std::size_t hx = 0;           // half window across, at most width - 1
  std::size_t hy = 0;           // half window down, at most height - 1
};

// Bytes of the scratch one call of a band kernel needs.
std::size_t extreme_scratch_bytes(const ExtremeFrame& f);

// Writes rows [y0, y1) of f.out; every output row depends on the source
// alone, so bands may run in any order and on any thread.
using ExtremeBandKernel = void (*)(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);

void min_band_baseline(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);
void max_band_baseline(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);
void min_band_avx2(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);
void max_band_avx2(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);
// The build for this CPU.
ExtremeBandKernel extreme_band_kernel(bool max);

}  // namespace mavrel::compute::pool_cpu

namespace mavrel::compute::pool_cpu {

// ---------------------------------------------------------------------------
// The median of 5 x 5 windows of bytes (rank 12 of the 25 values), in bands
// of rows: the five samples of each source row under the window are sorted
// once (each sorted run serves the five output rows that hold that row),
// neighbouring sorted runs merged in pairs, and two output rows share the
// middle ranks of the four rows they both hold, to which each adds its own
// fifth row. Every step is a comparator network over lane vectors, so the
// result is the median of the clamped window, byte for byte.

struct MedianFrame {
  const std::uint8_t* src = nullptr;
  std::uint8_t* out = nullptr;  // the same layout as src, never overlapping it
  std::size_t width = 0;        // pixels, at least 1
  std::size_t height = 0;       // rows, at least 1
  std::size_t channels = 0;     // interleaved bytes per pixel, 1 to 4
};

// Bytes of the scratch one call of a band kernel needs.
std::size_t median5_scratch_bytes(const MedianFrame& f);

// Writes rows [y0, y1) of f.out from the source alone: bands may run in any
// order and on any thread.
using MedianBandKernel = void (*)(const MedianFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);

void median5_band_baseline(const MedianFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);
void median5_band_avx2(const MedianFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch);
// The build for this CPU.
MedianBandKernel median5_band_kernel();

}  // namespace mavrel::compute::pool_cpu
