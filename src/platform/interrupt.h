// SPDX-License-Identifier: MIT
// What a terminating signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) tidies away
// before the process dies of it: the new version of a file that a change is
// writing, which would otherwise stay behind as large as the file it was to
// replace, and a line on standard error that is written over in place. Only
// while one of them stands is the handler in force; a signal that was
// ignored stays ignored, and the process dies of the signal as it would
// without the handler, after the action that was in force before it.
#pragma once

#include <string>

namespace bank {

// From now until keep_file_on_signal, a terminating signal removes the name
// `path`, as the kernel is given it (none where it is empty). One name at a
// time: a new one takes the place of the last. REQUIRES: nothing but this
// process may create the name meanwhile (the caller holds the lock that
// guards it).
void remove_file_on_signal(const std::string& path);
void keep_file_on_signal();

// Whether a line stands on standard error that a terminating signal is to
// erase (a carriage return, then the line cleared).
void erase_line_on_signal(bool shown);

}  // namespace bank
