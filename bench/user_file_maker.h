// SPDX-License-Identifier: MIT
// Made-up user files for the benchmarks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace bank::bench {

// The account that the end-to-end sessions log in to, and its password.
inline constexpr std::string_view kKnownAccount = "9999999999";
inline constexpr std::string_view kKnownPassword = "bench-pw";

// How the made-up lines end: "\r\n", as the rewrite form writes them, or a
// bare "\n", which keeps the same records but no line in the rewrite form.
enum class LineEnd { crlf, lf };

// A user file of `records` records (at least 1), handed to `out` a piece of
// about a megabyte at a time, so that a file of any size takes no more memory
// than that. Every record but the last is an account of an older program,
// with a clear-text password, so that making millions of them takes no
// yescrypt time. The last is the known account, with a real yescrypt hash;
// being last, every lookup of it walks the whole file. Names are 3 to 6 GBK
// characters (6 to 12 bytes), identity card numbers 18 bytes, balances random.
// The same number of records always gives the same bytes, except for the
// known account's salt. False when the hash could not be made, or when `out`
// returned false.
bool make_user_file(long long records, LineEnd line_end,
                    const std::function<bool(std::string_view)>& out);

// The same, written to a new file at `path` (replacing what is there). False,
// with errno telling why where it can, when the file could not be written.
bool write_user_file(long long records, LineEnd line_end, const std::string& path);

}  // namespace bank::bench
