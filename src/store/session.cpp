/*
 * Reads the store and typed fields for the screens and prints what went wrong; a file that does
 * not open is reported but its snapshot still returned, so callers must check `opened`.
 */
#include "store/session.h"

namespace bank {

void end_program(Session& session, std::string_view message) {
  session.console.print_line(message);
  // Flushed before the throw, which unwinds through the callers and so runs their locals'
  // destructors, as std::exit would not.
  session.console.flush();
  throw ProgramEnd{};
}

UserStore::Snapshot load(Session& session) {
  UserStore::Snapshot snapshot = session.store.read();
  if (!snapshot.opened) session.console.print_line("\n打开文件失败！");
  return snapshot;
}

UserStore::Prepared load_for_change(Session& session, std::string_view zhanghu) {
  UserStore::Prepared prepared = session.store.prepare(zhanghu);
  if (!prepared.snapshot.opened) session.console.print_line("\n打开文件失败！");
  return prepared;
}

std::string ask_text(Session& session, std::string_view request, Secret secret, Request kind) {
  Console& console = session.console;
  std::string text;
  for (;;) {
    if (kind == Request::line) {
      console.print_line(request);
    } else {
      console.print_prompt(request);
    }
    Console::Echo echo = secret == Secret::yes ? Console::Echo::off_on_terminal : Console::Echo::on;
    // Only ok leaves the loop, so a refused read's text never reaches the caller.
    if (console.read_token(&text, kFieldLimit, echo) == Console::Token::ok) return text;
    console.print_line("输入过长！");
  }
}

}  // namespace bank
