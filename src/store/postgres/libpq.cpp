// SPDX-License-Identifier: MIT
#include "store/postgres/libpq.h"

#include <dlfcn.h>

#include <mutex>

namespace bank {
namespace {

// The library's name with its major version: the interface the headers
// describe, whatever minor version is installed.
constexpr const char* kLibrary = "libpq.so.5";

Libpq loaded;
const Libpq* result = nullptr;
std::string failure;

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
    const char* why = ::dlerror();
    failure = why ? why : kLibrary;
    return;
  }
  // The library stays loaded for the rest of the process.
  bool all = true;
  all = all && resolve(library, "PQbackendPID", &loaded.PQbackendPID);
  all = all && resolve(library, "PQclear", &loaded.PQclear);
  all = all && resolve(library, "PQcmdStatus", &loaded.PQcmdStatus);
  all = all && resolve(library, "PQconnectPoll", &loaded.PQconnectPoll);
  all = all && resolve(library, "PQconnectStartParams", &loaded.PQconnectStartParams);
  all = all && resolve(library, "PQconnectdbParams", &loaded.PQconnectdbParams);
  all = all && resolve(library, "PQconnectionNeedsPassword", &loaded.PQconnectionNeedsPassword);
  all = all && resolve(library, "PQconninfo", &loaded.PQconninfo);
  all = all && resolve(library, "PQconninfoFree", &loaded.PQconninfoFree);
  all = all && resolve(library, "PQconninfoParse", &loaded.PQconninfoParse);
  all = all && resolve(library, "PQconsumeInput", &loaded.PQconsumeInput);
  all = all && resolve(library, "PQerrorMessage", &loaded.PQerrorMessage);
  all = all && resolve(library, "PQfinish", &loaded.PQfinish);
  all = all && resolve(library, "PQflush", &loaded.PQflush);
  all = all && resolve(library, "PQfreemem", &loaded.PQfreemem);
  all = all && resolve(library, "PQftype", &loaded.PQftype);
  all = all && resolve(library, "PQgetCopyData", &loaded.PQgetCopyData);
  all = all && resolve(library, "PQgetResult", &loaded.PQgetResult);
  all = all && resolve(library, "PQgetlength", &loaded.PQgetlength);
  all = all && resolve(library, "PQgetvalue", &loaded.PQgetvalue);
  all = all && resolve(library, "PQisBusy", &loaded.PQisBusy);
  all = all && resolve(library, "PQntuples", &loaded.PQntuples);
  all = all && resolve(library, "PQpass", &loaded.PQpass);
  all = all && resolve(library, "PQputCopyData", &loaded.PQputCopyData);
  all = all && resolve(library, "PQputCopyEnd", &loaded.PQputCopyEnd);
  all = all && resolve(library, "PQresultErrorField", &loaded.PQresultErrorField);
  all = all && resolve(library, "PQresultErrorMessage", &loaded.PQresultErrorMessage);
  all = all && resolve(library, "PQresultStatus", &loaded.PQresultStatus);
  all = all && resolve(library, "PQsendQuery", &loaded.PQsendQuery);
  all = all && resolve(library, "PQsendQueryParams", &loaded.PQsendQueryParams);
  all = all && resolve(library, "PQsetNoticeProcessor", &loaded.PQsetNoticeProcessor);
  all = all && resolve(library, "PQsetnonblocking", &loaded.PQsetnonblocking);
  all = all && resolve(library, "PQsocket", &loaded.PQsocket);
  all = all && resolve(library, "PQstatus", &loaded.PQstatus);
  all = all && resolve(library, "PQtransactionStatus", &loaded.PQtransactionStatus);
  all = all && resolve(library, "PQuser", &loaded.PQuser);
  if (all) result = &loaded;
}

}  // namespace

const Libpq* load_libpq(std::string* why) {
  static std::once_flag once;
  std::call_once(once, load);
  if (!result) *why = failure;
  return result;
}

const Libpq& pq() { return *result; }

}  // namespace bank
