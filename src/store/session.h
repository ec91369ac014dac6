// What the screens share: the console, the store, and the logged-in account.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "store/user_store.h"

namespace bank {

// The most bytes a typed text field may hold.
inline constexpr std::size_t kFieldLimit = 49;

struct Session {
  Console& console;
  UserStore& store;
  // The account number of the logged-in user; empty before the first login.
  std::string dangqian;
};

// Thrown where the user file cannot be opened or closed and the program must
// end at once; the entry point ends it with status 0.
struct ProgramEnd {};

// Prints `message` as a line and ends the program.
[[noreturn]] void end_program(Session& session, std::string_view message);

// The screen's own read of the user file. Prints the line "\n打开文件失败！" when
// the file cannot be read, and gives an empty file then. A screen only looks
// accounts up in it; the changes build the table for themselves, under the
// lock (UserStore::save).
UserStore::Snapshot load(Session& session);
// The same read for a screen that changes the account `zhanghu` later: with
// the account looked up, for UserStore::save to build on.
UserStore::Prepared load_for_change(Session& session, std::string_view zhanghu);

enum class Request { line, prompt };
enum class Secret { no, yes };

// Shows `request` and reads one text field of at most kFieldLimit bytes. A
// longer one is refused with "输入过长！" and the request is shown again.
// A secret field is typed unechoed on a terminal.
std::string ask_text(Session& session, std::string_view request, Secret secret = Secret::no,
                     Request kind = Request::line);

}  // namespace bank
