/*
 * Checks build_on_context_thread, which runs a builder function on a separate thread and hands
 * back either its result or an error text. It also checks os_error_text and the fixed values of
 * the built-in application context and default icon. The first test reads the running thread's
 * stack size, name and identity from inside the builder. Two others cover a thread that cannot be
 * created and a builder that throws.
 */
#include "config/context.hpp"
#include "shell/context_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick {
namespace {

// The builder fills Seen on the worker thread. on_caller starts as true, so the test passes only
// if the builder really ran off the calling thread.
TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  struct Seen {
    std::size_t stack = 0;
    std::string name;
    bool on_caller = true;
  };
  const pthread_t caller = pthread_self();
  auto seen = shell::build_on_context_thread([caller] {
    Seen s;
    pthread_attr_t attr;
    // pthread_getattr_np and pthread_getname_np are glibc extensions. Thread names are limited to
    // 16 bytes including the terminator, which "build-context" fits.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s.stack);
    pthread_attr_destroy(&attr);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s.name = name;
    s.on_caller = pthread_equal(pthread_self(), caller) != 0;
    return s;
  });
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->stack, 8u * 1024 * 1024);
  EXPECT_EQ(seen->name, "build-context");
  EXPECT_FALSE(seen->on_caller);
}

TEST(ContextThread, ThreadThatCannotStartIsReportedWithTheSystemError) {
  // A stack as large as the whole user address space can never be mapped.
  auto result = shell::build_on_context_thread([] { return 1; }, std::size_t{1} << 47);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "unable to create thread with 8MiB stack: Resource temporarily "
            "unavailable (os error 11)");
}

TEST(ContextThread, AbnormalEndIsReportedWithoutCause) {
  // The builder throws; the reported error says only that the thread ended abnormally, and the
  // exception's message "x" does not appear.
  auto result = shell::build_on_context_thread([]() -> int { throw std::runtime_error("x"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "failed to create the generated application context: the building thread ended "
            "abnormally");
}

TEST(OsErrorText, UsesTheCLocaleDescription) {
  // The text is the C-locale strerror description followed by the number in parentheses;
  // ECONNREFUSED is 111 on Linux.
  EXPECT_EQ(shell::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
}

TEST(BuiltInContext, IdentityWindowAndGrants) {
  const config::AppContext context = config::build_context();
  EXPECT_EQ(context.identity.product_name, "Tarnwick");
  EXPECT_EQ(context.identity.identifier, "com.quillmoor.app");
  EXPECT_EQ(context.identity.version, "0.1.0");
  ASSERT_EQ(context.windows.size(), 1u);
  const config::WindowConfig& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Tarnwick");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1280, 820));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(960, 640));
  EXPECT_TRUE(main.resizable);
  ASSERT_EQ(context.permissions.size(), 1u);
  EXPECT_EQ(context.permissions.front().window, "main");
  EXPECT_TRUE(context.permissions.front().set_title);
  // A pointer comparison, so the context must refer to the very table that embedded_assets
  // returns, not a copy of it.
  EXPECT_EQ(context.assets, &shell::embedded_assets());
}

struct Pixel {
  int x, y;
  std::uint32_t rgba;
};

class DefaultIcon : public testing::TestWithParam<Pixel> {};

TEST_P(DefaultIcon, Pixel) {
  const config::Icon& icon = config::default_icon();
  const auto [x, y, rgba] = GetParam();
  // Pixels are stored row by row, four bytes each; for (8, 12), i = (12 * 32 + 8) * 4 = 1568.
  const std::size_t i = (static_cast<std::size_t>(y) * icon.width + x) * 4;
  // The four bytes are packed from the highest to the lowest bits in stored order, so a value
  // reads as 0xRRGGBBAA, and 0 is fully transparent.
  const std::uint32_t seen = std::uint32_t{icon.rgba[i]} << 24 |
                             std::uint32_t{icon.rgba[i + 1]} << 16 |
                             std::uint32_t{icon.rgba[i + 2]} << 8 | icon.rgba[i + 3];
  EXPECT_EQ(seen, rgba) << x << "," << y;
}

// The margin and the rounded corners are transparent, the square is slate, the bars green and
// both start at x 8: the long one reaches x 23, the short one only x 17.
INSTANTIATE_TEST_SUITE_P(Places, DefaultIcon,
                         testing::Values(Pixel{0, 0, 0}, Pixel{1, 16, 0}, Pixel{30, 16, 0},
                                         Pixel{16, 31, 0}, Pixel{2, 2, 0}, Pixel{29, 29, 0},
                                         Pixel{4, 16, 0x1c242cff}, Pixel{16, 4, 0x1c242cff},
                                         Pixel{16, 27, 0x1c242cff}, Pixel{7, 12, 0x1c242cff},
                                         Pixel{8, 12, 0x3ecf93ff}, Pixel{23, 12, 0x3ecf93ff},
                                         Pixel{24, 12, 0x1c242cff}, Pixel{8, 19, 0x3ecf93ff},
                                         Pixel{17, 19, 0x3ecf93ff}, Pixel{18, 19, 0x1c242cff},
                                         Pixel{12, 16, 0x1c242cff}));

TEST(DefaultIcon, IsThirtyTwoSquareRgba) {
  const config::Icon& icon = config::default_icon();
  // 32 × 32 pixels × 4 bytes gives the expected 4096.
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

}  // namespace
}  // namespace tarnwick
