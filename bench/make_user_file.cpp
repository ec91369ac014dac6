// Writes a made-up user file for the benchmarks (see user_file_maker.h).
//
//   make_user_file RECORDS PATH
#include <cstdio>
#include <cstdlib>
#include <string>

#include "user_file_maker.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::atoll(argv[1]) < 1) {
    std::fprintf(stderr, "usage: %s RECORDS PATH   (RECORDS at least 1)\n", argv[0]);
    return 2;
  }
  const std::string bytes = bank::bench::make_user_file(std::atoll(argv[1]));
  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
