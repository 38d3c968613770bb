/*
 * Gives callers an empty port list; no device is asked.
 */
#include "station/port_list.h"

PortList listPorts() {
  return {};
}
