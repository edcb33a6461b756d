// Image files read by their own format's reader only.
#include "qtsupport/image_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

namespace fs = std::filesystem;

const fs::path kImages = TOLVIRA_IMAGES_DIR;

std::string mapped_files() {
  std::ifstream maps("/proc/self/maps");
  return {std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
}

TEST(ImageFile, ReadsThePngAndIcoImagesWithoutLoadingOtherFormatsLibraries) {
  const QPixmap button = read_image_file(kImages / "start-96.png", "png");
  EXPECT_EQ(button.width(), 96);
  EXPECT_EQ(button.height(), 96);
  const QIcon icon = read_icon_file(kImages / "tolvira-32.ico", "ico");
  ASSERT_FALSE(icon.isNull());
  EXPECT_FALSE(icon.pixmap(32, 32).isNull());

  // Probing would have created every image plugin (loading the SVG and JPEG
  // libraries with them); only the ICO reader's plugin is needed.
  const std::string mapped = mapped_files();
  for (const char* plugin :
       {"/imageformats/libqsvg", "/imageformats/libqjpeg", "/imageformats/libqgif"}) {
    EXPECT_EQ(mapped.find(plugin), std::string::npos) << plugin;
  }
  EXPECT_NE(mapped.find("/imageformats/libqico"), std::string::npos);
}

TEST(ImageFile, AnUnreadableImageNamesTheFileAndAnIconFallsBackToEmpty) {
  testing::TempDir dir;
  { std::ofstream(dir.path() / "not-an-image.png") << "plain text, not a PNG"; }
  // The right bytes under the wrong format are refused too: the format is not guessed.
  fs::copy_file(kImages / "start-96.png", dir.path() / "really-a-png.ico");

  for (const auto& [name, format] :
       {std::pair{"missing.png", "png"}, std::pair{"not-an-image.png", "png"},
        std::pair{"really-a-png.ico", "ico"}}) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / name;
    try {
      read_image_file(path, format);
      ADD_FAILURE() << "read without an error";
    } catch (const std::runtime_error& failure) {
      EXPECT_NE(std::string(failure.what()).find("cannot read the image " + path.string() + ": "),
                std::string::npos)
          << failure.what();
    }
    testing::LogCapture log;
    EXPECT_TRUE(read_icon_file(path, format).isNull());
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), 1U);
    EXPECT_TRUE(log.contains("cannot read the image " + path.string()));
  }
}

}  // namespace
}  // namespace tolvira
