// SPDX-License-Identifier: MIT
// What a terminating signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) tidies away
// before the process dies of it as it would have: the new version a change is
// writing, and a line written over in place. See docs/INTERNALS.md, "Signals".
#pragma once

#include <string>

namespace bank {

// Until keep_file_on_signal, a terminating signal removes `path`, the kernel's
// name (none where empty); a new name replaces the last. REQUIRES: nothing but
// this process may create the name meanwhile (it holds the lock guarding it).
void remove_file_on_signal(const std::string& path);
void keep_file_on_signal();

// Whether a line stands on standard error that a terminating signal is to
// erase (a carriage return, then the line cleared).
void erase_line_on_signal(bool shown);

}  // namespace bank
