// Prints the Windows port list, for the native port-list tests to check under Wine.
#include <cstdio>

#include "station/ports/port_list.h"

int main() {
  std::fputs(portListText().c_str(), stdout);
  return 0;
}
