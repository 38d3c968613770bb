/*
 * Reads into a buffer that doubles when full, capped at limit + 1 bytes, so that filling the last
 * byte shows the content to be past limit.
 */
#include "station/os/read_to_end.h"

#include <algorithm>

bool readToEnd(size_t size, size_t limit, const std::string& tooLarge, const ReadSome& readSome,
               std::vector<uint8_t>& content, std::string& why) {
  // The spare byte lets an unchanged file reach its end without growing the buffer.
  content.resize(size + 1);
  size_t delivered = 0;
  for (;;) {
    if (delivered == content.size()) {
      if (content.size() > limit) {
        why = tooLarge;
        content.clear();
        return false;
      }
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    long long got = readSome(content.data() + delivered, content.size() - delivered, why);
    if (got < 0) {
      content.clear();
      return false;
    }
    if (got == 0) break;
    delivered += static_cast<size_t>(got);
  }
  content.resize(delivered);
  return true;
}
