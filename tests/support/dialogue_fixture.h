// A fixture for driving the whole dialogue in-process in a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/faulty_file_system.h"
#include "support/hashes.h"
#include "support/reference_user_file.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace bank::testing {

class DialogueTest : public ::testing::Test {
 protected:
  Dialogue run(const std::string& input, bool interactive = false) {
    return run_dialogue(input, fs, dir.user_file(), interactive, before_line);
  }
  // Does `change` just before input line `line` (from 0) is read.
  void before_reading_line(std::size_t line, std::function<void()> change) {
    before_line = [line, change](std::size_t n) {
      if (n == line) change();
    };
  }
  std::string file() const { return read_file(dir.user_file()); }
  void given_file(const std::string& bytes) const { write_file(dir.user_file(), bytes); }
  yonghubiao table() const { return read_table(file()); }

  TempDir dir;
  FaultyFileSystem fs{real_file_system()};
  std::function<void(std::size_t)> before_line;
};

// The input that logs in from the main menu.
inline std::string login(const std::string& zhanghu, const std::string& mima) {
  return "1\n" + zhanghu + "\n" + mima + "\n";
}

// The output of a successful login from the main menu, up to the function menu.
inline std::string logged_in() { return kMainMenu + kLoginRequests + "登录成功\n" + kFunctionMenu; }

}  // namespace bank::testing
