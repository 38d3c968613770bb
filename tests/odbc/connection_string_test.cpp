// Connection strings as readerflash shows them: secrets masked, the rest as given.
#include "record/connection_string.h"

#include <gtest/gtest.h>

namespace {

// The name is printed when a case fails, so that the row can be found.
struct ShownCase {
  const char* name;
  std::string given;
  std::string shown;
};

// Values are masked as a whole, by key. A semicolon inside braces does not end a value and a
// doubled closing brace stands for one brace, so {a;b=c}};d} runs up to its last brace. The blank
// before an equals sign is kept, the one before an opening brace goes with the value. With an
// unclosed brace the end of the value is unknown, so everything after the equals sign is hidden,
// even under a harmless key.
const ShownCase kShownCases[] = {
    {"dsn alone", "DSN=factory", "DSN=factory"},
    {"pwd masked", "DSN=factory;UID=bench;PWD=s3cret", "DSN=factory;UID=bench;PWD=***"},
    {"any case and blanks", "dsn=f; pwd =s3cret;Password=x;pAsSwOrD=y",
     "dsn=f; pwd =***;Password=***;pAsSwOrD=***"},
    {"braced secret with separators", "Driver={PostgreSQL Unicode};PWD={a;b=c}};d};Server=db",
     "Driver={PostgreSQL Unicode};PWD=***;Server=db"},
    {"blank before the brace", "PWD= {x;y};UID=u", "PWD=***;UID=u"},
    {"client key passphrase and driver options", "SSLPassword=k;pqopt={password=z sslmode=require}",
     "SSLPassword=***;pqopt=***"},
    {"unclosed brace hides the rest", "Server={db;PWD=s3cret", "Server=***"},
    {"unclosed brace of a secret", "UID=u;PWD={s3cret;Server=db", "UID=u;PWD=***"},
    {"empty secret shown empty", "UID=u;PWD=;Server=db", "UID=u;PWD=;Server=db"},
    {"secret as the last attribute with a trailing separator", "Server=db;PWD=x;",
     "Server=db;PWD=***;"},
    {"keys that only contain a secret's name", "PWDFILE=/etc/p;UserPassword2=x;MyPWD=y",
     "PWDFILE=/etc/p;UserPassword2=x;MyPWD=y"},
    {"a value that looks like an attribute", "Database=PWD=x;UID=u", "Database=PWD=x;UID=u"},
    {"attribute without a value", "Server=db;Trusted_Connection;PWD=x",
     "Server=db;Trusted_Connection;PWD=***"},
    {"empty string", "", ""},
};

TEST(ConnectionString, ShownWithoutSecrets) {
  for (const ShownCase& c : kShownCases)
    EXPECT_EQ(showConnectionString(c.given), c.shown) << c.name;
}

TEST(ConnectionString, SecretsFoundForMaskingMessages) {
  // A braced secret is listed twice, as written and with braces removed and doubled ones undone,
  // since a message may quote either form. The expected order runs from the longest text, 12
  // characters, down to the shortest, 6.
  EXPECT_EQ(connectionSecrets("DSN=f;PWD={a;b}};c};pqopt={password=z}"),
            (std::vector<std::string>{"{password=z}", "password=z", "{a;b}};c}", "a;b};c"}));
  // An empty secret must not be listed, as there is no text to look for in a message.
  EXPECT_TRUE(connectionSecrets("DSN=f;UID=u;PWD=").empty());
  // One secret is the start of the other. If abc were replaced first, abcdef would become ***def
  // and show its tail, so the longer one has to go first.
  std::vector<std::string> secrets = connectionSecrets("UID=u;PWD=abc;Password=abcdef");
  EXPECT_EQ(maskSecrets("login abcdef and abc failed; abcabc", secrets),
            "login *** and *** failed; ******");
  // A mask that itself holds the secret's text is not masked again for ever.
  EXPECT_EQ(maskSecrets("x*y", {"*"}), "x***y");
}

// readerflash's options added where the user set none, never over the user's.
TEST(ConnectionString, DefaultOptionsAddedOnlyWhereTheStringSetsNone) {
  // The fields are the option, its value, whether it belongs inside PQOPT rather than being an
  // attribute of its own, and another key that also counts as setting it. KeepaliveTime=30
  // therefore keeps keepalives_idle out.
  const std::vector<DefaultOption> options = {{"UseServerSidePrepare", "0", false, ""},
                                              {"keepalives_idle", "5", true, "KeepaliveTime"},
                                              {"tcp_user_timeout", "10000", true, ""}};
  struct Case {
    const char* name;
    std::string given;
    std::string result;
  } const cases[] = {
      {"none given", "DSN=f",
       "DSN=f;UseServerSidePrepare=0;PQOPT={keepalives_idle=5 tcp_user_timeout=10000}"},
      {"trailing separators", "DSN=f;;",
       "DSN=f;UseServerSidePrepare=0;PQOPT={keepalives_idle=5 tcp_user_timeout=10000}"},
      {"attribute given in another case", "DSN=f;useserversideprepare=1",
       "DSN=f;useserversideprepare=1;PQOPT={keepalives_idle=5 tcp_user_timeout=10000}"},
      {"the driver's own key for a client option", "DSN=f;KeepaliveTime=30",
       "DSN=f;KeepaliveTime=30;UseServerSidePrepare=0;PQOPT={tcp_user_timeout=10000}"},
      {"a pqopt of the user's gets the missing ones",
       "pqopt={sslmode=require keepalives_idle = 9};DSN=f",
       "pqopt={sslmode=require keepalives_idle = 9 "
       "tcp_user_timeout=10000};DSN=f;UseServerSidePrepare=0"},
      {"a quoted value that names a key is no key",
       "DSN=f;pqopt={options='-c tcp_user_timeout=1' sslmode=x}",
       "DSN=f;pqopt={options='-c tcp_user_timeout=1' sslmode=x keepalives_idle=5 "
       "tcp_user_timeout=10000};UseServerSidePrepare=0"},
      {"braces in the user's pqopt stay doubled", "DSN=f;pqopt={application_name=a}}b}",
       "DSN=f;pqopt={application_name=a}}b keepalives_idle=5 "
       "tcp_user_timeout=10000};UseServerSidePrepare=0"},
      {"every one given",
       "DSN=f;UseServerSidePrepare=1;pqopt={keepalives_idle=1 tcp_user_timeout=2}",
       "DSN=f;UseServerSidePrepare=1;pqopt={keepalives_idle=1 tcp_user_timeout=2}"},
      {"an unclosed pqopt is left alone", "DSN=f;pqopt={a=b",
       "DSN=f;pqopt={a=b;UseServerSidePrepare=0"},
  };
  // Missing client options go in before the closing brace of the user's own pqopt, or into a new
  // one at the end. A key counts only outside quotes: in options='-c tcp_user_timeout=1' it is
  // part of a value, so the default is still added.
  for (const Case& c : cases) EXPECT_EQ(withDefaultOptions(c.given, options), c.result) << c.name;
}

}  // namespace
