#pragma once
// The auto-hinter's built-in scripts, in the order of its 59 styles: each
// script's base character ranges and the ranges of its non-base (combining)
// characters. The glyph style assignment and the style coverage walk them
// in this order: the first script that reaches a glyph owns it; style 58,
// the CJKV ideographs, is the fallback.
#include <cstdint>
#include <span>

namespace mavrel::fontengine {

struct ScriptRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

struct ScriptRanges {
  std::span<const ScriptRange> base;
  std::span<const ScriptRange> non_base;
};

inline constexpr std::size_t kScriptCount = 59;

// The 59 scripts, by auto-hinter style index.
std::span<const ScriptRanges> builtin_script_ranges();

}  // namespace mavrel::fontengine
