// Image files of a known format, read by that format's reader only.
//
// Asked to read a file, Qt's image reader creates every image plugin to ask
// whether it can read it, so reading one PNG also loads the SVG and JPEG
// libraries, while the window waits. The program's images are of known
// formats: the reader is told the format and not to probe.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <filesystem>

namespace tolvira {

// The image at `path` in `format` ("png", "ico"); throws std::runtime_error
// naming the file and Qt's reason when it cannot be read.
QPixmap read_image_file(const std::filesystem::path& path, const char* format);

// The same as an icon; an image that cannot be read gives an empty icon and a
// WARN line (a window without its icon still works).
QIcon read_icon_file(const std::filesystem::path& path, const char* format);

}  // namespace tolvira
