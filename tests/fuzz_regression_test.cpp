// SPDX-License-Identifier: MIT
// The fuzzers' checks on their seed corpora and on every input that ever
// found a fault, with the real password hash: a fault once found stays found.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/figures.h"
#include "support/properties.h"
#include "support/temp_dir.h"

namespace bank::testing {
namespace {

// The inputs kept for one fuzzer: its seeds and its regression cases.
std::vector<std::filesystem::path> kept_inputs(const std::string& fuzzer) {
  std::vector<std::filesystem::path> inputs;
  for (const char* kind : {"corpus", "regressions"}) {
    std::filesystem::path folder = std::filesystem::path(BANK_FUZZ_DIR) / kind / fuzzer;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      // A dot file only keeps an empty folder in the repository.
      if (entry.path().filename().string()[0] != '.') inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

TEST(FuzzRegressions, EveryKeptUserFileReadsSoundly) {
  std::vector<std::filesystem::path> inputs = kept_inputs("user_file");
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    EXPECT_EQ(fuzz::user_file_fault(read_file(input.string())), "") << input;
  }
  report_figure("fuzz regressions: " + std::to_string(inputs.size()) + " kept user files");
}

TEST(FuzzRegressions, EveryKeptDialogueEndsSoundly) {
  std::vector<std::filesystem::path> inputs = kept_inputs("dialogue");
  ASSERT_FALSE(inputs.empty());
  TempDir dir;
  for (const auto& input : inputs) {
    EXPECT_EQ(fuzz::dialogue_fault(read_file(input.string()), dir.path()), "") << input;
  }
  report_figure("fuzz regressions: " + std::to_string(inputs.size()) + " kept dialogues");
}

}  // namespace
}  // namespace bank::testing
