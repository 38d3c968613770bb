// The switch sets that go wrong on every reader, refused before any run starts.
// The tool reports nothing about its command line: it ignores what it does not
// know, shows its usage for /? or for switches that ask for no work (readerflash
// would take that for a port that cannot be reached), and writes what a half
// "/s:" leaves behind. Read the way the tool reads them (case of the letters
// ignored, two-character switches compared whole, a longer switch by its text
// with the colon, the last switch of a kind winning), the switches are accepted
// only when the tool acts on every one of them and does some work.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// "" when the switches may be run on `ports` ports; otherwise one line naming the
// first switch at fault and what to write instead. Refused: /? anywhere; an
// argument the tool ignores (unknown, too short, a switch without its colon, an
// option of readerflash's after "--"); /a: without a hexadecimal address; a file
// switch without a file; /s: without both of SERIAL:ADDRESS; /s: on more than one
// port unless /v or /r makes each reader keep its own serial number and address;
// switches that ask for no work.
std::string switchRefusal(const std::vector<std::string>& switches, size_t ports);
