#include "platform/platform.hpp"

namespace platform {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the sequence a lead byte starts, 0 for a byte that starts none.
std::size_t sequence_width(unsigned char lead) {
  if (lead < 0x80U) return 1;
  if (lead >= 0xC2U && lead <= 0xDFU) return 2;
  if (lead >= 0xE0U && lead <= 0xEFU) return 3;
  if (lead >= 0xF0U && lead <= 0xF4U) return 4;
  return 0;
}

// The valid range of the second byte narrows for some leads (no overlongs,
// no surrogates, nothing above U+10FFFF).
bool second_byte_ok(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0U: return second >= 0xA0U && second <= 0xBFU;
    case 0xEDU: return second >= 0x80U && second <= 0x9FU;
    case 0xF0U: return second >= 0x90U && second <= 0xBFU;
    case 0xF4U: return second >= 0x80U && second <= 0x8FU;
    default: return is_continuation(second);
  }
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t index = 0;
  while (index < bytes.size()) {
    const std::size_t start = index;
    const unsigned char lead = at(index);
    const std::size_t width = sequence_width(lead);
    if (width == 0) return Utf8Error{start, 1};
    for (std::size_t k = 1; k < width; ++k) {
      if (start + k >= bytes.size()) return Utf8Error{start, std::nullopt};
      const unsigned char byte = at(start + k);
      const bool ok = (k == 1) ? second_byte_ok(lead, byte) : is_continuation(byte);
      if (!ok) return Utf8Error{start, k};
    }
    index = start + width;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto error = validate_utf8(bytes);
    if (!error) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append(replacement);
    const std::size_t skip = error->error_len.value_or(bytes.size() - error->valid_up_to);
    bytes.remove_prefix(error->valid_up_to + skip);
  }
  return out;
}

}  // namespace platform
