// What the window tests read of windowdemo's event lines beside the controller calls: the frames
// it drew and when ("frame N T") and the script lines its scripted controller had applied when
// the window last read its state ("observed N").
#ifndef PELLMORA_TESTING_WINDOWDEMO_DEMO_EVENTS_H_
#define PELLMORA_TESTING_WINDOWDEMO_DEMO_EVENTS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/windowprobe/windowprobe.h"

namespace pellmora::windowdemo {

// The number in the last of lines that starts with prefix ("observed 12" → 12); 0 when none does.
inline int LastNumbered(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind(prefix, 0) == 0) return std::stoi(it->substr(prefix.size()));
  }
  return 0;
}

// How many frames in lines were drawn after the monotonic time at.
inline int FramesDrawnAfter(const std::vector<std::string>& lines,
                            std::chrono::steady_clock::time_point at) {
  const int64_t after =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  int n = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind("frame ", 0) != 0) continue;
    const size_t space = it->find(' ', 6);
    if (space == std::string::npos || std::stoll(it->substr(space + 1)) <= after) break;
    ++n;
  }
  return n;
}

// Waits until the window has drawn a frame that has seen what was sent to it before the call;
// false when it did not within the probe's poll limit. Input events start a frame and the window
// reads its state often, so frames keep coming while the window is open. Two frames drawn after
// the call are needed: the first may have begun before the input reached the window, the second
// took its input after the first was drawn. The frames' times, not their count so far, tell them
// apart from frames drawn earlier whose lines were still on their way.
inline bool WaitFrames(const windowprobe::LineReader& events) {
  const auto sent = std::chrono::steady_clock::now();
  return windowprobe::Poll([&] { return FramesDrawnAfter(events.Lines(), sent) >= 2; });
}

// Waits until the window has read the scripted controller's state with at least lines script
// lines applied, then drew it: one observation, then two frames (the first may have begun before
// that observation was handed to the window).
inline bool WaitObserved(const windowprobe::LineReader& events, int lines) {
  const bool observed =
      windowprobe::Poll([&] { return LastNumbered(events.Lines(), "observed ") >= lines; });
  return observed && WaitFrames(events);
}

// The non-empty lines of a script text: what windowdemo counts as applied lines.
inline int ScriptLines(const std::string& text) {
  int n = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

}  // namespace pellmora::windowdemo

#endif  // PELLMORA_TESTING_WINDOWDEMO_DEMO_EVENTS_H_
