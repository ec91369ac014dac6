// SPDX-License-Identifier: MIT
#include "store/postgres/libpq.h"

#include <dlfcn.h>

#include <mutex>

namespace bank {
namespace {

// The major version: the interface the headers describe.
constexpr const char* kLibrary = "libpq.so.5";

// Filled one pointer at a time by load(). After a failed load it may be partly filled, so readers
// reach it through `result` alone.
Libpq loaded;
// Stays null until every function has been found, so a non-null value means that the whole table
// can be called.
const Libpq* result = nullptr;
std::string failure;

// Function is deduced from the member that `out` points to, so the cast takes the type libpq's
// header declares. Nothing ties `name` to that member: a mismatched pair would compile and call
// the wrong function.
template <class Function>
bool resolve(void* library, const char* name, Function* out) {
  *out = reinterpret_cast<Function>(::dlsym(library, name));
  if (*out) return true;
  failure = std::string(kLibrary) + ": no " + name;
  return false;
}

void load() {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // The loader's own words name a file, not what to do.
    failure = "libpq is not installed (Debian: apt-get install libpq5)";
    return;
  }
  // The library stays loaded for the rest of the process.
  bool all = true;
#define BANK_LIBPQ_RESOLVE(name) all = all && resolve(library, #name, &loaded.name);
  BANK_LIBPQ_FUNCTIONS(BANK_LIBPQ_RESOLVE)
#undef BANK_LIBPQ_RESOLVE
  if (all) result = &loaded;
}

}  // namespace

// Threads that come during the first call wait for it to end. A failed load counts as done too:
// later calls get the same null and the same message. `why` is written only on failure.
const Libpq* load_libpq(std::string* why) {
  static std::once_flag once;
  std::call_once(once, load);
  if (!result) *why = failure;
  return result;
}

const Libpq& pq() { return *result; }

}  // namespace bank
