#pragma once
// The font engine's public error list: the numeric codes the handle layer
// reports to its callers and the message of each, in their published order.
// Code 0 (no error) is not in the list.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mavrel::fontengine {

struct PublicErrorEntry {
  std::uint16_t code;
  std::string_view message;
};

// All 94 entries, from 0x01 to 0xBA, in order.
std::span<const PublicErrorEntry> public_error_table();

// The message of a code, or nothing for a code that is not in the list.
std::optional<std::string_view> public_error_message(int code);

}  // namespace mavrel::fontengine
