// SPDX-License-Identifier: MIT
// The secrets of a connection string, found where libpq finds them and
// hidden: in the process's arguments (the length kept), and in messages,
// which are not shown at all where they hold one. libpq itself is the judge.
#include "store/postgres/conninfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

namespace bank::testing {
namespace {

TEST(ConnInfo, EverySecretIsHiddenWhereLibpqReadsIt) {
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
      // A quoted value needs no blank after it.
      {"password='s3cr3t'user=x", "password=********user=x"},
      // Every value written is hidden, not only the one libpq keeps; and the
      // text of a secret wherever else it stands.
      {"password=a password=b", "p*ssword=* p*ssword=*"},
      {"user=teller password=teller", "user=****** password=******"},
      {"sslpassword=keypass host=x", "sslpassword=******* host=x"},
      // Without '=' a word is the database's name, which libpq sends as it is.
      {"passwordsecret", "passwordsecret"},
      {"password secret", "password secret"},
      {"user=password host=x", "user=password host=x"},
      // Where libpq cannot read the string, all of it may be a secret: the
      // typo of ':' for '=', an option libpq does not know, an open quote.
      {"host=x password:WRONG", "*********************"},
      {"pasword=secret", "**************"},
      {"password='se cret user=x", "************************"},
      {"password='a b'c=d", "*****************"},
      {"postgresql://teller@db/bank", "postgresql://teller@db/bank"},
      {"postgresql://teller:secret@db/bank", "postgresql://teller:******@db/bank"},
      {"postgres://teller:s%40cret@db:5432/bank?sslmode=verify-full",
       "postgres://teller:********@db:5432/bank?sslmode=verify-full"},
      {"postgresql://db/bank?user=t&password=secret&sslmode=require",
       "postgresql://db/bank?user=t&password=******&sslmode=require"},
      {"postgresql://db:5432/bank?host=/tmp", "postgresql://db:5432/bank?host=/tmp"},
      {"postgresql://u:p@h1,h2/bank", "*ostgresql://u:*@h1,h2/bank"},
      // Only '/' ends a URI's authority: a '?' or a '#' before the '@' is
      // part of the password.
      {"postgresql://teller:AB?CD@/bank?host=/tmp", "postgresql://teller:*****@/bank?host=/tmp"},
      {"postgresql://teller:AB#CD@db/bank", "postgresql://teller:*****@db/bank"},
      // libpq ends the password at the first '@'; a person who wrote one in
      // it meant the last.
      {"postgresql://teller:AB@CD@db/bank", "postgresql://teller:*****@db/bank"},
      // Percent-encoded, in the value and in the keyword.
      {"postgresql://t:a%40b%3Fc@db/bank", "postgresql://t:*********@db/bank"},
      {"postgresql://db/bank?pass%77ord=x%20y", "postgresql://db/bank?pass%77ord=*****"},
      {"postgresql://db/bank?sslpassword=keypass", "postgresql://db/bank?sslpassword=*******"},
      {"postgresql://u:first@db/bank?password=second",
       "postgresql://u:*****@db/bank?password=******"},
      {"postgresql://u:pw@[::1]:5432/bank", "postgresql://u:**@[::1]:5432/bank"},
      {"postgresql://u:pw@[::1/bank", "***************************"},
      {"postgresql://u:%zz@db", "*********************"},
      {"postgresql://u:pw%00@db", "***********************"},
      {"bank", "bank"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_in_place(c.conninfo), c.masked) << c.conninfo;
  }
}

// libpq's reason for refusing a string, without the parts of the string
// that it quotes.
TEST(ConnInfo, AStringLibpqCannotReadIsSaidWithoutQuotingIt) {
  struct Case {
    const char* conninfo;
    const char* said;
  } cases[] = {
      {"host=x password:WRONG", "missing \"=\" after in connection info string"},
      {"pasword=secret", "invalid connection option"},
      {"password='se cret", "unterminated quoted string in connection info string"},
      {"postgresql://u:pw@[::1/bank",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI"},
      {"postgresql://u:%zz@db", "invalid percent-encoded token"},
      {"postgresql://db/bank?password", "missing key/value separator \"=\" in URI query parameter"},
  };
  for (const Case& c : cases) {
    ConnInfoSecrets found = find_secrets(c.conninfo);
    EXPECT_EQ(found.unreadable,
              std::string("the connection string cannot be read (") + c.said + ")")
        << c.conninfo;
    EXPECT_TRUE(found.whole);
  }
  // A string that holds a quote of its own: nothing of libpq's reason, whose
  // quotes could not be told from the string's.
  ConnInfoSecrets quoting = find_secrets("host=x password:WR\"ONG");
  EXPECT_EQ(quoting.unreadable, "the connection string cannot be read");
  EXPECT_EQ(find_secrets("host=x password=y").unreadable, "");
  EXPECT_EQ(find_secrets("just a name").unreadable, "");
}

// Strings made of the pieces that the two grammars turn on, as keywords with
// values and as URIs with their parts: wherever libpq reads one, this reading
// agrees with it (else all of it would be starred), and no text of a secret
// is left in the arguments.
TEST(ConnInfo, ReadsEveryStringAsLibpqDoes) {
  const char* const keywords[] = {"password", "sslpassword", "user", "host", "pass"};
  const char* const pieces[] = {"pw",  "x", "=", " ", "'", "\\", "@",  ":",   "/",   "?", "&",
                                "%41", "%", "[", "]", ",", "#",  "\t", "%3D", "%40", "\""};
  const char* const uri_keywords[] = {"password", "sslpassword", "pass%77ord", "user", "ssl"};
  std::mt19937 random(20240611);
  auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
  auto value = [&] {
    std::string v;
    for (int i = static_cast<int>(random() % 5); i > 0; --i) v += pick(pieces);
    return v;
  };
  int read = 0, with_secret = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string s;
    switch (round % 3) {
      case 0:
        for (int i = 1 + static_cast<int>(random() % 3); i > 0; --i) {
          s += pick(keywords) + (random() % 4 ? "" : " ") + "=" + (random() % 4 ? "" : " ");
          s += random() % 3 ? value() : "'" + value() + "'";
          s += random() % 4 ? " " : "";
        }
        break;
      case 1:
        s = "postgresql://" + value() + (random() % 4 ? "@" : "") + value() + "/" + value();
        for (int i = static_cast<int>(random() % 3); i > 0; --i) {
          s += (i == 1 ? "?" : "&") + pick(uri_keywords) + "=" + value();
        }
        break;
      default:
        for (int i = 1 + static_cast<int>(random() % 8); i > 0; --i) s += pick(pieces);
        if (random() % 2) s = "postgresql://" + s;
    }
    ConnInfoSecrets found = find_secrets(s);
    std::string masked = mask_in_place(s);
    ASSERT_EQ(masked.size(), s.size()) << s;
    if (!found.unreadable.empty()) {
      // What is said quotes nothing of the string but libpq's own
      // punctuation.
      const std::string& said = found.unreadable;
      for (std::size_t open = said.find('"'); open != std::string::npos;
           open = said.find('"', open + 3)) {
        ASSERT_EQ(said.find('"', open + 1), open + 2) << s << ": " << said;
        EXPECT_TRUE(std::ispunct(static_cast<unsigned char>(said[open + 1]))) << said;
      }
      ASSERT_TRUE(found.whole) << s;
      continue;
    }
    ++read;
    ASSERT_FALSE(found.whole) << s;
    if (!found.texts.empty()) ++with_secret;
    for (const std::string& text : found.texts) {
      EXPECT_EQ(masked.find(text), std::string::npos) << s << " -> " << masked;
    }
  }
  // The strings are of every kind, not only refused ones.
  EXPECT_GT(read, 20000) << with_secret;
  EXPECT_GT(with_secret, 5000) << read;
}

TEST(ConnInfo, AMessageThatHoldsASecretIsFound) {
  EXPECT_TRUE(contains_secret("connection to server failed", {"x", "tion"}));
  EXPECT_FALSE(contains_secret("nothing here", {"secret", ""}));
  EXPECT_FALSE(contains_secret("anything", {}));
}

}  // namespace
}  // namespace bank::testing
