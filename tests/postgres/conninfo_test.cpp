// SPDX-License-Identifier: MIT
// The passwords of a connection string, found where libpq would find them and
// hidden: in the process's arguments (the length kept) and in messages.
#include "store/postgres/conninfo.h"

#include <gtest/gtest.h>

namespace bank::testing {
namespace {

TEST(ConnInfo, EveryPasswordIsHiddenAndNothingElse) {
  struct Case {
    const char* conninfo;
    const char* masked;
  } cases[] = {
      {"host=db dbname=bank user=teller", "host=db dbname=bank user=teller"},
      {"host=db password=secret dbname=bank", "host=db password=****** dbname=bank"},
      {"password = secret", "password = ******"},
      {"password='se cret' user=x", "password=********* user=x"},
      {"password='it\\'s' user=x", "password=******* user=x"},
      {"password=back\\ slash user=x", "password=*********** user=x"},
      {"password=a password=b", "password=* password=*"},
      {"passwordsecret", "passwordsecret"},
      {"password secret", "password ******"},
      {"user=password host=x", "user=password host=x"},
      {"postgresql://teller@db/bank", "postgresql://teller@db/bank"},
      {"postgresql://teller:secret@db/bank", "postgresql://teller:******@db/bank"},
      {"postgres://teller:s%40cret@db:5432/bank?sslmode=verify-full",
       "postgres://teller:********@db:5432/bank?sslmode=verify-full"},
      {"postgresql://db/bank?user=t&password=secret&sslmode=require",
       "postgresql://db/bank?user=t&password=******&sslmode=require"},
      {"postgresql://db:5432/bank?host=/tmp", "postgresql://db:5432/bank?host=/tmp"},
      {"postgresql://u:p@h1,h2/bank", "postgresql://u:*@h1,h2/bank"},
      {"", ""},
  };
  // The masked text is as long as the original. Quotes, backslashes and percent escapes count as
  // written: 'se cret' with its quotes gives 9 stars, s%40cret gives 8. A password is recognised
  // by its key, so the value in user=password stays, while password secret is masked even without
  // the equals sign.
  for (const Case& c : cases) {
    EXPECT_EQ(mask_in_place(c.conninfo), c.masked) << c.conninfo;
  }
}

TEST(ConnInfo, MessagesLoseEveryOccurrenceOfASecret) {
  // Here the mask is 8 stars whatever the secret's length: secret has 6 characters.
  EXPECT_EQ(mask_secrets("secret and secret", {"secret"}), "******** and ********");
  // An empty secret has to be skipped, as it would match at every position.
  EXPECT_EQ(mask_secrets("nothing here", {"secret", ""}), "nothing here");
  // The secret occurs in its own mask, so the search has to go on after the inserted stars or it
  // would never end.
  EXPECT_EQ(mask_secrets("a*b", {"*"}), "a********b");
}

}  // namespace
}  // namespace bank::testing
