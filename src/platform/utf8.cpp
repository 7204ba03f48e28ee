/*
 * Checks, repairs and converts Unicode text without calling the operating system. validate_utf8 is
 * the base of the UTF-8 side: utf8_lossy calls it repeatedly to find and replace bad parts, and
 * utf8_to_utf16 decodes only what utf8_lossy has repaired. In the other direction, one UTF-16
 * decoder serves both the strict and the lossy conversion, which differ only in the callback they
 * pass for unpaired surrogates.
 */
#include "platform/platform.hpp"

#include <cstdint>

namespace platform {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the sequence a lead byte starts, 0 for a byte that starts none.
std::size_t sequence_width(unsigned char lead) {
  if (lead < 0x80U) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; leads above
  // 0xF4 would pass U+10FFFF.
  if (lead >= 0xC2U && lead <= 0xDFU) return 2;
  if (lead >= 0xE0U && lead <= 0xEFU) return 3;
  if (lead >= 0xF0U && lead <= 0xF4U) return 4;
  return 0;
}

// The valid range of the second byte narrows for some leads (no overlongs,
// no surrogates, nothing above U+10FFFF).
bool second_byte_ok(unsigned char lead, unsigned char second) {
  // For example, ED A0 80 would decode to the surrogate U+D800, so after ED the second byte must
  // stay below 0xA0.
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
      // The text ends inside a sequence that is valid so far, so more bytes could still complete
      // it; the missing length tells this apart from a real error.
      if (start + k >= bytes.size()) return Utf8Error{start, std::nullopt};
      const unsigned char byte = at(start + k);
      const bool ok = (k == 1) ? second_byte_ok(lead, byte) : is_continuation(byte);
      // k counts the bytes accepted before the bad one, which is not part of the error. E2 82 41
      // gives length 2, so 41 is then read afresh as "A".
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
    // A sequence cut off at the end has no length, so all that remains is skipped and becomes one
    // replacement. Otherwise the skip is at least 1, so the loop always advances.
    const std::size_t skip = error->error_len.value_or(bytes.size() - error->valid_up_to);
    bytes.remove_prefix(error->valid_up_to + skip);
  }
  return out;
}

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  const auto put = [&](char32_t v) { out.push_back(static_cast<char>(static_cast<unsigned char>(v))); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes UTF-16; `on_unpaired` decides what an unpaired surrogate (or a
// unit above 0xFFFF, which no UTF-16 string holds) becomes, or stops.
template <class OnUnpaired>
bool decode_utf16(std::wstring_view units, std::string& out, OnUnpaired on_unpaired) {
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto u = static_cast<char32_t>(units[i]);
    if (u > 0xFFFF || is_low_surrogate(u)) {
      if (!on_unpaired(out)) return false;
    } else if (is_high_surrogate(u)) {
      // A high surrogate in last place gets 0 as its partner, which is no low surrogate, so it
      // counts as unpaired.
      const auto next = i + 1 < units.size() ? static_cast<char32_t>(units[i + 1]) : char32_t{0};
      if (!is_low_surrogate(next)) {
        if (!on_unpaired(out)) return false;
        // The following unit is not consumed, so D800 0041 gives one replacement and then "A".
        continue;
      }
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::wstring_view units) {
  std::string out;
  if (!decode_utf16(units, out, [](std::string&) { return false; })) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::wstring_view units) {
  std::string out;
  decode_utf16(units, out, [](std::string& o) {
    append_utf8(o, REPLACEMENT);
    return true;
  });
  return out;
}

std::wstring utf8_to_utf16(std::string_view bytes) {
  // Repairing first is what lets the loop below choose a width from the lead byte alone and read
  // the continuation bytes without bounds checks.
  const std::string valid = utf8_lossy(bytes);
  std::wstring out;
  // Enough for any input: one to three bytes give one unit, and four bytes give two.
  out.reserve(valid.size());
  const auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(valid[i])); };
  for (std::size_t i = 0; i < valid.size();) {
    const char32_t lead = at(i);
    char32_t c = 0;
    if (lead < 0x80) {
      c = lead;
      i += 1;
    } else if (lead < 0xE0) {
      c = ((lead & 0x1F) << 6) | (at(i + 1) & 0x3F);
      i += 2;
    } else if (lead < 0xF0) {
      c = ((lead & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
      i += 3;
    } else {
      c = ((lead & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
      i += 4;
    }
    if (c >= 0x10000) {
      // The reverse of the pairing above: U+1F600 less 0x10000 is 0xF600, which splits into D83D
      // and DE00.
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::size_t console_chunk_length(std::wstring_view units, std::size_t limit) {
  if (units.size() <= limit) return units.size();
  const auto last = static_cast<std::uint32_t>(units[limit - 1]) & 0xFFFFU;
  const auto next = static_cast<std::uint32_t>(units[limit]) & 0xFFFFU;
  const bool splits_pair = last >= 0xD800U && last <= 0xDBFFU && next >= 0xDC00U && next <= 0xDFFFU;
  // With a limit of 8192, a pair at indexes 8191 and 8192 shortens the chunk to 8191 and moves
  // whole into the next one. A limit of at least 2 keeps the result above zero, so a caller's loop
  // advances.
  return splits_pair ? limit - 1 : limit;
}

}  // namespace platform
