// The machine's limit for inspect: what its proofs cannot do without. One
// key derivation (the store library's, timed as the library keys the store
// and reads its first page), then every page of the store file authenticated
// and decrypted once, spread over the threads given, each with its own
// OpenSSL contexts set up once. It computes with the store's real keys
// (derived again here by PKCS5_PBKDF2_HMAC, untimed), and fails when a page
// does not authenticate, so the figure is of the real work.
//
//   udc_limit <data-folder> [threads]   prints: <derivation ms> <pages ms> <total ms> <pages>
//
// The store is SQLCipher's version-4 default: 4096-byte pages whose last 80
// bytes hold the IV (16) and the HMAC-SHA512 (64) of the ciphertext, the IV
// and the page number (little-endian); the first page's first 16 bytes are
// the salt. Only the store file is read: a -wal's frames are left out, so
// the limit is a floor for a store in WAL mode.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t PAGE = 4096, SALT = 16, IV = 16, MAC = 64, RESERVE = IV + MAC, KEY = 32;
constexpr int ITERATIONS = 256000, FAST_ITERATIONS = 2;
constexpr unsigned char HMAC_SALT_MASK = 0x3a;

int fail(const char* what) {
  std::fprintf(stderr, "udc_limit: %s\n", what);
  return 1;
}

bool pbkdf2(const unsigned char* pass, std::size_t pass_size, const unsigned char* salt, int iterations,
            unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), static_cast<int>(pass_size), salt,
                           static_cast<int>(SALT), iterations, EVP_sha512(), static_cast<int>(KEY), out) == 1;
}

struct Keys {
  std::array<unsigned char, KEY> cipher{}, hmac{};
  ~Keys() {
    OPENSSL_cleanse(cipher.data(), cipher.size());
    OPENSSL_cleanse(hmac.data(), hmac.size());
  }
};

// Authenticates and decrypts pages [first, last) of the file; false at the first that fails.
bool pages(int fd, const Keys& keys, std::size_t first, std::size_t last) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* base = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_CTX* hctx = nullptr;
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  char digest[] = "SHA512";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  bool ok = base && cctx && EVP_MAC_init(base, keys.hmac.data(), keys.hmac.size(), params) == 1 &&
            EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, keys.cipher.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(cctx, 0) == 1;
  std::vector<unsigned char> in(PAGE), out(PAGE);
  for (std::size_t page = first; ok && page < last; ++page) {
    const std::size_t offset = page == 0 ? SALT : 0;
    const std::size_t size = PAGE - offset;
    ok = ::pread(fd, in.data(), size, static_cast<off_t>(page * PAGE + offset)) == static_cast<ssize_t>(size);
    const std::size_t payload = size - RESERVE;  // the ciphertext
    const unsigned char number[4] = {static_cast<unsigned char>((page + 1) & 0xff),
                                     static_cast<unsigned char>(((page + 1) >> 8) & 0xff),
                                     static_cast<unsigned char>(((page + 1) >> 16) & 0xff),
                                     static_cast<unsigned char>(((page + 1) >> 24) & 0xff)};
    std::array<unsigned char, MAC> tag{};
    std::size_t tag_size = 0;
    EVP_MAC_CTX_free(hctx);
    hctx = ok ? EVP_MAC_CTX_dup(base) : nullptr;
    ok = ok && hctx && EVP_MAC_update(hctx, in.data(), payload + IV) == 1 && EVP_MAC_update(hctx, number, 4) == 1 &&
         EVP_MAC_final(hctx, tag.data(), &tag_size, tag.size()) == 1 && tag_size == MAC &&
         CRYPTO_memcmp(tag.data(), in.data() + payload + IV, MAC) == 0;
    int written = 0;
    ok = ok && EVP_DecryptInit_ex(cctx, nullptr, nullptr, nullptr, in.data() + payload) == 1 &&
         EVP_DecryptUpdate(cctx, out.data(), &written, in.data(), static_cast<int>(payload)) == 1 &&
         static_cast<std::size_t>(written) == payload;
  }
  OPENSSL_cleanse(out.data(), out.size());
  EVP_MAC_CTX_free(hctx);
  EVP_MAC_CTX_free(base);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(cctx);
  return ok;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return fail("usage: udc_limit <data-folder> [threads]");
  const std::string folder = argv[1];
  const unsigned threads = argc == 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2]))) : 1U;
  const auto start = std::chrono::steady_clock::now();

  std::array<unsigned char, 33> key_file{};
  std::ifstream key_in(folder + "/metadata.bootstrap", std::ios::binary);
  if (!key_in.read(reinterpret_cast<char*>(key_file.data()), key_file.size())) return fail("cannot read the key file");
  const int fd = ::open((folder + "/tavrin-metadata.sqlite3").c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(PAGE)) return fail("cannot read the store");
  std::array<unsigned char, SALT> salt{}, hmac_salt{};
  if (::pread(fd, salt.data(), SALT, 0) != static_cast<ssize_t>(SALT)) return fail("cannot read the salt");
  for (std::size_t i = 0; i < SALT; ++i) hmac_salt[i] = salt[i] ^ HMAC_SALT_MASK;

  // The derivation as the library makes it: key the store, read its first page.
  sqlite3* db = nullptr;
  bool keyed = sqlite3_open_v2((folder + "/tavrin-metadata.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
                   SQLITE_OK &&
               sqlite3_key(db, key_file.data() + 1, static_cast<int>(KEY)) == SQLITE_OK &&
               sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!keyed) return fail("the store library does not open the store with the key file's key");
  const double derivation = ms_since(start);

  // The 32 key bytes are the library's passphrase; the HMAC key comes from the derived key.
  Keys keys;
  const bool derived = pbkdf2(key_file.data() + 1, KEY, salt.data(), ITERATIONS, keys.cipher.data()) &&
                       pbkdf2(keys.cipher.data(), KEY, hmac_salt.data(), FAST_ITERATIONS, keys.hmac.data());
  OPENSSL_cleanse(key_file.data(), key_file.size());
  if (!derived) return fail("PBKDF2");

  const auto pages_start = std::chrono::steady_clock::now();
  const std::size_t count = static_cast<std::size_t>(st.st_size) / PAGE;
  std::atomic<bool> ok = true;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    const std::size_t first = count * t / threads, last = count * (t + 1) / threads;
    workers.emplace_back([&, first, last] {
      if (!pages(fd, keys, first, last)) ok = false;
    });
  }
  for (auto& w : workers) w.join();
  ::close(fd);
  if (!ok) return fail("a page does not authenticate under the key file's key");
  const double pass = ms_since(pages_start);
  std::printf("%.1f %.1f %.1f %zu\n", derivation, pass, derivation + pass, count);
  return 0;
}
