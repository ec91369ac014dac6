// The end of input at the one request that is no read of a token: the pause
// after a failed credential check, on a terminal.
#include "support/dialogue_fixture.h"

namespace bank::testing {
namespace {

// A terminal whose input ends just when a key is waited for.
class KeylessTerminal final : public Terminal {
 public:
  explicit KeylessTerminal(std::string input) : input_(std::move(input)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t n = input_.copy(buffer, size, pos_);
    pos_ += n;
    return n;
  }
  void write(std::string_view bytes) override { output.append(bytes); }
  void write_error(std::string_view) override {}
  bool is_interactive() override { return true; }
  void set_echo(bool) override {}
  bool wait_for_key() override { return false; }

  std::string output;

 private:
  std::string input_;
  std::size_t pos_ = 0;
};

TEST_F(DialogueTest, InputEndingAtThePauseEndsTheProgramAtOnce) {
  const std::string accounts = "1001 " + hashed("pw") + " Zhang 110101 100\r\n";
  for (std::string input : {"1\n1001\nbad\n", "1\n1001\npw\n4\n1001\nbad\n"}) {
    given_file(accounts);
    KeylessTerminal terminal(input);
    int status;
    {
      Console console(terminal);
      status = run_bank(console, fs, dir.user_file());
    }
    EXPECT_EQ(status, 0) << input;
    const std::string pause_and_end = "密码错误\n请按任意键继续. . .\n";
    ASSERT_GE(terminal.output.size(), pause_and_end.size()) << input;
    EXPECT_EQ(terminal.output.substr(terminal.output.size() - pause_and_end.size()), pause_and_end)
        << input;
    EXPECT_EQ(file(), accounts) << input;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"用户信息.txt"});
  }
}

}  // namespace
}  // namespace bank::testing
