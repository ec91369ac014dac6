// SPDX-License-Identifier: MIT
#include "shell/administration.h"

#include "store/postgres/connection.h"
#include "store/postgres/schema.h"
#include "store/postgres/transfer.h"

namespace bank {

int administer(const StoreChoice& choice, FileSystem& fs, Terminal& terminal) {
  // No deadline: loading ten million records takes a while, and an
  // administrator at the command line can interrupt it, which rolls it back.
  Connection db(Connection::Settings{*choice.conninfo, "UTF8", std::nullopt});
  std::uint64_t records = 0;
  const bool importing = choice.action == StoreChoice::Action::import;
  Status s = importing ? import_user_file(db, fs, choice.file, &records)
                       : export_user_file(db, fs, choice.file, &records);
  std::string line;
  if (!s.is_ok()) {
    line = prefix_lines("bank: ",
                        s.message() + (importing ? "; nothing imported" : "; nothing exported"));
  } else {
    line = "bank: database: " + std::to_string(records) + (records == 1 ? " record" : " records") +
           (importing ? " imported from " : " exported to ") + choice.file;
  }
  terminal.write_error(line + "\n");
  return s.is_ok() ? 0 : 1;
}

int initialize(const std::string& conninfo, Terminal& terminal) {
  Connection db(Connection::Settings{conninfo, "UTF8", std::nullopt});
  bool existed = false;
  Status s = schema::create(db, &existed);
  std::string line;
  if (!s.is_ok()) {
    line = "bank: " + s.message() + "; nothing created";
  } else if (existed) {
    line = "bank: database: table yonghu exists already; left as it is";
  } else {
    line = "bank: database: table yonghu created";
  }
  terminal.write_error(line + "\n");
  return s.is_ok() && !existed ? 0 : 1;
}

}  // namespace bank
