#include "platform/platform.hpp"

#include <array>

namespace platform {

std::vector<OsString> arguments(int argc, OsChar** argv) {
  // On Windows this is wmain's argv: the command line split by the system's
  // standard rules, still UTF-16, unpaired surrogates and all.
  std::vector<OsString> out;
  out.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0U);
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::optional<std::string> new_uuid_v4() {
  std::array<std::byte, 16> bytes{};
  if (!fill_random(bytes)) return std::nullopt;
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};  // variant 10
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto value = std::to_integer<unsigned>(bytes[i]);
    out.push_back(hex[value >> 4U]);
    out.push_back(hex[value & 0x0FU]);
  }
  return out;
}

}  // namespace platform
