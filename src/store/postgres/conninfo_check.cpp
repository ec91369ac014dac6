// SPDX-License-Identifier: MIT
#include "store/postgres/conninfo_check.h"

#include "store/postgres/conninfo.h"
#include "store/postgres/libpq.h"

namespace bank {

Status check_conninfo(const std::string& conninfo) {
  std::string missing;
  if (!load_libpq(&missing)) return Status::ok();
  const ConnInfoSecrets secrets = find_secrets(conninfo);
  if (secrets.unreadable.empty()) return Status::ok();
  return Status::io_error("database: " + secrets.unreadable);
}

}  // namespace bank
