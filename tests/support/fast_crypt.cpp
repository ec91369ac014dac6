// SPDX-License-Identifier: MIT
// For the dialogue fuzzer and the in-process dialogue tests, never for the
// program, the credential tests or the tests of the built program:
// stand-ins for libxcrypt's two functions that the program calls. yescrypt
// costs tens of milliseconds a hash by design, which would leave the fuzzer
// a few dozen inputs a second. These make tokens of the same shape
// ("$y$j9T$<22-byte salt>$<43-byte hash>", 73 bytes) in well under a
// microsecond, and, like the real ones, give the same hash for the same
// password and salt, and fail on a setting they cannot read. Being defined in
// the fuzzer's own executable, they take the place of the library's.
#include <crypt.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void encode(std::uint64_t bits, char* out, int n) {
  for (int i = 0; i < n; ++i) {
    out[i] = kAlphabet[bits % 64];
    bits = bits / 64 * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  }
}

}  // namespace

extern "C" char* crypt_gensalt_rn(const char* prefix, unsigned long, const char*, int, char* output,
                                  int output_size) noexcept {
  static std::atomic<std::uint64_t> counter{1};
  if (prefix == nullptr || std::strcmp(prefix, "$y$") != 0 || output_size < 30) return nullptr;
  std::memcpy(output, "$y$j9T$", 7);
  encode(counter++ * 0xD6E8FEB86659FD93ULL, output + 7, 22);
  output[29] = '\0';
  return output;
}

extern "C" char* crypt_rn(const char* phrase, const char* setting, void* data, int size) noexcept {
  if (phrase == nullptr || setting == nullptr || data == nullptr ||
      size < static_cast<int>(sizeof(crypt_data))) {
    return nullptr;
  }
  // "$y$" params "$" salt, then possibly "$" and the hash of a stored token.
  std::string_view s(setting);
  if (s.substr(0, 3) != "$y$") return nullptr;
  std::size_t salt_start = s.find('$', 3);
  if (salt_start == std::string_view::npos || salt_start == 3) return nullptr;
  std::size_t salt_end = s.find('$', salt_start + 1);
  std::string_view head = s.substr(0, salt_end);  // through the salt
  if (head.size() == salt_start + 1 || head.size() > 64) return nullptr;
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (std::string_view part : {head, std::string_view("\1"), std::string_view(phrase)}) {
    for (unsigned char c : part) h = (h ^ c) * 0x100000001B3ULL;
  }
  char* out = static_cast<crypt_data*>(data)->output;
  std::memcpy(out, head.data(), head.size());
  out[head.size()] = '$';
  encode(h, out + head.size() + 1, 43);
  out[head.size() + 44] = '\0';
  return out;
}
