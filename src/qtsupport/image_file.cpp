/*
 * Reads an image through QImageReader in a format the caller names; the pixmap function throws on
 * failure, and the icon function calls it and settles for an empty icon.
 */
#include "qtsupport/image_file.h"

#include <QImage>
#include <QImageReader>
#include <QString>
#include <stdexcept>

#include "common/translator_logger.h"

namespace tolvira {

QPixmap read_image_file(const std::filesystem::path& path, const char* format) {
  QImageReader reader(QString::fromStdString(path.string()), format);
  reader.setAutoDetectImageFormat(false);
  const QImage image = reader.read();
  // read() signals failure only by a null image; the reason has to come from the reader.
  if (image.isNull()) {
    throw std::runtime_error("cannot read the image " + path.string() + ": " +
                             reader.errorString().toStdString());
  }
  return QPixmap::fromImage(image);
}

QIcon read_icon_file(const std::filesystem::path& path, const char* format) {
  try {
    return QIcon(read_image_file(path, format));
  } catch (const std::exception& failure) {
    get_logger()->warn("{}", failure.what());
    return {};
  }
}

}  // namespace tolvira
