// Connection strings as readerflash shows them: secrets masked, the rest as given.
#include "record/connection_string.h"

#include <gtest/gtest.h>

namespace {

struct ShownCase {
  const char* name;
  std::string given;
  std::string shown;
};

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
  EXPECT_EQ(connectionSecrets("DSN=f;PWD={a;b}};c};pqopt={password=z}"),
            (std::vector<std::string>{"{password=z}", "password=z", "{a;b}};c}", "a;b};c"}));
  EXPECT_TRUE(connectionSecrets("DSN=f;UID=u;PWD=").empty());
  std::vector<std::string> secrets = connectionSecrets("UID=u;PWD=abc;Password=abcdef");
  EXPECT_EQ(maskSecrets("login abcdef and abc failed; abcabc", secrets),
            "login *** and *** failed; ******");
  // A mask that itself holds the secret's text is not masked again for ever.
  EXPECT_EQ(maskSecrets("x*y", {"*"}), "x***y");
}

}  // namespace
