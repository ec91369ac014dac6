// SPDX-License-Identifier: MIT
// libpq, loaded only once --database asks for it (docs/INTERNALS.md,
// "Loading libpq"); called from connection.cpp, conninfo.cpp and
// conninfo_check.cpp alone.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace bank {

// The functions the store calls: the one list, for Libpq and its loading.
#define BANK_LIBPQ_FUNCTIONS(X) \
  X(PQbackendPID)               \
  X(PQcancel)                   \
  X(PQclear)                    \
  X(PQcmdStatus)                \
  X(PQconnectPoll)              \
  X(PQconnectStartParams)       \
  X(PQconnectdbParams)          \
  X(PQconnectionNeedsPassword)  \
  X(PQconninfo)                 \
  X(PQconninfoFree)             \
  X(PQconninfoParse)            \
  X(PQconsumeInput)             \
  X(PQenterPipelineMode)        \
  X(PQerrorMessage)             \
  X(PQexitPipelineMode)         \
  X(PQfinish)                   \
  X(PQflush)                    \
  X(PQfreeCancel)               \
  X(PQfreemem)                  \
  X(PQftype)                    \
  X(PQgetCancel)                \
  X(PQgetCopyData)              \
  X(PQgetResult)                \
  X(PQgetlength)                \
  X(PQgetvalue)                 \
  X(PQhost)                     \
  X(PQisBusy)                   \
  X(PQntuples)                  \
  X(PQpass)                     \
  X(PQpipelineSync)             \
  X(PQport)                     \
  X(PQputCopyData)              \
  X(PQputCopyEnd)               \
  X(PQresultErrorField)         \
  X(PQresultErrorMessage)       \
  X(PQresultStatus)             \
  X(PQsendQuery)                \
  X(PQsendQueryParams)          \
  X(PQserverVersion)            \
  X(PQsetErrorVerbosity)        \
  X(PQsetNoticeReceiver)        \
  X(PQsetnonblocking)           \
  X(PQsocket)                   \
  X(PQstatus)                   \
  X(PQtransactionStatus)        \
  X(PQuser)

struct Libpq {
#define BANK_LIBPQ_MEMBER(name) decltype(&::name) name;
  BANK_LIBPQ_FUNCTIONS(BANK_LIBPQ_MEMBER)
#undef BANK_LIBPQ_MEMBER
};

// Loaded on the first call; null where it cannot be, with *why saying so.
const Libpq* load_libpq(std::string* why);

// The loaded library. REQUIRES: load_libpq() has given it.
const Libpq& pq();

}  // namespace bank
