// SPDX-License-Identifier: MIT
// What the fuzzers check of each input, shared with the ordinary tests, which
// run the same checks on the seed corpora and on every input that ever found
// a fault.
#pragma once

#include <string>
#include <string_view>

namespace bank::fuzz {

// Reads `bytes` as a user file. Checks the reading against a plain second
// reader (records, fields, damage), and for a file that is not damaged that
// writing the table and reading it back gives the same table. Returns what
// went wrong, or an empty text.
std::string user_file_fault(std::string_view bytes);

// Runs the whole dialogue on `input` in the empty directory `dir`. The first
// byte chooses the user file it starts from and whether input comes from a
// terminal; the rest is standard input. Checks that the dialogue ends, with
// status 0, leaves no temporary file and never leaves a damaged user file (a
// file that was damaged to begin with stays byte for byte as it was). Returns
// what went wrong, or an empty text. The directory is emptied again.
std::string dialogue_fault(std::string_view input, const std::string& dir);

}  // namespace bank::fuzz
