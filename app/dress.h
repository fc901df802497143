// The app's looks, compiled into the program: its two font faces, the
// stylesheet and the window icon.
#pragma once

class QApplication;

namespace quillmere {

// Registers the fonts (failures ignored), applies ":/style.qss" when it opens
// (otherwise the app runs unstyled) and sets the window icon.
void dress(QApplication& app);

}  // namespace quillmere
