// SPDX-License-Identifier: MIT
// The figures that the reliability proofs report: printed, and appended to the
// file named by BANK_FIGURES when it is set, so that CI can show them all at
// the end of its run.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bank::testing {

inline void report_figure(const std::string& line) {
  std::printf("[figure] %s\n", line.c_str());
  std::fflush(stdout);
  if (const char* path = std::getenv("BANK_FIGURES")) {
    std::ofstream(path, std::ios::app) << line << '\n';
  }
}

// Seconds since `start`, with one decimal.
inline std::string seconds_since(std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

}  // namespace bank::testing
