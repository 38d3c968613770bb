/*
 * Parses connection strings into attributes that keep their text as written, so that a string can
 * be searched, masked or extended while the values it gives keep their spelling. The functions
 * that look up, show or add attributes, and the one that collects secrets, all work on the result
 * of attributes(). The text inside PQOPT has a syntax of its own, which namesClientOption scans.
 * maskSecrets takes any text, with a list such as connectionSecrets returns, and relies on that
 * list's order.
 */
#include "record/connection_string.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kMask = "***";

// hasValue tells "KEY" from "KEY=": both have an empty value, but only the second is written back
// with its '='.
struct Attribute {
  std::string key;    // as written, blanks included
  std::string value;  // as written, braces included
  bool hasValue = false;
  bool unclosed = false;  // a '{' without its '}'
};

std::string normalisedKey(const std::string& key) {
  size_t first = key.find_first_not_of(" \t");
  size_t last = key.find_last_not_of(" \t");
  std::string trimmed = first == std::string::npos ? "" : key.substr(first, last - first + 1);
  for (char& c : trimmed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return trimmed;
}

bool isSecretKey(const std::string& key) {
  std::string name = normalisedKey(key);
  return name == "PWD" || name == "PASSWORD" || name == "SSLPASSWORD" || name == "PQOPT";
}

// The attributes in order, so that joining key=value with ';' gives the text back.
std::vector<Attribute> attributes(const std::string& text) {
  std::vector<Attribute> result;
  size_t i = 0;
  // The test is <= so that an empty text still gives one empty attribute.
  while (i <= text.size()) {
    Attribute attribute;
    size_t keyEnd = i;
    while (keyEnd < text.size() && text[keyEnd] != '=' && text[keyEnd] != ';') ++keyEnd;
    attribute.key = text.substr(i, keyEnd - i);
    i = keyEnd;
    if (i < text.size() && text[i] == '=') {
      attribute.hasValue = true;
      size_t valueStart = ++i;
      // Blanks are passed over only to recognise a '{'; they stay part of the value, which starts
      // at valueStart.
      size_t blank = i;
      while (blank < text.size() && (text[blank] == ' ' || text[blank] == '\t')) ++blank;
      if (blank < text.size() && text[blank] == '{') {
        i = blank + 1;
        bool closed = false;
        while (i < text.size()) {
          if (text[i] == '}') {
            // A doubled '}' is one literal brace and does not close the value: "{a}}b;c}" ends at
            // its last brace, and the ';' before it separates nothing.
            if (i + 1 < text.size() && text[i + 1] == '}') {
              i += 2;
              continue;
            }
            closed = true;
            ++i;
            break;
          }
          ++i;
        }
        attribute.unclosed = !closed;
      }
      while (i < text.size() && text[i] != ';') ++i;
      // Anything between a closing brace and the next ';' is kept in the value, so that no text is
      // lost when the attributes are joined again.
      attribute.value = text.substr(valueStart, i - valueStart);
    }
    result.push_back(attribute);
    if (i >= text.size()) break;
    ++i;  // the ';'
    if (i == text.size()) {
      result.push_back(Attribute{});  // a trailing ';' keeps its empty attribute
      break;
    }
  }
  return result;
}

// A braced value without its braces and with "}}" as '}'.
std::string unbraced(const std::string& value) {
  // Without a brace pair the value is returned as it is.
  size_t open = value.find('{');
  size_t close = value.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return value;
  std::string inner;
  for (size_t i = open + 1; i < close; ++i) {
    inner += value[i];
    // Skips the second brace of a pair: "{a}}b}" gives "a}b".
    if (value[i] == '}' && i + 1 < close && value[i + 1] == '}') ++i;
  }
  return inner;
}

// Whether a client library option string ("key=value key='v v' ...") names key.
bool namesClientOption(const std::string& options, const std::string& key) {
  // Goes through the string one key and value at a time, so that a name inside another option's
  // value does not count: "options='port=1'" does not name port.
  const std::string wanted = normalisedKey(key);
  size_t i = 0;
  while (i < options.size()) {
    while (i < options.size() && std::isspace(static_cast<unsigned char>(options[i]))) ++i;
    size_t start = i;
    while (i < options.size() && options[i] != '=' &&
           !std::isspace(static_cast<unsigned char>(options[i])))
      ++i;
    if (normalisedKey(options.substr(start, i - start)) == wanted) return true;
    // Past the value: a quoted one may hold blanks, and \' stands for a quote.
    while (i < options.size() && std::isspace(static_cast<unsigned char>(options[i]))) ++i;
    if (i < options.size() && options[i] == '=') ++i;
    while (i < options.size() && std::isspace(static_cast<unsigned char>(options[i]))) ++i;
    if (i < options.size() && options[i] == '\'') {
      // A backslash takes the next character with it, so \' does not end the value. An unclosed
      // quote can leave i beyond the end of the string, which is why the loops compare with < and
      // not with !=.
      for (++i; i < options.size() && options[i] != '\''; ++i)
        if (options[i] == '\\') ++i;
      ++i;
    } else {
      while (i < options.size() && !std::isspace(static_cast<unsigned char>(options[i]))) ++i;
    }
  }
  return false;
}

// A value in braces, each '}' doubled.
std::string braced(const std::string& text) {
  std::string value = "{";
  for (char c : text) value += c == '}' ? "}}" : std::string(1, c);
  return value + "}";
}

}  // namespace

