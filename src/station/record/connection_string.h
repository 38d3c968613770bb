// ODBC connection strings as readerflash shows them: with their secrets masked.
//
// A connection string is attributes KEY=VALUE separated by ';'. A value that
// begins with '{' runs to its closing '}' (in which "}}" is one '}') and may hold
// ';' and '='. Keys are matched without regard to case or surrounding blanks.
// Secret keys: PWD and PASSWORD (the ODBC names), SSLPASSWORD (a client key's
// passphrase), and PQOPT (options the PostgreSQL driver hands to its client
// library, which may carry a password=).
#pragma once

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
