// The style's icons that a window of vlx32's only shows in a rare case, loaded when
// first drawn.
#pragma once

namespace vlx32 {

// Puts a proxy over the application's style whose menu bar extension icons (the arrow
// a bar shows when it is too narrow for its menus) are loaded when first drawn. Every
// QMenuBar asks for that icon when it is made, and Qt's common style reads it from an
// image whose format the reader finds by asking every image plugin installed (SVG, JPEG,
// GIF, ICO...): each plugin is loaded for it, a few milliseconds and a third of a MiB
// of the window's start, for an arrow vlx32's fixed-size windows do not show. The icon
// drawn is the style's own. Call once the application object exists.
void LoadMenuBarExtensionIconsWhenDrawn();

}  // namespace vlx32