std::optional<std::string> attributeValue(const std::string& connectionString,
                                          const std::string& key) {
  std::optional<std::string> value;
  // The loop runs to the end on purpose: a later attribute with the same key replaces the value of
  // an earlier one.
  for (const Attribute& a : attributes(connectionString))
    if (a.hasValue && normalisedKey(a.key) == normalisedKey(key)) value = unbraced(a.value);
  return value;
}

std::string withDefaultOptions(const std::string& connectionString,
                               const std::vector<DefaultOption>& options) {
  std::vector<Attribute> given = attributes(connectionString);
  // Empty attributes at the end are dropped so that an addition follows a single ';': "A=1;" with
  // B=2 added gives "A=1;B=2".
  while (!given.empty() && normalisedKey(given.back().key).empty() && !given.back().hasValue)
    given.pop_back();
  auto named = [&given](const std::string& key) {
    // An option without an alias must not match an attribute whose key is blank, as in "=x"; it
    // would then never be added.
    if (key.empty()) return false;
    for (const Attribute& a : given)
      if (a.hasValue && normalisedKey(a.key) == normalisedKey(key)) return true;
    return false;
  };
  Attribute* pqopt = nullptr;
  // Of several PQOPT attributes the last one is extended. The pointer into given stays valid
  // because the vector does not change size after this.
  for (Attribute& a : given)
    if (a.hasValue && normalisedKey(a.key) == "PQOPT") pqopt = &a;
  const std::string clientOptions = pqopt ? unbraced(pqopt->value) : "";
  std::string added, addedClient;
  for (const DefaultOption& option : options) {
    // A given alias settles the option wherever it would have gone, as an attribute or inside
    // PQOPT.
    if (named(option.alias)) continue;
    if (!option.inPqopt) {
      if (!named(option.key)) added += ";" + option.key + "=" + option.value;
    } else if (!namesClientOption(clientOptions, option.key)) {
      addedClient += (addedClient.empty() ? "" : " ") + option.key + "=" + option.value;
    }
  }
  // A PQOPT value whose brace is never closed is left alone: a driver reads the
  // rest of the string into it.
  if (pqopt && pqopt->unclosed) addedClient.clear();
  if (pqopt && !addedClient.empty()) {
    std::string inner = clientOptions;
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back())))
      inner.pop_back();
    // The value is rebuilt in braces even when it was given without them: PQOPT=a=1 with b=2 added
    // becomes PQOPT={a=1 b=2}. Since clientOptions was unbraced, braced() doubles each '}' again.
    pqopt->value = braced(inner.empty() ? addedClient : inner + " " + addedClient);
  }
  std::string text;
  for (size_t i = 0; i < given.size(); ++i) {
    if (i > 0) text += ';';
    text += given[i].key;
    if (given[i].hasValue) text += "=" + given[i].value;
  }
  if (!pqopt && !addedClient.empty()) added += ";PQOPT=" + braced(addedClient);
  // Every addition begins with ';', which has to go when nothing stands before it.
  return text.empty() && !added.empty() ? added.substr(1) : text + added;
}

std::string showConnectionString(const std::string& connectionString) {
  std::string shown;
  bool first = true;
  for (const Attribute& attribute : attributes(connectionString)) {
    if (!first) shown += ';';
    first = false;
    shown += attribute.key;
    if (!attribute.hasValue) continue;
    shown += '=';
    // "PWD=" is shown as it is, so that a missing password can be seen, while "PWD={}" is masked
    // because its braces count as a value.
    bool masked = attribute.unclosed || (isSecretKey(attribute.key) && !attribute.value.empty());
    shown += masked ? kMask : attribute.value;
  }
  return shown;
}

std::vector<std::string> connectionSecrets(const std::string& connectionString) {
  std::vector<std::string> secrets;
  for (const Attribute& attribute : attributes(connectionString)) {
    if (!attribute.hasValue || !(isSecretKey(attribute.key) || attribute.unclosed)) continue;
    // A message may quote either form. For a value without braces the two are equal, and the
    // search keeps the second out of the list.
    for (const std::string& form : {attribute.value, unbraced(attribute.value)})
      if (!form.empty() && std::find(secrets.begin(), secrets.end(), form) == secrets.end())
        secrets.push_back(form);
  }
  // The order matters to maskSecrets: were "ab" masked before "abc", the text "abc" would become
  // "***c" and show the rest of the longer secret.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The search goes on after the inserted mask, so a secret made of '*' cannot match its own
    // replacement and keep the loop running forever.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::string(kMask).size()))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}
