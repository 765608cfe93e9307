// The window icon carried inside the program is the shipped 32x32 icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// Compares the pixels built into the program with the 32x32 PNG as gdk-pixbuf decodes it, then
// checks the sizes of two larger icon files. The array holds four bytes a pixel, row after row
// without gaps.
constexpr std::array<std::uint8_t, 32 * 32 * 4> window_icon = {
#include "app/window_icon.inc"
};

TEST(Icons, WindowIconIsTheShipped32x32Png) {
  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(IVRA_ICONS "/32x32.png", &error);
  ASSERT_NE(png, nullptr) << error->message;
  ASSERT_EQ(gdk_pixbuf_get_width(png), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(png), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const int stride = gdk_pixbuf_get_rowstride(png);
  const guchar* pixels = gdk_pixbuf_read_pixels(png);
  std::vector<std::uint8_t> rgba;
  // Rows may be padded up to the stride, so only the 32 * 4 = 128 pixel bytes of each are taken,
  // to match the array's layout.
  for (int y = 0; y < 32; ++y) rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + 32 * 4);
  g_object_unref(png);
  EXPECT_EQ(rgba, std::vector<std::uint8_t>(window_icon.begin(), window_icon.end()));

  for (const auto& [file, size] : {std::pair{"/128x128.png", 128}, std::pair{"/128x128@2x.png", 256}}) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_file((std::string(IVRA_ICONS) + file).c_str(), nullptr);
    ASSERT_NE(icon, nullptr) << file;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), size) << file;
    EXPECT_EQ(gdk_pixbuf_get_height(icon), size) << file;
    g_object_unref(icon);
  }
}

}  // namespace
