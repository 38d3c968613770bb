// ODBC connection strings as readerflash shows them: with their secrets masked.
//
// A connection string is attributes KEY=VALUE separated by ';'. A value that
// begins with '{' runs to its closing '}' (in which "}}" is one '}') and may hold
// ';' and '='. Keys are matched without regard to case or surrounding blanks.
// Secret keys: PWD and PASSWORD (the ODBC names), SSLPASSWORD (a client key's
// passphrase), and PQOPT (options the PostgreSQL driver hands to its client
// library, which may carry a password=).
#pragma once

#include <optional>
#include <string>
#include <vector>

// The connection string with every secret value replaced by "***", everything
// else as given. A value whose brace is never closed is masked whatever its key,
// since a driver would read the rest of the string into it.
std::string showConnectionString(const std::string& connectionString);

// The secret values as written in the connection string (braced values also
// without their braces), longest first, so that a message that quotes one can
// have it masked; empty values left out.
std::vector<std::string> connectionSecrets(const std::string& connectionString);

// text with every occurrence of each secret replaced by "***".
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

// The value of the attribute key (its last one, braces removed); nullopt when the
// string does not name it.
std::optional<std::string> attributeValue(const std::string& connectionString,
                                          const std::string& key);

// An option readerflash sets unless the connection string sets it already: an
// attribute KEY=value, or (inPqopt) a client library option "key=value" inside
// PQOPT={...}. alias is the attribute by which the driver sets the same (a
// PQOPT option the driver also has a key of its own for, which it refuses to be
// given both ways), "" for none.
struct DefaultOption {
  std::string key;
  std::string value;
  bool inPqopt = false;
  std::string alias;
};

// connectionString with each option it neither names nor aliases added: an
// attribute at the end, a PQOPT option at the end of its PQOPT value (one made at
// the end when there is none). Everything the string gives stays as it is, so
// that a value the user gave wins.
std::string withDefaultOptions(const std::string& connectionString,
                               const std::vector<DefaultOption>& options);
