// What AppKit knows of this process's windows beyond their frames: style, key state, mouse
// transparency, stacking order, panel behaviour and animated frames; and the screens. Windows
// are those of appkit.h, by number. Main thread only, as AppKit is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vumo/platform/appkit.h"

namespace vumo::platform {

struct Point {
  double x = 0;
  double y = 0;
};

struct Screen {
  Rect frame;  // origin bottom-left of the primary screen
};

std::vector<Screen> screens();

uint64_t windowStyleMask(int64_t windowNumber);
bool windowIsKey(int64_t windowNumber);
bool windowIgnoresMouseEvents(int64_t windowNumber);
void setWindowAnimationBehavior(int64_t windowNumber, int64_t behavior);
void setWindowHidesOnDeactivate(int64_t windowNumber, bool hides);

// The topmost visible window of this process at `point` (screen coordinates) among those
// below `belowWindowNumber` (0: all); 0 when there is none.
int64_t windowNumberAtPoint(Point point, int64_t belowWindowNumber);

enum class TimingFunction { Default, Linear };

// One animation group that moves the window's animator to `frame`.
struct FrameAnimation {
  Rect frame;
  double duration = 0;
  TimingFunction timing = TimingFunction::Default;
  bool display = true;
  bool animate = true;
};
// Starts the animation and returns; the window reaches `frame` under AppKit's control.
void runFrameAnimation(int64_t windowNumber, const FrameAnimation& animation);

namespace sim {
// The simulated desktop starts with one screen of 1440 by 900 points.
void setScreens(const std::vector<Screen>& screens);
void setWindowStyleMask(int64_t windowNumber, uint64_t styleMask);
void setKeyWindow(std::optional<int64_t> windowNumber);
void setWindowIgnoresMouseEvents(int64_t windowNumber, bool ignores);
// Brings the window to the front of the stacking order (windows never ordered front lie
// behind, in number order).
void orderFront(int64_t windowNumber);

struct WindowBehavior {
  int64_t animationBehavior = 0;
  bool hidesOnDeactivate = false;
  std::vector<FrameAnimation> animations;
  // Whether the last change above was made on the main thread.
  bool changedOnMainThread = false;
  int changes = 0;
};
WindowBehavior windowBehavior(int64_t windowNumber);
}  // namespace sim

}  // namespace vumo::platform
