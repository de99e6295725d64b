#pragma once
// The Type 2 charstring operators by their byte: one-byte operators, and
// the escaped ones that follow the escape byte (12). ShortInt is the prefix
// of a 16-bit operand.
#include <cstdint>

namespace mavrel::fontengine {

namespace t2_op {
enum Type2Operator : std::uint8_t {
  HStem = 1,
  VStem = 3,
  VMoveTo = 4,
  RLineTo = 5,
  HLineTo = 6,
  VLineTo = 7,
  RRCurveTo = 8,
  CallSubr = 10,
  Return = 11,
  Escape = 12,
  EndChar = 14,
  VsIndex = 15,
  Blend = 16,
  HStemHm = 18,
  HintMask = 19,
  CntrMask = 20,
  RMoveTo = 21,
  HMoveTo = 22,
  VStemHm = 23,
  RCurveLine = 24,
  RLineCurve = 25,
  VvCurveTo = 26,
  HhCurveTo = 27,
  ShortInt = 28,
  CallGSubr = 29,
  VhCurveTo = 30,
  HvCurveTo = 31,
};
}  // namespace t2_op

namespace t2_escape {
enum Type2Escape : std::uint8_t {
  And = 3,
  Or = 4,
  Not = 5,
  Abs = 9,
  Add = 10,
  Sub = 11,
  Div = 12,
  Neg = 14,
  Eq = 15,
  Drop = 18,
  Put = 20,
  Get = 21,
  IfElse = 22,
  Random = 23,
  Mul = 24,
  Sqrt = 26,
  Dup = 27,
  Exch = 28,
  Index = 29,
  Roll = 30,
  HFlex = 34,
  Flex = 35,
  HFlex1 = 36,
  Flex1 = 37,
};
}  // namespace t2_escape

}  // namespace mavrel::fontengine
