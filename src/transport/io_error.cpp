#include "transport/io_error.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <string.h>

#include <boost/asio/error.hpp>

namespace tarnwick::transport {

namespace {

locale_t c_locale() {
  // newlocale never fails for "C"; created once and kept for the life of the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", strerror_l(error_number, c_locale()), error_number);
}

std::string io_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace tarnwick::transport
