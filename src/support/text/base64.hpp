#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

std::string base64_standard(const std::uint8_t* data, std::size_t size);

}  // namespace qv
