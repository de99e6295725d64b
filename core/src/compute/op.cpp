/*
 * Defines ImageOp's special members and clone in one place, and wraps a byte vector as a shared
 * PutData buffer.
 */
#include "compute/op.hpp"

namespace mavrel::compute {

ImageOp::ImageOp(const ImageOp& other) = default;
ImageOp::ImageOp(ImageOp&& other) noexcept = default;
ImageOp& ImageOp::operator=(const ImageOp& other) = default;
ImageOp& ImageOp::operator=(ImageOp&& other) noexcept = default;
ImageOp::~ImageOp() = default;

ImageOp ImageOp::clone() const { return *this; }

PutDataBuffer PutDataBuffer::from_vector(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Taken after the vector reaches its shared home; moving the handle below leaves the bytes in
  // place.
  const std::span<const std::uint8_t> view(owner->data(), owner->size());
  return from_owner(std::move(owner), view);
}

}  // namespace mavrel::compute
