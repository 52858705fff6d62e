/*
 * Sends system and generic error codes, which both hold errno values, to os_error_text, and leaves
 * other categories to their own message.
 */
#include "transport/io_error.hpp"

#include <boost/asio/error.hpp>

namespace tarnwick::transport {

std::string io_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace tarnwick::transport
