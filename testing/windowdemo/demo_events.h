// What the window tests read of windowdemo's event lines beside the controller calls: the frames
// it drew ("frame N") and the script lines its scripted controller had applied when the window
// last read its state ("observed N").
#ifndef PELLMORA_TESTING_WINDOWDEMO_DEMO_EVENTS_H_
#define PELLMORA_TESTING_WINDOWDEMO_DEMO_EVENTS_H_

#include <string>
#include <vector>

#include "testing/windowprobe/windowprobe.h"

namespace pellmora::windowdemo {

// The number in the last of lines that starts with prefix ("frame 12" → 12); 0 when none does.
inline int LastNumbered(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind(prefix, 0) == 0) return std::stoi(it->substr(prefix.size()));
  }
  return 0;
}

// Waits until the window has drawn n frames past the last one written so far; false when it did
// not within the probe's poll limit. Input events start a frame and the window reads its state
// every half second, so frames keep coming while the window is open. After an input, two frames
// are needed: the first may have begun before the input reached the window, the second began
// after the first was drawn and so sees it.
inline bool WaitFrames(const windowprobe::LineReader& events, int n = 2) {
  const int from = LastNumbered(events.Lines(), "frame ");
  return windowprobe::Poll([&] { return LastNumbered(events.Lines(), "frame ") >= from + n; });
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
