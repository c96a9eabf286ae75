// Styling of the host's own status-bar item: font size, a 2-point spacer before the title, an
// accessibility label, and the host's item view fitted to the button.
#pragma once

#include <string>

namespace vumo::darwin {

// True when an item whose view's tool tip equals `toolTip` was styled. Refuses (false) off the
// main thread and for font sizes outside 10 to 28.
bool styleElectronItem(const std::string& toolTip, double fontSize);

// Helpers of the styling, exposed for tests.
std::string removeLeadingObjectReplacements(const std::string& title);
std::string trimTrailingWhiteSpace(const std::string& text);

}  // namespace vumo::darwin
