// Runs open_store in a process of its own, then searches that process's whole
// readable memory for the key: through /proc on Linux, with VirtualQuery and
// ReadProcessMemory on Windows. The key is known here only in masked form
// (key XOR mask), and the search compares byte by byte, so the scanner never
// holds a copy of the key it is looking for.
//
// Usage: udc_key_scan <data-folder> <ro|rw|control> <masked-hex> <mask-hex>
// Prints "opened" or "error: <message>", then "hits N" and exits 0.
// "control" keeps a plain copy of the key file alive, to prove the scan finds one.

#include "core/upgrade_check/open_store.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

std::optional<Bytes32> from_hex(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Occurrences of the key in `n` bytes read from memory.
std::size_t hits_in(const std::uint8_t* bytes, std::size_t n, const Bytes32& masked, const Bytes32& mask) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i + 32 <= n; ++i) {
    std::size_t j = 0;
    while (j < 32 && static_cast<std::uint8_t>(bytes[i + j] ^ mask[j]) == masked[j]) ++j;
    if (j == 32) ++hits;
  }
  return hits;
}

#ifdef _WIN32
// Every committed, readable region of this process, walked with VirtualQuery
// and read with ReadProcessMemory, which fails cleanly where a page cannot be
// read instead of faulting.
std::size_t count_hits(const Bytes32& masked, const Bytes32& mask) {
  constexpr DWORD READABLE = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  std::vector<std::uint8_t> chunk(1U << 20U);
  std::size_t hits = 0;
  const auto* address = static_cast<const std::uint8_t*>(nullptr);
  MEMORY_BASIC_INFORMATION info{};
  while (VirtualQuery(address, &info, sizeof info) == sizeof info) {
    const auto* begin = static_cast<const std::uint8_t*>(info.BaseAddress);
    const auto* end = begin + info.RegionSize;
    if (info.State == MEM_COMMIT && (info.Protect & READABLE) != 0 && (info.Protect & PAGE_GUARD) == 0) {
      // Chunks overlap by 31 bytes so that a key across a boundary is found.
      while (begin < end) {
        const std::size_t want = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(end - begin));
        SIZE_T got = 0;
        if (ReadProcessMemory(GetCurrentProcess(), begin, chunk.data(), want, &got) == 0 || got == 0) break;
        hits += hits_in(chunk.data(), got, masked, mask);
        if (begin + got >= end) break;
        begin += got > 31 ? got - 31 : got;
      }
    }
    if (end <= address) break;
    address = end;
  }
  return hits;
}
#else
std::size_t count_hits(const Bytes32& masked, const Bytes32& mask) {
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY);
  if (mem < 0) return SIZE_MAX;
  std::vector<std::uint8_t> chunk(1U << 20U);
  std::size_t hits = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.empty() || perms[0] != 'r' || line.find("[vvar]") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    const auto dash = range.find('-');
    std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Chunks overlap by 31 bytes so that a key across a boundary is found.
    while (begin < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - begin));
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(begin));
      if (got <= 0) break;
      const auto n = static_cast<std::size_t>(got);
      hits += hits_in(chunk.data(), n, masked, mask);
      if (begin + n >= end) break;
      begin += n > 31 ? n - 31 : n;
    }
  }
  ::close(mem);
  return hits;
}
#endif

using OpenResult = std::expected<upgrade_check::StoreConnection, upgrade_check::CoreError>;

// Runs open_store far down the stack and builds its result straight on the
// heap, so that no later call overwrites what open_store left on the stack:
// an unwiped copy there stays visible to the scan.
// Nothing else may run in this frame after open_store returns: a call into
// a library there (even a destructor) can overwrite the stack below it.
[[gnu::noinline]] OpenResult* open_deep(const platform::OsString& folder, upgrade_check::OpenMode mode) {
  std::array<char, 256 * 1024> padding{};
  // Keeps the padding (and so the depth) from being optimised away.
  __asm__ __volatile__("" : : "r"(padding.data()) : "memory");
  return new OpenResult(upgrade_check::open_store(folder, mode));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
#ifdef _WIN32
  // Lines end in "\n" alone, as the test reads them on every system.
  (void)_setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string folder = argv[1];
  const std::string mode = argv[2];
  const auto masked = from_hex(argv[3]);
  const auto mask = from_hex(argv[4]);
  if (!masked || !mask) return 2;

  std::string control_copy;
  if (mode == "control") {
    std::ifstream in(folder + "/metadata.bootstrap", std::ios::binary);
    control_copy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The connection, when there is one, stays open during the scan.
  const platform::OsString native_folder = std::filesystem::path(folder).native();
  const std::unique_ptr<OpenResult> result(
      open_deep(native_folder, mode == "rw" ? upgrade_check::OpenMode::ReadWrite : upgrade_check::OpenMode::ReadOnly));
  const std::size_t hits = count_hits(*masked, *mask);
  std::cout << (*result ? std::string("opened") : "error: " + result->error().message()) << "\nhits " << hits << "\n";
  std::cout << "control " << control_copy.size() << "\n";
  return 0;
}
