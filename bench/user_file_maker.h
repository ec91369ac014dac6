// Made-up user files for the benchmarks.
#pragma once

#include <string>
#include <string_view>

namespace bank::bench {

// The account that the end-to-end sessions log in to, and its password.
inline constexpr std::string_view kKnownAccount = "9999999999";
inline constexpr std::string_view kKnownPassword = "bench-pw";

// A user file of `records` records (at least 1) in the rewrite form. Every
// record but the last is an account of an older program, with a clear-text
// password, so that making a million of them takes no yescrypt time. The last
// is the known account, with a real yescrypt hash; being last, every lookup of
// it walks the whole file. Names are 3 to 6 GBK characters (6 to 12 bytes),
// identity card numbers 18 bytes, balances random. The same number of records
// always gives the same bytes, except for the known account's salt.
std::string make_user_file(long long records);

}  // namespace bank::bench
